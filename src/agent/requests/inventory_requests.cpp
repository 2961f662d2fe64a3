/*
 * Scans the installed applications from the registry, answers the console, and then hands the scan
 * and the stored inventory to the upload hook and saves one of the two.
 */
#include "agent/requests/inventory_requests.h"

#include <memory>

#include "agent/base/status_replies.h"
#include "agent/settings/installed_apps.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace zlv {

std::u16string ServeInstalledApplications(const ConsoleRequest& request, std::u16string_view,
                                          const std::function<void(std::u16string_view reply)>& answerFirst) {
  auto stored = std::make_unique<InstalledAppTable>();
  if (!platform::EqualsNoCase(request.Parameter.view(), u"Refresh")) {
    std::u16string unused;
    ZLVInstalledApplicationParse(unused, *stored, request);
  }
  platform::RegKey key;
  if (platform::RegOpenKey(platform::Hive::kLocalMachine, kUninstallKey, platform::RegAccess::kRead, key) !=
      platform::kErrorSuccess)
    return FailureReply(kReasonTryLater, request);
  auto scan = std::make_unique<InstalledAppTable>();
  QueryAppKey(key, *scan);
  key.Close();

  const std::u16string reply = SuccessReply(request);
  // The console has its answer before the upload, which may take long.
  if (answerFirst) answerFirst(reply);
  // True from the start, so the save also happens when no upload hook is set; an upload that
  // reports failure skips the save.
  bool delivered = true;
  if (const auto& send = TheInstalledAppHooks().SendInstalledApplication) delivered = send(*scan, *stored);
  // After a Refresh nothing was parsed into the stored table, so its Count is 0 and the scan is
  // saved.
  if (delivered) ZLVInstalledApplicationSave(stored->Count != 0 ? *stored : *scan);
  return reply;
}

}  // namespace zlv
