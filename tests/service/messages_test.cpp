/*
 * Tests what the service sends out: the framed stop request to the agent's port on loopback, and
 * the form-encoded uninstall notice to a web console, directly or through a proxy. Each networked
 * test opens its own listener on a free port, writes that port or address into a settings file of
 * the test's install folder, and only then calls the sending function, so the settings must be in
 * place before the call. What arrived is compared with the expected bytes, and refusals or errors
 * are checked in the captured output and the service log. Registry values and the active console
 * session supply the agent id, user name and sealed password.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <thread>

#include "common/request_frame.h"
#include "platform/crypto.h"
#include "platform/loopback_owners.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/session.h"
#include "service/service_env.h"
#include "service/service_messages.h"
#include "support/loopback.h"
#include "support/other_user.h"

namespace {

using namespace zlv::service;
using testing_support::FixturePath;
using testing_support::ReadFileBytes;

constexpr std::string_view kProductKey = "SOFTWARE\\Morvath\\ZELVANE";

// The shipped settings file with some elements replaced.
std::string ShippedWith(const std::string& file, const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string text = ReadFileBytes(std::filesystem::path(ZLV_FIXTURES_DIR) / ".." / ".." / "dist" / "conf" / file);
  for (const auto& [from, to] : changes) {
    // Only the first occurrence is replaced, and the changes apply in order to the already changed
    // text. An element that is not found fails the test but leaves the text as it was, so the test
    // goes on with the shipped value.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ServiceStopRequest, the_frame_is_342_bytes_with_its_length_in_front) {
  const std::string frame = ServiceStopFrame();
  ASSERT_EQ(frame.size(), 342u);
  EXPECT_EQ(zlv::DecodeFrameLength(frame.substr(0, 16)), 342u);
  // The length is eight decimal digits, 00000342, each followed by a zero byte, which makes 16
  // bytes. The literal is split after every \0 because a digit directly behind it would be read as
  // part of an octal escape, and the explicit 16 keeps the string from ending at the first zero
  // byte.
  EXPECT_EQ(frame.substr(0, 16), std::string("0\0" "0\0" "0\0" "0\0" "0\0" "3\0" "4\0" "2\0", 16));
  // The counted length takes in the prefix and these two closing zero bytes: 16 + 324 + 2 = 342.
  EXPECT_EQ(frame.substr(340), std::string(2, '\0'));
  zlv::FrameReader reader;
  ASSERT_EQ(reader.Add(frame), zlv::FrameReader::Status::kComplete);
  EXPECT_EQ(reader.Text(), kServiceStopXml);
  EXPECT_EQ(reader.Text().find(u"AgentID"), std::u16string::npos);
}

class Messages : public testing_support::ServiceTest {
 protected:
  // The patterns must match the shipped file exactly, port 47801 included. With the default
  // arguments the console host stays empty and the console stays disabled, so the stop request
  // tests need to give only a port.
  void WriteHost(const std::string& port, const std::string& consoleHost = "", const std::string& enable = "No") {
    machine_.WriteInstallFile(
        "conf/hconfig.xml",
        ShippedWith("hconfig.xml", {{"<TCPPort>47801</TCPPort>", "<TCPPort>" + port + "</TCPPort>"},
                                    {"<ConsoleHost/>", "<ConsoleHost>" + consoleHost + "</ConsoleHost>"},
                                    {"<ConsoleHostEnable>No</ConsoleHostEnable>",
                                     "<ConsoleHostEnable>" + enable + "</ConsoleHostEnable>"}}));
  }
};

TEST_F(Messages, the_service_stop_request_reaches_the_agents_port_whole) {
  platform::Socket listener;
  ASSERT_EQ(platform::CreateTcpSocket(listener), 0);
  // Port 0 lets the system choose a free port; LocalEndpoint then tells which one, for the
  // settings file. Listening starts before the request is sent, so a connection can queue even if
  // the thread has not reached Accept yet.
  ASSERT_EQ(platform::Bind(listener, {platform::kLoopbackAddress, 0}), 0);
  ASSERT_EQ(platform::Listen(listener, 1), 0);
  platform::Endpoint local;
  platform::LocalEndpoint(listener, local);
  WriteHost(std::to_string(local.port));

  std::string received;
  bool senderKnown = false;
  // The thread writes received and senderKnown without a lock; they may be read only after the
  // join below.
  std::thread agent([&] {
    platform::Socket connection;
    platform::Endpoint peer;
    if (platform::Accept(listener, connection, peer) != 0) return;
    char buffer[1024];
    // The sender stays connected while the agent reads and checks it; the
    // agent ends the connection once the frame is whole.
    while (received.size() < ServiceStopFrame().size()) {
      std::size_t n = 0;
      // An error or a closed connection ends the loop early, and the short text then fails the
      // comparison with the whole frame.
      if (platform::Receive(connection, buffer, n) != 0 || n == 0) break;
      received.append(buffer, n);
    }
    // The owner is looked up while this side still holds the connection open, since connection is
    // closed only when the lambda returns.
    senderKnown = platform::MachineLoopbackPeers().OwnerOfPeer(peer, local).has_value();
  });
  SendServiceStopToAgent();
  agent.join();
  EXPECT_EQ(received, ServiceStopFrame());
  EXPECT_TRUE(senderKnown) << "the agent could not tell who sent the stop";
  EXPECT_EQ(Output(), "");
}

// The request port's listener of each user, as a real program of that user:
// the stop request goes only to root's or the machine folder's owner's;
// another user's listener reads nothing, and the line naming it is printed
// and logged.
TEST_F(Messages, the_stop_request_goes_only_to_a_listener_of_root_or_the_machine_folders_owner) {
  if (::geteuid() != 0) GTEST_SKIP() << "listeners of other users need root";
  // Gives the machine folder an owner other than root, so that root and the folder's owner are two
  // separate cases.
  ASSERT_EQ(::chown(machine_.machine().c_str(), testing_support::kMachineOwnerUser,
                    testing_support::kMachineOwnerUser),
            0);
  for (const testing_support::ListenerOwner& c : testing_support::ListenerOwners()) {
    SCOPED_TRACE(c.name);
    // Output accumulates over the loop, so it is emptied for each listener. The log is not
    // emptied; the port number in the expected line tells this listener's entry from earlier ones.
    ClearOutput();
    testing_support::OtherUserListener listener(c.uid, "");
    ASSERT_NE(listener.port(), 0);
    WriteHost(std::to_string(listener.port()));
    SendServiceStopToAgent();
    EXPECT_EQ(listener.NextReceived(), c.agent ? ServiceStopFrame().size() : 0u);
    const std::string refused = "Agent port 127.0.0.1:" + std::to_string(listener.port()) +
                                " is held by uid 65534 (nobody), neither root nor the machine folder's owner: "
                                "request not sent";
    const std::vector<std::string> lines = LogLines();
    const bool logged = std::find(lines.begin(), lines.end(), "E:" + refused) != lines.end();
    EXPECT_EQ(logged, !c.agent);
    EXPECT_EQ(Output(), c.agent ? "" : refused + "\n");
  }
}

TEST_F(Messages, a_stop_request_nobody_takes_prints_the_connect_error) {
  const testing_support::ClosedLoopbackPort closed(SOCK_STREAM);
  WriteHost(std::to_string(closed.port()));
  SendServiceStopToAgent();
  // The output is the bare error number, with no text or line end around it.
  EXPECT_EQ(Output(), std::to_string(platform::kSocketConnectionRefused));
}

TEST_F(Messages, the_uninstall_body_encodes_every_value) {
  UninstallFields fields;
  fields.agentId = "3f2a";
  fields.hostName = "pc-7";
  fields.address = "10.0.0.7";
  // Left unencoded, this name would add a second PowerEvent field to the body; the & and = must
  // come out as %26 and %3D.
  fields.userName = u"Ann&PowerEvent=Install";
  fields.time = testing_support::MakeTime(2026, 3, 2, 8, 5, 9);
  EXPECT_EQ(UninstallBody(fields),
            "ZLVGUID=3f2a&PowerEvent=UnInstall&HostName=pc-7&IP=10.0.0.7&LoginUser=Ann%26PowerEvent%3DInstall"
            "&TimeStamp=2026-03-02+08%3A05%3A09");
  // Each percent sign grows to the three characters %25, so 400 of them need 1200 characters. The
  // body is cut inside the name, which is why it ends with an escape and not with the time stamp.
  fields.userName = std::u16string(400, u'%');
  const std::string cut = UninstallBody(fields);
  EXPECT_LE(cut.size(), kUninstallBodyMax);
  EXPECT_TRUE(cut.ends_with("%25")) << "a cut keeps whole escapes";
}

// An enterprise console, or a proxy in front of it, on a port of its own.
class Console {
 public:
  Console() {
    // The pattern takes a POST to any path. Every request is recorded before the proxy check, so
    // one answered with 407 is in the lists too, and tests of the proxy look at the last entry.
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      targets_.push_back(request.target);
      bodies_.push_back(request.body);
      authorizations_.push_back(request.get_header_value("Proxy-Authorization"));
      // Only the presence of the header is checked here; its value is left to the test to compare.
      if (requireProxyAuth_ && request.get_header_value("Proxy-Authorization").empty()) {
        response.status = 407;
        response.set_header("Proxy-Authenticate", "Basic realm=\"p\"");
        return;
      }
      response.set_content("S-42", "text/plain");
    });
    // Binding comes before the thread starts, so port_ is set before anyone can ask for it. The
    // constructor then waits until the server runs, because a stop that came before that would not
    // end the later listening, and the join would hang.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~Console() {
    server_.stop();
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // Sets the flag without the mutex, so call it before the first request is sent.
  void RequireProxyAuth() { requireProxyAuth_ = true; }
  std::vector<std::string> Targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mutex_);
    return authorizations_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> targets_, bodies_, authorizations_;
  bool requireProxyAuth_ = false;
};

TEST_F(Messages, the_uninstall_notice_goes_only_to_an_enabled_console) {
  struct Case {
    std::string enable;
    bool host;
    int sent;
  };
  // The switch must be the whole word yes, in any of the three spellings tried; Y alone does not
  // count, and an enabled console without a host gets nothing.
  const std::vector<Case> cases = {
      {"YES", true, 1}, {"yes", true, 1}, {"Yes", true, 1}, {"Y", true, 0}, {"No", true, 0}, {"Yes", false, 0},
  };
  for (const Case& c : cases) {
    // A fresh console for each case keeps its list of bodies down to that case's requests.
    Console console;
    WriteHost("47801", c.host ? console.Address() : "", c.enable);
    EXPECT_EQ(SendUninstallEvent(), c.sent) << c.enable;
    EXPECT_EQ(console.Bodies().size(), static_cast<std::size_t>(c.sent)) << c.enable;
  }
}

TEST_F(Messages, the_uninstall_notice_reports_the_agent_and_the_user) {
  platform::RegKey key;
  ASSERT_EQ(platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key),
            platform::kErrorSuccess);
  const std::string id = "0123456789abcdef0123456789abcdef01234567";
  platform::RegSetBinary(key, "ZelvaneAgentID", std::vector<std::uint8_t>(id.begin(), id.end()));
  platform::WriteActiveConsoleSession({.sessionId = 1, .userName = "ann smith"});
  Console console;
  WriteHost("47801", console.Address(), "Yes");
  ASSERT_EQ(SendUninstallEvent(), 1);
  ASSERT_EQ(console.Targets().size(), 1u);
  EXPECT_EQ(console.Targets()[0], "/Zelvane_Enterprise_Console/lib/utils/Event_Notifier.php");
  const std::string body = console.Bodies()[0];
  EXPECT_TRUE(body.starts_with("ZLVGUID=" + id + "&PowerEvent=UnInstall&HostName=")) << body;
  // The host name and address depend on the computer running the test, so the body is checked only
  // before and after them. The space in the user name becomes +, and the time is the fake clock's.
  EXPECT_NE(body.find("&LoginUser=ann+smith&TimeStamp=2026-03-02+08%3A00%3A00"), std::string::npos) << body;
  EXPECT_NE(Output().find("Sessionid:S-42\n"), std::string::npos);
  EXPECT_EQ(LogLines().back(), "I:LastEvent : Uninstall and UserNmae : ann smith");
}

TEST_F(Messages, the_remote_desktop_user_stands_in_when_nobody_is_at_the_console) {
  platform::RegKey key;
  platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
  platform::RegSetString(key, "ZelvaneUser", u"rdp-user");
  platform::WriteActiveConsoleSession({.sessionId = platform::kNoConsoleSession});
  platform::WideField<256> user;
  Findusername(user);
  EXPECT_EQ(user.view(), u"rdp-user");
}

TEST_F(Messages, the_proxy_gets_the_sealed_password_and_a_one_character_server_means_none) {
  const std::u16string password = u"s3cr\u00e9t";
  std::vector<std::uint8_t> bytes;
  for (const char16_t c : password) {
    // Each UTF-16 unit is stored low byte first, so é (U+00E9) becomes E9 00.
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  const auto sealed = platform::ProtectSecret(bytes);
  ASSERT_TRUE(sealed);
  platform::RegKey key;
  platform::RegCreateKey(platform::Hive::kLocalMachine, kProductKey, platform::RegAccess::kAll, key);
  platform::RegSetBinary(key, "var12", *sealed);

  Console proxy;
  proxy.RequireProxyAuth();
  // Names under .invalid never resolve, so a notice can succeed only by way of the proxy.
  WriteHost("47801", "console.invalid", "Yes");
  const auto proxyFile = [&](const std::string& server, const std::string& port) {
    return ShippedWith("ProxyConfig.xml", {{"<UseProxy>NO</UseProxy>", "<UseProxy>yes</UseProxy>"},
                                            {"<ProxyServer/>", "<ProxyServer>" + server + "</ProxyServer>"},
                                            {"<ProxyPort/>", "<ProxyPort>" + port + "</ProxyPort>"},
                                            {"<UserName/>", "<UserName>bob</UserName>"},
                                            {"<SavePassword>NO</SavePassword>", "<SavePassword>YES</SavePassword>"}});
  };
  machine_.WriteInstallFile("conf/ProxyConfig.xml", proxyFile("127.0.0.1", std::to_string(proxy.port())));
  ASSERT_EQ(SendUninstallEvent(), 1);
  ASSERT_FALSE(proxy.Targets().empty());
  // A proxy is asked for the full URL, whereas the console itself gets only the path.
  EXPECT_EQ(proxy.Targets().back(), "http://console.invalid/Zelvane_Enterprise_Console/lib/utils/Event_Notifier.php");
  // "bob:s3cré t" with the password in UTF-8, base64.
  EXPECT_EQ(proxy.Authorizations().back(), "Basic Ym9iOnMzY3LDqXQ=");
  EXPECT_EQ(Output().find("s3cr"), std::string::npos) << "the password is never printed";
  EXPECT_EQ(machine_.ReadInstallFile("logs/ZLVServicelogs.txt").find("s3cr"), std::string::npos);

  const std::size_t before = proxy.Targets().size();
  // Only the server changes, while the port still leads to the running proxy. The unchanged
  // request count shows that it was passed over.
  machine_.WriteInstallFile("conf/ProxyConfig.xml", proxyFile("1", std::to_string(proxy.port())));
  EXPECT_EQ(SendUninstallEvent(), 0) << "straight to a console that does not exist";
  EXPECT_EQ(proxy.Targets().size(), before);
}

}  // namespace
