/*
 * Fills the shared live proxy record at start and lets the console read or change it. Both writers
 * work on a record of their own and swap it in with Replace, so a request that does not parse
 * leaves the live one as it was. An accepted change then goes to the sealed password and the file.
 */
#include "agent/requests/proxy_requests.h"

#include <memory>

#include "agent/base/agent_identity.h"
#include "agent/base/status_replies.h"

namespace zlv {
namespace {

bool SavesPassword(const ProxySettings& record) {
  return platform::EqualsNoCase(record.SavePassword.view(), u"YES");
}

}  // namespace

void LoadProxySettings() {
  auto record = std::make_unique<ProxySettings>();
  std::u16string reply;
  xmlparseCred(u"", *record, kModeFile, reply, ConsoleRequest{});
  if (record->Password.empty()) {
    if (SavesPassword(*record)) RestoreCredString(record->Password);
  } else {
    // A password left in the file (an older install, a hand edit) is moved
    // out of it: sealed only when the user chose to keep it.
    if (SavesPassword(*record)) EncryptCredString(record->Password.view(), record->SavePassword.view());
    std::u16string unused;
    CreateProxyXml(unused, *record, kModeFile, ConsoleRequest{});
  }
  LiveProxySettings().Replace(std::move(record));
}

std::u16string HandleGetCurrentProxySettings(const ConsoleRequest& request, std::u16string_view) {
  const auto record = LiveProxySettings().Copy();
  std::u16string reply;
  CreateProxyXml(reply, *record, kModeRequest, request);
  return ReplyOrMismatch(std::move(reply), request);
}

std::u16string HandleApplyProxySettings(const ConsoleRequest& request, std::u16string_view requestXml) {
  auto record = LiveProxySettings().Copy();
  // Taken before the parse, which may write over the password in this copy.
  const platform::WideField<512> held = record->Password;
  std::u16string reply;
  if (xmlparseCred(requestXml, *record, kModeRequest, reply, request) != ReadOutcome::kRead)
    return ReplyOrMismatch(std::move(reply), request);
  // With SavePassword other than "YES" an empty password stays empty, so the held one is dropped
  // here.
  if (record->Password.empty() && SavesPassword(*record)) record->Password = held;
  // Passed without a move, because the sealing and the file below still read the record.
  LiveProxySettings().Replace(*record);
  EncryptCredString(record->Password.view(), record->SavePassword.view());
  std::u16string unused;
  CreateProxyXml(unused, *record, kModeFile, request);
  return reply;
}

}  // namespace zlv
