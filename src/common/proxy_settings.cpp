/*
 * Binds the proxy record to its XML form through one ordered rule table, which the reader and the
 * writer both hand to the shared settings routines. Row order matters because the record is filled
 * by position: a moved row would send texts to the wrong field.
 */
#include "common/proxy_settings.h"

#include <array>
#include <string_view>

namespace zlv {
namespace {

// The reader takes the password a file or request brings; the writer never
// gives it out.
constexpr std::array<FieldRule<ProxySettings>, 7> kProxyRules{
    TextField<&ProxySettings::UseProxy>("UseProxy"),
    TextField<&ProxySettings::ProxyServer>("ProxyServer"),
    TextField<&ProxySettings::ProxyPort>("ProxyPort"),
    TextField<&ProxySettings::UseAuthentication>("UseAuthentication"),
    TextField<&ProxySettings::UserName>("UserName"),
    FieldRule<ProxySettings>{"Password", [](ProxySettings& r, std::u16string_view t) { r.Password = t; },
                             [](const ProxySettings&) { return std::u16string(); }},
    TextField<&ProxySettings::SavePassword>("SavePassword"),
};
// Counting from 0, UserName is row 4 and Password row 5; a row added or removed above Password
// stops the build until the constant follows.
static_assert(std::string_view(kProxyRules[kProxyPasswordPosition].element) == "Password");

}  // namespace

const SettingsFileLayout kProxySettingsFile{
    .relativePath = "conf\\ProxyConfig.xml",
    .root = "ProxySettings",
    .loadMessage = "failed to load ProxyXml",
    .readerCatch = "#36\tCode:%s",
};

ReadOutcome xmlparseCred(std::u16string_view requestText, ProxySettings& record, int mode, std::u16string& reply,
                         const ConsoleRequest& request) {
  TraceScope trace("xmlparseCred");
  return ReadSettings<ProxySettings>(kProxySettingsFile, kProxyRules, requestText, reply, record, mode, request);
}

bool CreateProxyXml(std::u16string& output, const ProxySettings& record, int mode, const ConsoleRequest& request) {
  TraceScope trace("CreateProxyXml");
  // The record is only read, so its password stays in memory, but reading a saved file back yields
  // an empty one.
  return WriteSettings<ProxySettings>(kProxySettingsFile, kProxyRules, record, mode, output, request);
}

}  // namespace zlv
