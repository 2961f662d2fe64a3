#include "agent/requests/maintenance_requests.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/reports/update_archive.h"
#include "agent/requests/event_dispatch.h"
#include "agent/reports/test_ca.h"
#include "agent/requests/request_env.h"
#include "common/install_path.h"
#include "platform/file_replace.h"
#include "platform/outside_servers.h"
#include "platform/registry.h"
#include "support/replies.h"

namespace {

namespace fs = std::filesystem;
using namespace zlv;
using testing_support::RequestXml;
using testing_support::ManifestOf;
using testing_support::ReadReply;
using testing_support::SignedUpdate;
using testing_support::UpdateEntries;
using testing_support::UpdateFile;

// The maker's update service over https with the certificate of `ca`:
// answers every post with `answer`.
class UpdateService {
 public:
  explicit UpdateService(const reports_test::TestCa& ca) : server_(ca.certFile.c_str(), ca.keyFile.c_str()) {
    server_.Post(".*", [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      response.status = status_;
      response.set_content(answer_, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~UpdateService() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/update"; }
  void Answer(std::string text, int status = 200) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(text);
    status_ = status;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string answer_;
  int status_ = 200;
};

class MaintenanceRequests : public testing_support::RequestServiceTest {
 protected:
  MaintenanceRequests() {
    fs::create_directories(machine_.install() / "bin");
    platform::OutsideServers servers;
    servers.trustStore = ca_.caFile.string();
    servers.updateUrl = service_.Url();
    platform::WriteOutsideServers(servers);
    machine_.WriteInstallFile("conf/UpdatePublisherKey.pem", publisher_.PublicPem());
  }

  // The bytes of an archive of `entries`, passed through `tamper` (which may
  // change what the archive states) before they are read.
  std::string Zip(const testing_support::ZipEntries& entries,
                  const std::function<void(const fs::path&)>& tamper = {}) const {
    const fs::path archive = scratch_.path() / "update.zip";
    testing_support::WriteZip(archive, entries);
    if (tamper) tamper(archive);
    return testing_support::ReadFileBytes(archive);
  }
  // Offers `archive` as the update and expects it refused: the failure
  // reply, a log line holding `logged` (when given), bin as it was, and
  // nothing left of the download, its staging folder or a new bin.
  void ExpectRefused(const std::string& archive, const std::string& logged) {
    const auto before = BinFiles();
    log_.Clear();
    service_.Answer(archive);
    const auto reply = Run(RequestXml("CheckForUpdates"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadReply(*reply).reason, "Zelvane update failed, please try after some time.");
    if (!logged.empty()) {
      EXPECT_TRUE(log_.HasPart(logged)) << logged;
    }
    EXPECT_EQ(BinFiles(), before);
    for (const char* left : {"UpdateStaging", "UpdateBin", "bin/UpdateFiles.zip"})
      EXPECT_FALSE(fs::exists(machine_.install() / left)) << left;
  }
  // Every file under bin with its content.
  std::map<std::string, std::string> BinFiles() const {
    std::map<std::string, std::string> files;
    const fs::path bin = machine_.install() / "bin";
    for (const auto& entry : fs::recursive_directory_iterator(bin))
      if (entry.is_regular_file())
        files[entry.path().lexically_relative(bin).generic_string()] = testing_support::ReadFileBytes(entry.path());
    return files;
  }

  testing_support::SigningKey publisher_;
  testing_support::SigningKey stranger_;
  testing_support::TempDir scratch_;
  reports_test::TestCa ca_ = reports_test::MakeTestCa(scratch_.path());
  UpdateService service_{ca_};
};

TEST_F(MaintenanceRequests, the_update_result_decides_the_reply_and_only_a_signed_update_is_kept) {
  const std::vector<UpdateFile> update = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"}};
  const std::string manifest = ManifestOf(update);
  struct Case {
    const char* name;
    std::string answer;
    int status;
    std::string reply;  // "Success" or the failure reason
  };
  const std::vector<Case> cases = {
      {"no newer version", "Failure", 200, "You are already using the latest version of Zelvane."},
      {"a service error", "broken", 500, "Zelvane update failed, please try after some time."},
      {"not an archive", "not a zip", 200, "Zelvane update failed, please try after some time."},
      {"no manifest", Zip({{"Setup1/ZelvaneSetup.exe", update[0].content}}), 200,
       "Zelvane update failed, please try after some time."},
      {"a manifest without its signature", Zip({{"UpdateManifest.sha256", manifest}, {update[0].path, update[0].content}}),
       200, "Zelvane update failed, please try after some time."},
      {"a manifest signed by another key", Zip(SignedUpdate(update, stranger_)), 200,
       "Zelvane update failed, please try after some time."},
      {"the signature of another manifest",
       Zip({{"UpdateManifest.sha256", manifest},
            {"UpdateManifest.sha256.sig", publisher_.Sign(ManifestOf({{"Setup1/Other.exe", "other"}}))},
            {update[0].path, update[0].content}}),
       200, "Zelvane update failed, please try after some time."},
      {"an update signed by the publisher", Zip(SignedUpdate(update, publisher_)), 200, "Success"},
  };
  const fs::path bin = machine_.install() / "bin";
  for (const Case& c : cases) {
    service_.Answer(c.answer, c.status);
    const auto reply = Run(RequestXml("CheckForUpdates"));
    ASSERT_TRUE(reply) << c.name;
    const auto view = ReadReply(*reply);
    EXPECT_EQ(c.reply == "Success" ? view.status : view.reason, c.reply) << c.name;
    const bool kept = fs::exists(bin / "Setup1" / "ZelvaneSetup.exe");
    EXPECT_EQ(kept, c.reply == "Success") << c.name;
    // Neither the archive nor the unpacked staging folder is left behind.
    EXPECT_FALSE(fs::exists(bin / "UpdateFiles.zip")) << c.name;
    EXPECT_FALSE(fs::exists(machine_.install() / "UpdateStaging")) << c.name;
  }
  // The audit line is written for every request.
  EXPECT_NE(Audit().find("CheckForUpdates"), std::string::npos);
}

// The signature binds each path to its content: a file signed for one path
// is nothing under another, and an archive that holds one file more or less
// than its signed manifest lists, or one that does not match, is refused
// whole before anything reaches bin.
TEST_F(MaintenanceRequests, an_archive_that_is_not_what_its_signed_manifest_says_is_refused_whole) {
  const UpdateFile setup{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"};
  const UpdateFile agent{"ZelvaneAgentSe.exe", "the new agent"};
  const UpdateFile helper{"Setup1/HwSwitch64.exe", "the new device switch"};
  machine_.WriteInstallFile("bin/ZelvaneAgentSe.exe", "the real agent");
  machine_.WriteInstallFile("bin/Setup1/HwSwitch64.exe", "the real device switch, in its folder");
  const auto lines = [](std::initializer_list<std::string> paths) {
    std::string manifest;
    for (const std::string& path : paths) manifest += std::string(64, 'a') + "  " + path + "\n";
    return manifest;
  };
  struct Case {
    const char* name;
    testing_support::ZipEntries archive;
    std::string logged;  // the refusal line
  };
  const std::vector<Case> cases = {
      {"the signed setup offered as the agent",
       UpdateEntries({setup, {agent.path, setup.content}}, ManifestOf({setup}), publisher_),
       "Update refused: ZelvaneAgentSe.exe: not in the manifest"},
      {"the signed setup's bytes in the agent's place",
       UpdateEntries({setup, {agent.path, setup.content}}, ManifestOf({setup, agent}), publisher_),
       "Update refused: ZelvaneAgentSe.exe: its digest does not match the manifest"},
      {"two signed files that swapped paths",
       UpdateEntries({{setup.path, agent.content}, {agent.path, setup.content}}, ManifestOf({setup, agent}),
                     publisher_),
       "Update refused: Setup1/ZelvaneSetup.exe: its digest does not match the manifest"},
      {"a file the manifest does not list", UpdateEntries({setup, helper}, ManifestOf({setup}), publisher_),
       "Update refused: Setup1/HwSwitch64.exe: not in the manifest"},
      {"a listed file the archive does not hold", UpdateEntries({setup}, ManifestOf({setup, helper}), publisher_),
       "Update refused: Setup1/HwSwitch64.exe: in the manifest, not in the archive"},
      {"a file that does not match its digest",
       UpdateEntries({setup, {helper.path, helper.content + "!"}}, ManifestOf({setup, helper}), publisher_),
       "Update refused: Setup1/HwSwitch64.exe: its digest does not match the manifest"},
      {"a manifest signed by a stranger", SignedUpdate({setup, helper}, stranger_),
       "Update refused: UpdateManifest.sha256: signature does not match"},
      {"a manifest naming \"..\"", UpdateEntries({setup}, lines({setup.path, "Setup1/../../conf/x"}), publisher_),
       "Update refused: UpdateManifest.sha256 line 2: a \".\" or \"..\" part in the path"},
      {"a manifest naming an absolute path", UpdateEntries({setup}, lines({"/etc/cron.d/x", setup.path}), publisher_),
       "Update refused: UpdateManifest.sha256 line 1: an absolute path"},
      {"a path listed in two cases",
       UpdateEntries({setup, {"setup1/zelvanesetup.exe", "other"}}, ManifestOf({setup, {"setup1/zelvanesetup.exe", "other"}}),
                     publisher_),
       "Update refused: UpdateManifest.sha256 line 2: \"setup1\" differs only by case from \"Setup1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Zip(c.archive), c.logged);
  }

  // Every file listed and matching: all of them land, the manifest and its
  // signature do not, and the rest of bin stays.
  service_.Answer(Zip(SignedUpdate({setup, agent, helper}, publisher_)));
  const auto reply = Run(RequestXml("CheckForUpdates"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(BinFiles(), (std::map<std::string, std::string>{{agent.path, agent.content},
                                                           {helper.path, helper.content},
                                                           {setup.path, setup.content}}));
  EXPECT_FALSE(fs::exists(machine_.install() / "UpdateBin"));
}

// A download of a few kilobytes that unpacks to gigabytes is refused by the
// sizes it states, or, when those lie, as soon as a file yields more than
// it stated; the staging folder goes with it.
TEST_F(MaintenanceRequests, a_compressed_bomb_is_refused_and_the_staging_folder_removed) {
  const std::vector<UpdateFile> bomb = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"},
                                        {"Setup1/zeros.bin", std::string(8 << 20, '\0')}};
  machine_.WriteInstallFile("bin/ZelvaneAgentSe.exe", "the real agent");
  struct Case {
    const char* name;
    std::uint32_t stated;  // the size the archive states for zeros.bin
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a gigabyte stated", 1u << 30, "Update refused: the files state more than the bound of "},
      {"a small size stated, a lie", 1000, "Update refused: Setup1/zeros.bin: holds more than the 1000 bytes it states"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(Zip(SignedUpdate(bomb, publisher_),
                      [&](const fs::path& archive) {
                        testing_support::StateEntrySize(archive, "Setup1/zeros.bin", c.stated);
                      }),
                  c.logged);
  }
}

TEST_F(MaintenanceRequests, an_update_that_cannot_be_put_in_place_leaves_bin_as_it_was) {
  const std::vector<UpdateFile> update = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  };
  const std::vector<Case> cases = {
      // The new setup's folder is a file in bin: the copy stops half-way.
      {"a copy that fails half-way", [&] { machine_.WriteInstallFile("bin/Setup1", "a file, not a folder"); },
       "Update copy failed: "},
      // The first rename is the downloaded archive's: the swap of bin itself
      // comes after renames no fault switch can pass over.
      {"a download that cannot be put in place", [] { platform::FileReplaceFaults().rename = 1; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(machine_.install() / "bin");
    machine_.WriteInstallFile("bin/HwSwitch64.exe", "the real device switch");
    c.arrange();
    ExpectRefused(Zip(SignedUpdate(update, publisher_)), c.logged);
    platform::FileReplaceFaults().rename = 0;
  }
}

// A program under bin with its version record, as a program declares it.
std::string ProgramWithVersion(std::uint16_t major, std::uint16_t minor, std::uint16_t build,
                               std::uint16_t revision) {
  std::string bytes = "code before the record";
  for (const char c : std::string_view("VS_VERSION_INFO", 16)) bytes += std::string{c, '\0'};
  bytes += std::string(2, '\0');
  const std::uint32_t ms = static_cast<std::uint32_t>(major) << 16 | minor;
  const std::uint32_t ls = static_cast<std::uint32_t>(build) << 16 | revision;
  const std::uint32_t words[] = {0xFEEF04BD, 0x00010000, ms, ls, ms, ls};
  return bytes + std::string(reinterpret_cast<const char*>(words), sizeof words) + "code after it";
}

// Any local user may ask for the patch details as often as it likes: within
// kPatchDetailsReuse of the last listing of bin that listing is answered as
// it is; once that has passed on the agent clock, or as soon as an update
// was put in place, bin is listed and its versions read again.
TEST_F(MaintenanceRequests, patch_details_reuse_the_last_listing_until_it_is_old_or_an_update_is_in_place) {
  const auto patches = [this] {
    std::vector<std::string> texts;
    const auto reply = Run(RequestXml("GetPatchDetails"));
    if (!reply) return texts;
    for (const auto& [name, text] : ReadReply(*reply).details)
      if (name.starts_with("Patch_")) texts.push_back(text);
    return texts;
  };
  const fs::path bin = machine_.install() / "bin";
  testing_support::WriteFileBytes(bin / "ZelvaneAgentSe.exe", ProgramWithVersion(5, 1, 0, 1));
  EXPECT_EQ(patches(), std::vector<std::string>{"ZelvaneAgentSe.exe : 5.1.0.1"});

  testing_support::WriteFileBytes(bin / "ZelvaneAgentSe.exe", ProgramWithVersion(5, 1, 0, 2));
  testing_support::WriteFileBytes(bin / "HwSwitch64.exe", ProgramWithVersion(2, 0, 0, 7));
  agentClock_.fake.Advance(kPatchDetailsReuse - std::chrono::milliseconds(1));
  EXPECT_EQ(patches(), std::vector<std::string>{"ZelvaneAgentSe.exe : 5.1.0.1"}) << "reused";
  agentClock_.fake.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(patches(), (std::vector<std::string>{"HwSwitch64.exe : 2.0.0.7", "ZelvaneAgentSe.exe : 5.1.0.2"}));

  const std::vector<UpdateFile> update = {{"Setup1/ZelvaneSetup.exe", "#!/bin/sh\nexit 0\n"},
                                          {"ZelvaneAgentSe.exe", ProgramWithVersion(5, 2, 0, 0)}};
  service_.Answer(Zip(SignedUpdate(update, publisher_)));
  const auto updated = Run(RequestXml("CheckForUpdates"));
  ASSERT_TRUE(updated);
  ASSERT_EQ(ReadReply(*updated).status, "Success");
  EXPECT_EQ(patches(), (std::vector<std::string>{"HwSwitch64.exe : 2.0.0.7", "ZelvaneAgentSe.exe : 5.2.0.0"}));
}

TEST(UpdateResult, every_service_result_has_its_reply) {
  EXPECT_FALSE(UpdateResultReason(1));
  EXPECT_EQ(UpdateResultReason(0), kReasonUpdateFailed);
  EXPECT_EQ(UpdateResultReason(2), kReasonLatestVersion);
  EXPECT_EQ(UpdateResultReason(3), kReasonCheckNetwork);
  // A result the service never gives is a failure too, never silence.
  EXPECT_EQ(UpdateResultReason(7), kReasonUpdateFailed);
  EXPECT_EQ(UpdateResultReason(-1), kReasonUpdateFailed);
}

TEST_F(MaintenanceRequests, fetch_agent_logs_hands_the_upload_to_the_event_dispatch) {
  const auto reply = Run(RequestXml("FetchAgentLogs"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(TheEventSlot().Get().EventCode, AgentEventCode::kLogUpload);
  EXPECT_TRUE(Events().EventCodeEvent.IsSet());
}

TEST_F(MaintenanceRequests, a_location_that_cannot_be_stored_gets_a_failure_reply) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  const auto stored = Run(RequestXml("UpdateLocation", "<details><Location>Hall 2</Location></details>"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(ReadReply(*stored).status, "Success");
  const auto empty = Run(RequestXml("UpdateLocation", "<details><Location></Location></details>"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(ReadReply(*empty).status, "Failure");
}

}  // namespace
