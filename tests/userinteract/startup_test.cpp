/*
 * Checks how the program learns its UDP port: from the command line, or from an XML settings file
 * that is either read at once or retried on a timer. The parsing tests call the functions directly
 * on text and on small files. The later ones build a Context, which bundles fakes and a temporary
 * directory into the ProgramContext that ReadHostSettings and RunProgram take. Time comes from a
 * fake or stepping clock, so no test waits out a real thirty seconds.
 */
#include "userinteract/startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "platform/text.h"
#include "support/fake_clock.h"
#include "support/fake_user_session.h"
#include "support/stepping_clock.h"
#include "support/test_env.h"

namespace zlv::userinteract {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFileBytes;
using testing_support::WriteFileBytes;

TEST(CommandLineParse, keywords_anywhere_case_sensitive) {
  struct Case {
    std::u16string line;
    bool debug;
    // True as soon as the keyword appears, even without a colon or a usable port. It is kept apart
    // from the port because a keyword with no valid port ends the program, as the last test shows.
    bool keyword;
    std::u16string portText;
    // Expected result of PortValue on portText, not a field of CommandLine. For 123456789012 the
    // text is cut to the nine characters 123456789, which is still above 65535, so there is no
    // port.
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {u"", false, false, u"", std::nullopt},
      {u"ZelvaneUserInteract.exe UDPPORT:5000", false, true, u"5000", 5000},
      {u"ZelvaneUserInteract.exe UDPPORT:", false, true, u"", std::nullopt},
      {u"ZelvaneUserInteract.exe UDPPORT", false, true, u"", std::nullopt},
      // Nine characters after the colon, the blank and the keyword's start
      // included; the port is the text before the blank.
      {u"x UDPPORT:5000 ZELVANEDEBUG", true, true, u"5000 ZELV", 5000},
      {u"x udpport:5000", false, false, u"", std::nullopt},
      {u"x ZELVANEDEBUG", true, false, u"", std::nullopt},
      // Texts that are no port give none, never a wrapped or cut value.
      {u"x UDPPORT:abc", false, true, u"abc", std::nullopt},
      {u"x UDPPORT:5000abc", false, true, u"5000abc", std::nullopt},
      {u"x UDPPORT:70000", false, true, u"70000", std::nullopt},
      {u"x UDPPORT:123456789012", false, true, u"123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    const CommandLine parsed = ParseCommandLine(c.line);
    const std::string shown = platform::Utf16ToUtf8(c.line);
    EXPECT_EQ(parsed.debug, c.debug) << shown;
    EXPECT_EQ(parsed.portKeyword, c.keyword) << shown;
    EXPECT_EQ(parsed.portText, c.portText) << shown;
    EXPECT_EQ(PortValue(parsed.portText), c.port) << shown;
  }
}

TEST(HostSettingsFile, children_are_found_by_name_in_any_order) {
  testing_support::TempDir dir;
  testing_support::CapturingLog capture;
  const auto file = dir.path() / "hconfig.xml";
  // The unknown Extra child and the TCPPort ahead of UDPPort must not be taken for the port. The
  // lower-case consolehost must still be found, although command line keywords are case-sensitive.
  WriteFileBytes(file,
                 "<Hostsettings><ConsoleHostEnable>YES</ConsoleHostEnable><Extra>1</Extra>"
                 "<consolehost>console.corp</consolehost><TCPPort>47801</TCPPort><UDPPort>5000</UDPPort>"
                 "</Hostsettings>");
  std::u16string port;
  std::u16string host;
  ASSERT_TRUE(ReadHostSettingsFile(file, port, host));
  EXPECT_EQ(port, u"5000");
  EXPECT_EQ(host, u"console.corp");
  EXPECT_TRUE(capture.Has("Getting Port No:5000", kLogInfo));
  EXPECT_TRUE(capture.Has("Getting Console Host:console.corp", kLogInfo));
}

TEST(HostSettingsFile, a_port_that_is_no_port_is_logged_and_counts_as_none) {
  testing_support::TempDir dir;
  testing_support::CapturingLog capture;
  const auto file = dir.path() / "hconfig.xml";
  WriteFileBytes(file, "<Hostsettings><UDPPort>70000</UDPPort><ConsoleHost>console.corp</ConsoleHost></Hostsettings>");
  std::u16string port;
  std::u16string host;
  // The read succeeds although the port is rejected, so a caller has to look at the port itself
  // and not only at the return value. The host from the same file is still delivered.
  ASSERT_TRUE(ReadHostSettingsFile(file, port, host));
  EXPECT_TRUE(port.empty());  // so the next attempt follows, as for a file without a port
  EXPECT_EQ(host, u"console.corp");
  EXPECT_TRUE(capture.Has("Hostsettings UDPPort \"70000\" is not a port (1-65535)"));
}

TEST(HostSettingsFile, a_damaged_file_is_logged_and_a_missing_one_is_not) {
  testing_support::TempDir dir;
  testing_support::CapturingLog capture;
  std::u16string port;
  std::u16string host;
  // The missing file comes first because the capture must still be empty at the next check; the
  // damaged file then adds its own line.
  EXPECT_FALSE(ReadHostSettingsFile(dir.path() / "missing.xml", port, host));
  EXPECT_EQ(capture.size(), 0u);
  // UDPPort is never closed, so the XML is malformed. The 5000 in it must not reach the caller's
  // port.
  WriteFileBytes(dir.path() / "bad.xml", "<Hostsettings><UDPPort>5000</Hostsettings>");
  EXPECT_FALSE(ReadHostSettingsFile(dir.path() / "bad.xml", port, host));
  EXPECT_TRUE(capture.HasPart("ErrorNo:1\tCode:"));
  EXPECT_TRUE(port.empty());
}

// A program context on fakes whose settings files lie in `dir`.
struct Context {
  explicit Context(platform::Clock& clock)
      : input(clock),
        notices(clock),
        context{SessionPlatform{clock, input, session, windows, gamma, notices, actions, false, {}},
                "/opt/zelvane/",
                std::nullopt,
                dir.path() / "public.xml",
                dir.path() / "log.txt",
                {}} {}
  // Members are built in the order declared here, whatever the initializer list says. The
  // directory and the fakes must stay above context, whose initializer uses dir.path() and the
  // fakes.
  testing_support::TempDir dir;
  testing_support::FakeInputSource input;
  testing_support::FakeSessionInfo session;
  testing_support::FakeWindowList windows;
  testing_support::FakeGammaSink gamma;
  testing_support::FakeNotices notices;
  testing_support::FakeSessionActions actions;
  ProgramContext context;
};

TEST(HostSettings, the_install_copy_is_read_at_once) {
  testing_support::SteppingClock clock;
  Context c(clock);
  testing_support::CapturingLog capture;
  WriteFileBytes(c.dir.path() / "install.xml",
                 "<Hostsettings><UDPPort>5000</UDPPort><ConsoleHost>console.corp</ConsoleHost></Hostsettings>");
  c.context.installSettings = c.dir.path() / "install.xml";
  // The log and the link get a clock of their own, so their use of time cannot add to the sleeps
  // checked below.
  testing_support::FakeClock linkClock;
  UserLog log(linkClock);
  AgentLink link(linkClock, c.session, log);
  std::u16string port;
  const std::atomic<bool> stop{false};
  ASSERT_TRUE(ReadHostSettings(c.context, port, link, stop));
  EXPECT_EQ(port, u"5000");
  // The console host is handed to the link, while the port comes back through the reference
  // argument.
  EXPECT_EQ(link.ConsoleHost(), u"console.corp");
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(capture.Has("/opt/zelvane/", kLogInfo));
}

TEST(HostSettings, without_an_install_copy_the_public_copy_is_tried_every_thirty_seconds) {
  testing_support::FakeClock clock;
  Context c(clock);
  UserLog log(clock);
  AgentLink link(clock, c.session, log);
  std::u16string port;
  const std::atomic<bool> stop{false};
  // ReadHostSettings blocks on the fake clock between attempts, so it runs on its own thread while
  // the test moves time forward.
  std::thread reader([&] { ReadHostSettings(c.context, port, link, stop); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(30s);  // the first attempt finds no file
  // Being blocked again means the first attempt is over. Only then is the file written, so it is
  // the second attempt, after 60 fake seconds in total, that finds port 5001.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  WriteFileBytes(c.dir.path() / "public.xml", "<Hostsettings><UDPPort>5001</UDPPort></Hostsettings>");
  clock.Advance(30s);
  // Joining before the check makes it safe to read port, which the other thread writes.
  reader.join();
  EXPECT_EQ(port, u"5001");
}

TEST(Program, udpport_without_a_port_ends_with_the_error_line_and_code_0) {
  for (const char16_t* line : {u"ZelvaneUserInteract.exe UDPPORT", u"ZelvaneUserInteract.exe UDPPORT:",
                               u"ZelvaneUserInteract.exe UDPPORT:70000", u"ZelvaneUserInteract.exe UDPPORT:x5000"}) {
    // Nobody advances this clock and no settings file exists, so the run has to end by itself and
    // not fall back to waiting for a file.
    testing_support::FakeClock clock;
    Context c(clock);
    // Starts as true so that the later false proves the callback was called.
    bool shown = true;
    c.context.showConsole = [&](bool show) { shown = show; };
    EXPECT_EQ(RunProgram(line, c.context), 0);
    EXPECT_FALSE(shown);  // hidden without the debug keyword
    // Only the end of the log line is matched, from the tab to the CR LF; whatever precedes the
    // tab is left open.
    EXPECT_NE(ReadFileBytes(c.dir.path() / "log.txt").find("\tNot getting UDP Port Number\r\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace zlv::userinteract
