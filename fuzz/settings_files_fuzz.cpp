// Every settings reader over arbitrary file text. The input's first byte
// chooses the file (its index in kReaders modulo their number: scripts/fuzz
// seeds the corpus in this order); the rest is its content. Each reader reads it from the
// file, as at start, and (where it also reads requests) as a request's
// `details`, as the request service does.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "agent/settings/active_scheme.h"
#include "agent/settings/device_settings.h"
#include "agent/settings/installed_apps.h"
#include "agent/settings/name_lists.h"
#include "agent/settings/perfmon_settings.h"
#include "agent/settings/policy_files.h"
#include "agent/settings/power_cal_settings.h"
#include "agent/settings/scheduler_file.h"
#include "agent/settings/scheme_files.h"
#include "agent/settings/snooze_settings.h"
#include "common/host_settings.h"
#include "common/install_path.h"
#include "common/proxy_settings.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace {

namespace fs = std::filesystem;
using zlv::kModeFile;
using zlv::kModeRequest;

struct Reader {
  // Its folder must be one that InstallFolder creates, because opening the file for writing does
  // not make missing folders: the open would fail and the input be dropped before its reader ran.
  const char* file;  // under the install folder
  // Reads the file, then `text` as a request in mode 1 where the reader has one.
  std::function<void(std::u16string_view text)> read;
};

// Record has to be named by the caller, since no argument carries it; Call is deduced. The file
// pass gets an empty text because its content is already on disk.
template <class Record, class Call>
void Both(std::u16string_view text, Call call) {
  auto record = std::make_unique<Record>();
  std::u16string reply;
  call(u"", *record, kModeFile, reply);
  // A second, default record, so that the request pass does not start from values the file pass
  // left behind. `reply` is shared and not cleared between the two.
  auto fromRequest = std::make_unique<Record>();
  call(text, *fromRequest, kModeRequest, reply);
}

const zlv::ConsoleRequest kRequest{};

