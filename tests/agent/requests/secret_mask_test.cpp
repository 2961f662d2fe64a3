#include "agent/requests/secret_mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "support/replies.h"

namespace {

using testing_support::Details;
using testing_support::RequestXml;

// Requests as the console sends them, and texts that only look like them:
// the secret's text never reaches the print, whatever its length or form,
// and everything else stays as it stood.
TEST(SecretMask, secret_elements_are_masked_and_the_rest_is_printed_as_it_stands) {
  struct Case {
    const char* name;
    std::u16string xml;
    std::u16string printed;
  };
  using Children = std::vector<std::pair<std::string, std::string>>;
  const auto request = [](const std::string& operation, const Children& details) {
    return RequestXml(operation, Details(details));
  };
  const auto text = [](const char* utf8) { return platform::Utf8ToUtf16(utf8); };
  const std::vector<Case> cases = {
      {"a proxy request",
       request("ApplyProxySettings", {{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp"}, {"ProxyPort", "3128"},
                                      {"UseAuthentication", "YES"}, {"UserName", "jdoe"},
                                      {"Password", "Tr0ub4dor&amp;3"}, {"SavePassword", "YES"}}),
       request("ApplyProxySettings", {{"UseProxy", "YES"}, {"ProxyServer", "proxy.corp"}, {"ProxyPort", "3128"},
                                      {"UseAuthentication", "YES"}, {"UserName", "jdoe"}, {"Password", "********"},
                                      {"SavePassword", "YES"}})},
      {"a BIOS password among the device switches",
       request("ApplyDeviceSettings",
               {{"FireWall", "YES"}, {"BiosSettingsPassword", "NO"}, {"BiosPassWord", "x"}, {"WLAN", "NA"}}),
       request("ApplyDeviceSettings",
               {{"FireWall", "YES"}, {"BiosSettingsPassword", "NO"}, {"BiosPassWord", "********"}, {"WLAN", "NA"}})},
      {"a request with none", request("ApplyPowerScheme", {{"Shutdownflag", "YES"}, {"PPasswordprotected", "YES"}}),
       request("ApplyPowerScheme", {{"Shutdownflag", "YES"}, {"PPasswordprotected", "YES"}})},
      {"no password given", text("<details><Password></Password><Password/></details>"),
       text("<details><Password></Password><Password/></details>")},
      {"names in another case, with a prefix and attributes",
       text("<d><PASSWORD>a</PASSWORD><x:biospassword a=\"1>2\">b</x:biospassword></d>"),
       text("<d><PASSWORD>********</PASSWORD><x:biospassword a=\"1>2\">********</x:biospassword></d>")},
      {"a closing tag within CDATA, and nested elements",
       text("<d><Password><![CDATA[a</Password>b]]><i>c</i>d</Password><n>1</n></d>"),
       text("<d><Password>********</Password><n>1</n></d>")},
      {"a secret's tag in a comment is no element", text("<!-- <Password> --><d><UserName>jdoe</UserName></d>"),
       text("<!-- <Password> --><d><UserName>jdoe</UserName></d>")},
      {"a broken tag before the secret", text("<d>< <Password>secret</Password></d>"),
       text("<d>< <Password>********</Password></d>")},
      {"a stray end tag within the secret", text("<d><Password>sec</d>ret</Password></d>"),
       text("<d><Password>********</Password></d>")},
      {"a secret left open", text("<d><Password>secret</d"), text("<d><Password>********")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::Utf16ToUtf8(zlv::MaskSecretElements(c.xml)), platform::Utf16ToUtf8(c.printed)) << c.name;
}

}  // namespace
