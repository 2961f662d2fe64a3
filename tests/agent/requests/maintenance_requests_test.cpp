#include "agent/requests/maintenance_requests.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "agent/base/agent_events.h"
#include "agent/requests/event_dispatch.h"
#include "agent/reports/test_ca.h"
#include "agent/requests/request_env.h"
#include "platform/archive.h"
#include "common/install_path.h"
#include "platform/file_replace.h"
#include "platform/outside_servers.h"
#include "platform/registry.h"
#include "platform/signature.h"
#include "support/replies.h"

namespace {

namespace fs = std::filesystem;
using namespace zlv;
using testing_support::RequestXml;
using testing_support::ReadReply;

// A key pair made for the test: the publisher's, or a stranger's.
class SigningKey {
 public:
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  std::string Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
    std::size_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    EVP_DigestSign(context.get(), nullptr, &size, bytes, message.size());
    std::string signature(size, '\0');
    EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes, message.size());
    signature.resize(size);
    return signature;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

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

  // One file of an update archive under "Setup1/", with its signature when given.
  struct ArchiveFile {
    std::string name;
    std::string content;
    std::optional<std::string> signature;
  };
  // An update archive holding "Setup1/ZelvaneSetup.exe" and, when given, its signature.
  std::string Archive(const std::string& setup, const std::optional<std::string>& signature) {
    return Archive({{"ZelvaneSetup.exe", setup, signature}});
  }
  std::string Archive(const std::vector<ArchiveFile>& files) {
    const fs::path folder = scratch_.path() / "Setup1";
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const ArchiveFile& file : files) {
      testing_support::WriteFileBytes(folder / file.name, file.content);
      if (file.signature) testing_support::WriteFileBytes(folder / (file.name + ".sig"), *file.signature);
    }
    const fs::path archive = scratch_.path() / "update.zip";
    fs::remove(archive);
    EXPECT_TRUE(platform::ZipFolder(folder, archive).ok);
    return testing_support::ReadFileBytes(archive);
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

  SigningKey publisher_;
  SigningKey stranger_;
  testing_support::TempDir scratch_;
  reports_test::TestCa ca_ = reports_test::MakeTestCa(scratch_.path());
  UpdateService service_{ca_};
};

TEST_F(MaintenanceRequests, the_update_result_decides_the_reply_and_only_a_signed_setup_is_kept) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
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
      {"an unsigned setup", Archive(setup, std::nullopt), 200, "Zelvane update failed, please try after some time."},
      {"a setup signed by another key", Archive(setup, stranger_.Sign(setup)), 200,
       "Zelvane update failed, please try after some time."},
      {"a signature of other bytes", Archive(setup, publisher_.Sign("other")), 200,
       "Zelvane update failed, please try after some time."},
      {"a setup signed by the publisher", Archive(setup, publisher_.Sign(setup)), 200, "Success"},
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

// A signed setup does not vouch for what travels beside it: every file that
// would land in bin carries its own signature, or nothing lands.
TEST_F(MaintenanceRequests, an_archive_with_one_unsigned_file_is_refused_whole_and_bin_stays_as_it_was) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
  const std::string helper = "not the real device switch";
  machine_.WriteInstallFile("bin/HwSwitch64.exe", "the real device switch");
  machine_.WriteInstallFile("bin/Setup1/HwSwitch64.exe", "the real device switch, in its folder");
  const ArchiveFile signedSetup{"ZelvaneSetup.exe", setup, publisher_.Sign(setup)};
  struct Case {
    const char* name;
    std::string archive;
    std::string logged;  // the refusal line's part naming the file
  };
  const std::vector<Case> cases = {
      {"an unsigned file beside a signed setup", Archive({signedSetup, {"HwSwitch64.exe", helper, std::nullopt}}),
       "Update refused: Setup1/HwSwitch64.exe: "},
      {"a file signed by another key", Archive({signedSetup, {"HwSwitch64.exe", helper, stranger_.Sign(helper)}}),
       "Update refused: Setup1/HwSwitch64.exe: "},
      {"a file carrying the setup's signature", Archive({signedSetup, {"HwSwitch64.exe", helper, publisher_.Sign(setup)}}),
       "Update refused: Setup1/HwSwitch64.exe: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = BinFiles();
    log_.Clear();
    service_.Answer(c.archive);
    const auto reply = Run(RequestXml("CheckForUpdates"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadReply(*reply).reason, "Zelvane update failed, please try after some time.");
    EXPECT_TRUE(log_.HasPart(c.logged));
    EXPECT_EQ(BinFiles(), before);
    EXPECT_FALSE(fs::exists(machine_.install() / "UpdateStaging"));
    EXPECT_FALSE(fs::exists(machine_.install() / "UpdateBin"));
  }

  // Every file signed: all of them land, the signatures do not, and the rest
  // of bin stays.
  service_.Answer(Archive({signedSetup, {"HwSwitch64.exe", helper, publisher_.Sign(helper)}}));
  const auto reply = Run(RequestXml("CheckForUpdates"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(ReadReply(*reply).status, "Success");
  EXPECT_EQ(BinFiles(), (std::map<std::string, std::string>{{"HwSwitch64.exe", "the real device switch"},
                                                           {"Setup1/HwSwitch64.exe", helper},
                                                           {"Setup1/ZelvaneSetup.exe", setup}}));
  EXPECT_FALSE(fs::exists(machine_.install() / "UpdateBin"));
}

TEST_F(MaintenanceRequests, an_update_that_cannot_be_put_in_place_leaves_bin_as_it_was) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      // The new setup's folder is a file in bin: the copy stops half-way.
      {"a copy that fails half-way", [&] { machine_.WriteInstallFile("bin/Setup1", "a file, not a folder"); }},
      {"a swap that fails", [] { platform::FileReplaceFaults().rename = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(machine_.install() / "bin");
    machine_.WriteInstallFile("bin/HwSwitch64.exe", "the real device switch");
    c.arrange();
    const auto before = BinFiles();
    service_.Answer(Archive({{"ZelvaneSetup.exe", setup, publisher_.Sign(setup)}}));
    const auto reply = Run(RequestXml("CheckForUpdates"));
    platform::FileReplaceFaults().rename = 0;
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadReply(*reply).reason, "Zelvane update failed, please try after some time.");
    EXPECT_EQ(BinFiles(), before);
    EXPECT_FALSE(fs::exists(machine_.install() / "UpdateStaging"));
    EXPECT_FALSE(fs::exists(machine_.install() / "UpdateBin"));
  }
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
  EXPECT_EQ(TheEventSlot().Get().EventCode, kEventLogUpload);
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