// The position of an entry is part of the input format. An entry inserted in the middle hands
// existing inputs to other readers; one appended at the end leaves first bytes below the old count
// where they were.
const Reader kReaders[] = {
    {"conf/schemes/Night.xml",
     [](std::u16string_view t) {
       Both<zlv::Powersettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         // The parser gets the scheme's name and no path, so the name is kept equal to that of the
         // file written, Night.xml.
         zlv::xmlparsesettings(text, reply, r, mode, u"Night", kRequest);
       });
     }},
    {"conf/policies/Games.xml",
     [](std::u16string_view t) {
       zlv::Powersettings scheme;
       // Tells the parser which policy is meant, and so matches Games.xml. The lambda may hold
       // `scheme` by reference because Both calls it before returning.
       scheme.Appsensorname = u"Games";
       Both<zlv::Appctrlsettings>(t, [&](auto text, auto& r, int mode, auto& reply) {
         zlv::xmlappparse(text, reply, r, mode, scheme, kRequest);
       });
     }},
    {"conf/schemes/PowerSchemes.xml",
     [](std::u16string_view) {
       zlv::NameList list;
       zlv::xmlPowerschOrAppparse(zlv::kSchemeNames, list);
     }},
    {"conf/policies/ASPolicies.xml",
     [](std::u16string_view) {
       zlv::NameList list;
       zlv::xmlPowerschOrAppparse(zlv::kPolicyNames, list);
     }},
    {"conf/schemes/ActiveScheme.xml", [](std::u16string_view) { (void)zlv::ReadActiveSchemeState("10.0.0.5"); }},
    {"conf/hconfig.xml",
     [](std::u16string_view t) {
       Both<zlv::Hostsettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::xmlhostparsesettings(text, reply, r, mode, kRequest);
       });
     }},
    {"conf/ProxyConfig.xml",
     [](std::u16string_view t) {
       Both<zlv::ProxySettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         // This parser takes the record and mode before the reply, unlike most of its neighbours.
         zlv::xmlparseCred(text, r, mode, reply, kRequest);
       });
     }},
    {"conf/Scheduler.xml",
     [](std::u16string_view t) {
       Both<zlv::SchedulerSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::XMLSchedulerParse(text, reply, r, mode, kRequest);
       });
     }},
    {"conf/SnoozeSettings.xml",
     [](std::u16string_view t) {
       Both<zlv::SnoozePwrSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::XMLPwrSnoozeParseSettings(text, reply, r, mode, kRequest);
       });
       // The same text is read again into a second kind of record, so one input for this file
       // makes four parser calls.
       Both<zlv::WakeUPCtrlsettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::XMLWakeUPMonitorParse(text, reply, r, mode, kRequest);
       });
     }},
    {"conf/DeviceControl.xml",
     [](std::u16string_view t) {
       Both<zlv::DeviceControlSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::XmlDeviceParse(text, reply, r, mode, kRequest);
       });
     }},
    {"conf/PerfmonConfig.xml",
     [](std::u16string_view t) {
       Both<zlv::PerfmonSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::xmlparsePerfmon(text, r, mode, reply, kRequest);
       });
     }},
    {"conf/PowerCalculations/AutoPowerCalSet.xml",
     [](std::u16string_view t) {
       Both<zlv::PowerCalSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         // The figure before `mode` is 0 for the automatic file and 1 for the manual one; parser
         // and record type are the same for both.
         zlv::XmlPowerParse(text, reply, r, 0, mode, kRequest);
       });
     }},
    {"conf/PowerCalculations/ManualPowerCalSet.xml",
     [](std::u16string_view t) {
       Both<zlv::PowerCalSettings>(t, [](auto text, auto& r, int mode, auto& reply) {
         zlv::XmlPowerParse(text, reply, r, 1, mode, kRequest);
       });
     }},
    {"conf/Application.xml",
     [](std::u16string_view) {
       auto table = std::make_unique<zlv::InstalledAppTable>();
       std::u16string reply;
       zlv::ZLVInstalledApplicationParse(reply, *table, kRequest);
     }},
};
constexpr std::size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

// A private install folder for this process, made once.
const fs::path& InstallFolder() {
  // Runs on the first call, which comes while the first input's path is being built, so both
  // folders are set before any reader runs.
  static const fs::path folder = [] {
    // The process id keeps fuzzers running side by side from overwriting each other's files.
    const fs::path base = fs::temp_directory_path() / ("zlv-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(base / "install" / "conf" / "schemes");
    fs::create_directories(base / "install" / "conf" / "policies");
    fs::create_directories(base / "install" / "conf" / "PowerCalculations");
    fs::create_directories(base / "machine");
    platform::SetMachineFolder(base / "machine");
    // The slash is added by hand because the path's string does not end in one.
    zlv::SetInstallPath((base / "install").string() + "/");
    // The folder goes with the process (libFuzzer ends through exit()).
    static const fs::path removed = base;
    // atexit takes a plain function, which cannot capture, hence the static copy of the path. It
    // is constructed before the handler is registered, so it is still alive when the handler runs.
    // The error code keeps a failed removal from throwing during exit.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed, ec);
    });
    return base / "install";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // With 14 readers, a first byte of 20 gives 20 % 14 = 6, ProxyConfig.xml.
  const Reader& reader = kReaders[data[0] % kReaderCount];
  // An input of one byte is valid: it gives an empty file and an empty request text.
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    // Written in place: a whole replace flushes to disk, far too slow here.
    std::ofstream out(InstallFolder() / reader.file, std::ios::binary | std::ios::trunc);
    // The raw bytes go to the file, malformed UTF-8 included. The enclosing block closes the
    // stream, and so flushes it, before the reader opens the file.
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) return 0;
  }
  // The request pass sees the same bytes only after their conversion to UTF-16; readers of files
  // alone ignore this argument.
  reader.read(platform::Utf8ToUtf16(text));
  return 0;
}
