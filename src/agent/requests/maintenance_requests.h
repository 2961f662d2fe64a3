// The console's maintenance requests: the patch details, the log upload, the
// software update and the machine's location, and the inventory upload with
// its reply first.
//
// CheckForUpdates downloads the maker's archive and unpacks it into a fresh
// staging folder beside "bin" (Unzip2Folder): only after the archive's
// manifest passes its signature with the publisher's key kept in the
// install's conf (kPublisherKeyFile), only the files the manifest lists, each
// checked against the digest it gives for that path, within the bound of
// UpdateUnpackBound, which counts the copy of "bin" the install makes; the
// download stops and is refused past the same bound. An archive that holds one file more or less than the
// manifest lists, a file that does not match, or more bytes than the bound
// refuses the whole update: the failure reply and an "Update refused: <why>"
// line naming the file. An archive that passes goes into "bin" all at once
// (a copy of "bin" with the new files, kUpdateNextBin, takes its place; on
// failure "bin" stays as it was), is answered with success and its setup (the
// first file of its first folder) is started.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "agent/requests/operation_call.h"

namespace zlv {

inline constexpr std::string_view kUpdateArchive = "bin\\UpdateFiles.zip";
inline constexpr std::string_view kUpdateStaging = "UpdateStaging";
inline constexpr std::string_view kUpdateNextBin = "UpdateBin";
inline constexpr std::string_view kPublisherKeyFile = "conf\\UpdatePublisherKey.pem";
inline constexpr std::u16string_view kSetupArguments = u"/verysilent";

inline constexpr std::u16string_view kReasonUpdateFailed = u"Zelvane update failed, please try after some time.";
inline constexpr std::u16string_view kReasonLatestVersion = u"You are already using the latest version of Zelvane.";
inline constexpr std::u16string_view kReasonCheckNetwork = u"Please check your network connection and try again.";

// The reply of an update service result (SendEventToUpdte); none for the
// archive downloaded (kUpdateStored), which goes on to the checks.
std::optional<std::u16string_view> UpdateResultReason(int result);

// GetPatchDetails within this long of the last listing of "bin" (the files
// and their versions) takes that listing as it is. Any local user may ask
// for it as often as it likes, and each listing reads the programs under
// "bin" up to their version records while the request server's operations
// wait; "bin" changes only when an update is put in place, which forgets the
// listing, or by hand, which shows once this has passed.
inline constexpr std::chrono::seconds kPatchDetailsReuse{60};

// The last listing of "bin" and the LastUpdate text in the patch details
// reply; "bin" is listed again when the last listing is not recent.
std::u16string HandleGetPatchDetails(OperationCall& call);
// Forgets the last listing of "bin": the next GetPatchDetails lists it.
void ForgetPatchDetailsListing();
// kLogUpload for the event dispatch thread, then success.
std::u16string HandleFetchAgentLogs(OperationCall& call);
std::u16string HandleCheckForUpdates(OperationCall& call);
// The location stored: success; otherwise a failure with an empty reason.
std::u16string HandleUpdateLocation(OperationCall& call);
// The inventory: answered first, then the upload and the save.
std::u16string HandleGetInstalledApplicationsFirst(OperationCall& call);

}  // namespace zlv
