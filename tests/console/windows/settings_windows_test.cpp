// The settings windows on their own: Snooze Settings, Proxy Connection
// Settings, Communication Ports and System Security Settings, against a
// scripted agent and a recording prompter.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "console/windows/ports_window.h"
#include "console/windows/proxy_window.h"
#include "console/windows/security_window.h"
#include "console/windows/snooze_window.h"
#include "console/windows/window_parts.h"
#include "shell_fixture.h"

namespace zlv::console {
namespace {

using testing::DetailsReply;
using testing::ResponseReply;

// Drives the settings windows through their entry points: Fill loads a table, OnChange or OnEdit
// opens the inputs, and OnSet sends an Apply request. A request leaves through services_.send,
// which records it and hands it to the scripted agent, so a test must script the agent's answer
// before the call that asks for it. StatusReply builds the answer to an Apply request with a
// chosen status, while DetailsReply supplies the values of a fetch. After each step the tests
// compare the controls, the recorded requests and the boxes the prompter kept. The tests named
// after rules call the decision functions directly, without a window.
std::u16string StatusReply(const std::string& status) {
  return platform::Utf8ToUtf16("<?xml version='1.0'?><zlvp version=\"1.0\"><response><MessageId>m</MessageId><status>" +
                               status + "</status><reason>r</reason></response></zlvp>");
}

// The text of element `name` in a request; none when it is not there.
std::optional<std::string> ElementOf(const std::u16string& request, const std::string& name) {
  // This is a plain text search, not an XML parse: it finds the first match, does not recognise a
  // tag with attributes and leaves entities undecoded. A self-closed element gives an empty string
  // and an absent one gives none, so a test can tell "sent empty" from "not sent". Because the
  // search includes the opening bracket, "TCPPort" does not match inside "<MonitoringTCPPort>".
  const std::string text = platform::Utf16ToUtf8(request);
  if (text.find("<" + name + "/>") != std::string::npos) return std::string();
  const std::size_t start = text.find("<" + name + ">");
  if (start == std::string::npos) return std::nullopt;
  // The 2 covers the angle brackets: for "TCPPort" the value starts 7 + 2 = 9 characters after the
  // start of the tag.
  const std::size_t from = start + name.size() + 2;
  return text.substr(from, text.find("</" + name + ">", from) - from);
}

// Services around a scripted agent; every request is kept.
class WindowTest : public ::testing::Test {
 protected:
  // The application object must exist before a test creates its first widget, so App() comes
  // first. The callbacks capture this fixture; a window local to a test body is destroyed before
  // the fixture, so the callbacks stay valid for as long as the window can call them.
  WindowTest() {
    testing::App();
    services_.send = [this](const AgentChannel& channel, std::u16string_view request) {
      // Recorded before the agent answers, so a request whose exchange fails is kept as well.
      sent_.emplace_back(request);
      return agent_.Exchange(channel, request, -1);
    };
    services_.prompter = &prompter_;
    services_.connectionLost = [this] { ++lost_; };
    services_.backToMain = [this] { ++backToMain_; };
  }
  // Searches from the newest request back, so a repeated operation gives its latest request. An
  // empty result means that the operation was not sent since sent_ was last cleared.
  std::u16string LastSent(const std::string& operation) const {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if (ElementOf(*it, "operation") == operation) return *it;
    return {};
  }
  std::vector<std::string> Captions() const { return prompter_.Captions(); }

  testing::ScriptedAgent agent_;
  testing::RecordingPrompter prompter_;
  SettingsServices services_;
  // Tests with several cases clear this between them. The count kept by agent_ is separate and
  // runs on for the whole test.
  std::vector<std::u16string> sent_;
  int lost_ = 0;
  int backToMain_ = 0;
};

// Gives the texts in list order, so comparing the result checks the order of the items as well as
// their presence.
std::vector<std::string> Items(const QComboBox* list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->count(); ++i) items.push_back(list->itemText(i).toStdString());
  return items;
}

// ---------------------------------------------------------------------------
// Snooze

TEST(SnoozeRules, the_durations_offered_are_longer_than_the_alert_time) {
  struct Case {
    int alert;
    std::vector<std::u16string_view> durations;
  };
  // Narrowing goes by the position of the alert time, not by its minutes: each step drops one more
  // duration from the front. Position 2 is "15 Mins", and there the list starts at "30 Mins",
  // although 20 is also more than 15.
  const Case cases[] = {
      {0, {u"10 Mins", u"20 Mins", u"30 Mins", u"45 Mins", u"1 Hour"}},
      {1, {u"20 Mins", u"30 Mins", u"45 Mins", u"1 Hour"}},
      {2, {u"30 Mins", u"45 Mins", u"1 Hour"}},
      {3, {u"45 Mins", u"1 Hour"}},
      {4, {u"1 Hour"}},
  };
  for (const Case& c : cases) EXPECT_EQ(NarrowedDurations(c.alert), c.durations) << c.alert;
  const std::vector<std::u16string_view> narrowed = NarrowedDurations(2);
  // The result is a position in the narrowed list, not in the full one, and the match ignores
  // case: "1 hour" finds "1 Hour" at 2 in {30 Mins, 45 Mins, 1 Hour}.
  EXPECT_EQ(KeptSelection(narrowed, u"1 hour"), 2);
  EXPECT_EQ(KeptSelection(narrowed, u"20 Mins"), 0);  // no longer offered: the first
}

TEST(SnoozeRules, a_reply_picks_the_items_and_unknown_texts_fall_back_or_leave_the_controls) {
  struct Case {
    const char* name;
    // In order: idle yes or no, scheduled yes or no, idle notice, alert time, snooze duration,
    // with the times as bare minutes.
    std::array<std::u16string, 5> slots;
    std::optional<int> idleNotice;
    std::optional<bool> idleChecked;
    std::optional<int> alert, duration;
  };
  // The expected numbers are list positions, not minutes. An alert time of 15 is position 2, and a
  // duration of 20 is position 1 of the full list 10, 20, 30, 45, 60. Unknown times such as 7 and
  // 90 fall back to position 1. With idle off the notice goes to position 4, even though the reply
  // says 2. A switch that is neither yes nor no gives no decision at all, which is different from
  // "off".
  const Case cases[] = {
      {"idle 7 minutes is the longest notice", {u"YES", u"no", u"7", u"10", u"20"}, 4, true, 1, 1},
      {"idle 2", {u"yes", u"no", u"2", u"10", u"20"}, 1, true, 1, 1},
      {"idle off", {u"No", u"no", u"2", u"10", u"20"}, 4, false, 1, 1},
      {"scheduled 15 and 20", {u"no", u"yes", u"1", u"15", u"20"}, 4, false, 2, 1},
      {"scheduled 60 is an hour", {u"no", u"yes", u"1", u"30", u"60"}, 4, false, 4, 4},
      {"scheduled unknown times", {u"no", u"yes", u"1", u"7", u"90"}, 4, false, 1, 1},
      {"neither yes nor no", {u"maybe", u"", u"1", u"5", u"10"}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SnoozeSettingsTable table;
    std::copy(c.slots.begin(), c.slots.end(), table.slots.begin());
    const SnoozeFill fill = DecideSnoozeFill(table);
    // An ASSERT rather than an EXPECT, because the lines below dereference the expected optionals
    // and must not run when the two sides disagree.
    ASSERT_EQ(fill.idle.has_value(), c.idleChecked.has_value()) << c.name;
    if (fill.idle) {
      EXPECT_EQ(fill.idle->checked, *c.idleChecked) << c.name;
      EXPECT_EQ(fill.idle->notice, *c.idleNotice) << c.name;
    }
    ASSERT_EQ(fill.scheduled.has_value(), c.alert.has_value()) << c.name;
    if (fill.scheduled) {
      EXPECT_EQ(fill.scheduled->alert, *c.alert) << c.name;
      EXPECT_EQ(fill.scheduled->duration, *c.duration) << c.name;
    }
  }
}

SnoozeSettingsTable Snooze(std::u16string idle, std::u16string scheduled, std::u16string notice,
                           std::u16string alert, std::u16string duration) {
  SnoozeSettingsTable table;
  // The table has two more slots than the five used here; they are left empty.
  table.slots = {idle, scheduled, notice, alert, duration, u"", u""};
  return table;
}

TEST_F(WindowTest, snooze_fill_narrows_the_durations_and_a_new_alert_time_keeps_the_duration_when_offered) {
  SnoozeWindow window(services_);
  const auto& c = window.controls();
  // 15 minutes is alert position 2, so 10 and 20 Mins leave the duration list. The 20 in the reply
  // is then no longer offered, and the first remaining item, 30 Mins, is selected.
  window.Fill(Snooze(u"yes", u"yes", u"3", u"15", u"20"));
  EXPECT_EQ(c.alertTime->currentText(), QStringLiteral("15 Mins"));
  EXPECT_EQ(Items(c.duration), (std::vector<std::string>{"30 Mins", "45 Mins", "1 Hour"}));
  EXPECT_EQ(c.duration->currentText(), QStringLiteral("30 Mins"));
  EXPECT_EQ(c.idleNotice->currentText(), QStringLiteral("3 Mins"));

  window.OnChange();
  c.alertTime->setCurrentIndex(4);
  // Qt emits activated for a choice made by the user, not for setCurrentIndex, so the test emits
  // it by hand to run the window's handler.
  Q_EMIT c.alertTime->activated(4);
  EXPECT_EQ(Items(c.duration), (std::vector<std::string>{"1 Hour"}));
  c.alertTime->setCurrentIndex(0);
  Q_EMIT c.alertTime->activated(0);
  EXPECT_EQ(c.duration->count(), 5);
  // The selection is kept by its text, not by its position: "1 Hour" was item 0 of the one-item
  // list and is item 4 of the full one.
  EXPECT_EQ(c.duration->currentText(), QStringLiteral("1 Hour"));

  // A reply that says neither yes nor no for the scheduled power-offs leaves
  // the box and lists as they were, and the list is still narrowed.
  c.alertTime->setCurrentIndex(3);
  Q_EMIT c.alertTime->activated(3);
  window.Fill(Snooze(u"no", u"perhaps", u"1", u"5", u"10"));
  EXPECT_TRUE(c.scheduledAlert->isChecked());
  EXPECT_EQ(c.alertTime->currentText(), QStringLiteral("20 Mins"));
  // The list follows the alert time still shown, 20 Mins at position 3, and not the 5 in the
  // ignored part of the reply.
  EXPECT_EQ(Items(c.duration), (std::vector<std::string>{"45 Mins", "1 Hour"}));
  EXPECT_EQ(c.duration->currentText(), QStringLiteral("1 Hour"));
}

// Every text painted inside one of the window's frames ends inside it, in the
// font it is painted with, whatever fonts the host has (a missing Arial
// widens them); a text outside the frames stays in the window.
TEST_F(WindowTest, snooze_texts_end_inside_their_frames) {
  SnoozeWindow window(services_);
  // A fixed size keeps the frames' geometry predictable. The same 474 is the limit below for texts
  // that lie outside both frames.
  window.resize(474, 450);
  const QList<QGroupBox*> frames = window.findChildren<QGroupBox*>();
  ASSERT_EQ(frames.size(), 2);
  for (const PaintedText& text : SnoozeWindow::Texts()) {
    const QString line = QString::fromStdU16String(std::u16string(text.text));
    SCOPED_TRACE(line.toStdString());
    const QFontMetrics metrics(PaintedFont(window.font(), text));
    const QRect painted(text.x, text.y, metrics.horizontalAdvance(line), metrics.height());
    // The frame is chosen by the text's top left corner alone. A text that is too wide therefore
    // still belongs to its frame and is measured against it, instead of counting as a text outside
    // the frames.
    const QGroupBox* frame = nullptr;
    for (const QGroupBox* f : frames)
      if (f->geometry().contains(painted.topLeft())) frame = f;
    // A positive right in the text table marks a text that belongs to a frame; this checks that
    // the table and the real layout agree.
    EXPECT_EQ(frame != nullptr, text.right > 0);
    // The frame's line is its last column; a text ends at least a pixel before.
    const int end = frame != nullptr ? frame->geometry().right() - 1 : 474;
    // QRect::right() is the last column inside the rectangle, left + width - 1: a text at x 20
    // that is 100 wide ends at 119.
    EXPECT_LE(painted.right(), end);
  }
}

TEST_F(WindowTest, snooze_change_opens_the_inputs_under_checked_boxes_and_a_refused_set_reloads_the_agents_values) {
  SnoozeWindow window(services_);
  const auto& c = window.controls();
  window.Fill(Snooze(u"yes", u"no", u"2", u"10", u"20"));
  EXPECT_FALSE(c.idleAlert->isEnabled());
  window.OnChange();
  EXPECT_TRUE(c.idleNotice->isEnabled());
  EXPECT_FALSE(c.alertTime->isEnabled());
  // The window is never shown here, so isVisible() would be false for its children. isVisibleTo
  // asks whether the control would appear once the window does.
  EXPECT_TRUE(c.set->isVisibleTo(&window));
  EXPECT_FALSE(c.ok->isVisibleTo(&window));

  // A click acts as the user would and emits clicked, but does nothing on a disabled box, so
  // OnChange has to come first.
  c.scheduledAlert->click();
  EXPECT_TRUE(c.alertTime->isEnabled());
  EXPECT_TRUE(c.duration->isEnabled());
  // The refusal is queued for one use, while the values are a standing answer because the window
  // fetches them more than once after a refusal.
  agent_.Queue("ApplySnoozeSettings", StatusReply("Failure"));
  // The child names are arbitrary: the window takes these values by position, so the first two are
  // the idle and scheduled switches.
  agent_.Always("GetSnoozeSettings", DetailsReply("<a>no</a><b>no</b><c>5</c><d>10</d><e>20</e>"));
  window.OnSet();
  const std::u16string applied = LastSent("ApplySnoozeSettings");
  // The scheduled switch was filled as "no", so this "Yes" comes from the click above. The notice
  // is sent as the bare number, without the "Mins" shown in the list.
  EXPECT_EQ(ElementOf(applied, "SnoozeForSchedulerPwrAction"), "Yes");
  EXPECT_EQ(ElementOf(applied, "SnoozeNotifiTimeoutForIdlePwrAction"), "2");
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Error"}));
  EXPECT_EQ(prompter_.boxes[0].text, u"Unable to Set");
  // Reload and one more fetch: the agent's values, read-only.
  EXPECT_EQ(agent_.Count("GetSnoozeSettings"), 2);
  EXPECT_FALSE(c.idleAlert->isChecked());
  EXPECT_FALSE(c.scheduledAlert->isChecked());
  EXPECT_FALSE(c.idleAlert->isEnabled());
  EXPECT_TRUE(c.change->isVisibleTo(&window));
  EXPECT_FALSE(c.set->isVisibleTo(&window));
  // A refusal is still an answered exchange, so it must not be reported as a lost connection.
  EXPECT_EQ(lost_, 0);
}

TEST_F(WindowTest, snooze_set_accepted_keeps_the_values_and_a_failed_fetch_runs_the_handler) {
  SnoozeWindow window(services_);
  window.Fill(Snooze(u"yes", u"yes", u"4", u"20", u"45"));
  window.OnChange();
  agent_.Queue("ApplySnoozeSettings", StatusReply("Success"));
  window.OnSet();
  EXPECT_TRUE(prompter_.boxes.empty());
  // An alert time of 20 leaves 45 Mins and 1 Hour on offer, so the filled 45 survives the
  // narrowing and is sent back as a bare number.
  EXPECT_EQ(ElementOf(LastSent("ApplySnoozeSettings"), "SnoozeTimeout"), "45");
  // After an accepted set the window trusts the values it sent and does not fetch them again.
  EXPECT_EQ(agent_.Count("GetSnoozeSettings"), 0);
  window.OnCommand(kSnoozeRefreshCommand);  // no answer: the exchange fails
  EXPECT_EQ(lost_, 1);
}

// ---------------------------------------------------------------------------
// Proxy

TEST(ProxyRules, set_checks_in_order_and_names_the_field_to_empty) {
  struct Case {
    const char* name;
    ProxyInputs inputs;
    std::optional<std::u16string_view> caption;
    ProxyField field = ProxyField::kServer;
  };
  const ProxyInputs good{.useProxy = true, .server = u"proxy", .port = u"8080"};
  // Applies a change to a copy of the good inputs, so each row differs from a valid one just by
  // what its lambda does and the rows do not affect each other.
  auto with = [&](auto change) {
    ProxyInputs inputs = good;
    change(inputs);
    return inputs;
  };
  // With server and port both blank, the failure names the server, which shows that it is checked
  // first. The port limits are inclusive: 1 and 65535 pass, 0 and 65536 do not. Captions are
  // compared exactly, including the trailing space in "Blank Proxy Server ".
  const Case cases[] = {
      {"valid", good, std::nullopt},
      {"no proxy: nothing checked", ProxyInputs{}, std::nullopt},
      {"blank server first", with([](ProxyInputs& i) { i.server.clear(), i.port.clear(); }), u"Blank Proxy Server ",
       ProxyField::kServer},
      {"blank port", with([](ProxyInputs& i) { i.port.clear(); }), u"Invalid Port Number", ProxyField::kPort},
      {"port 0", with([](ProxyInputs& i) { i.port = u"0"; }), u"Invalid Port Number", ProxyField::kPort},
      {"port 65536", with([](ProxyInputs& i) { i.port = u"65536"; }), u"Invalid Port Number", ProxyField::kPort},
      {"port 65535", with([](ProxyInputs& i) { i.port = u"65535"; }), std::nullopt},
      {"port 1", with([](ProxyInputs& i) { i.port = u"1"; }), std::nullopt},
      {"blank user", with([](ProxyInputs& i) { i.useAuthentication = true; }), u"Blank Username ",
       ProxyField::kUserName},
  };
  for (const Case& c : cases) {
    const auto failure = CheckProxyInputs(c.inputs);
    ASSERT_EQ(failure.has_value(), c.caption.has_value()) << c.name;
    if (failure) {
      EXPECT_EQ(failure->caption, *c.caption) << c.name;
      EXPECT_EQ(failure->field, c.field) << c.name;
    }
  }
  EXPECT_EQ(CheckProxyInputs(with([](ProxyInputs& i) { i.port = u"0"; }))->text,
            u"Proxy port should be a non zero numeric value in range ( 1 - 65535 ) .");
}

ProxySettingsTable Proxy(std::u16string use, std::u16string auth, std::u16string save) {
  ProxySettingsTable table;
  table.server = u"proxy.example";
  // In order: use proxy, port, use authentication, user name, password, save password. The server
  // has a member of its own. The password is a recognisable text, so a field that showed it would
  // differ from the mark.
  table.slots = {use, u"3128", auth, u"ann", u"held-secret", save};
  return table;
}

TEST_F(WindowTest, proxy_fill_shows_the_mark_for_a_saved_password_and_never_the_password) {
  struct Case {
    const char* name;
    ProxySettingsTable table;
    bool useProxy, auth, save;
    const char *server, *user, *password;
  };
  // The mark has a fixed length of 34, whatever the password's own length; "held-secret" has 11
  // characters. The string must outlive the table below, which keeps a pointer into it.
  const std::string mark(34, '*');
  // The switches nest, and an outer "no" overrides what the reply says further in. Without
  // authentication the user name stays empty and the save box clear despite "ann" and "yes";
  // without a proxy the server is left empty as well. "yes" is accepted in any of the three
  // spellings used here.
  const Case cases[] = {
      {"saved", Proxy(u"yes", u"YES", u"Yes"), true, true, true, "proxy.example", "ann", mark.c_str()},
      {"not saved", Proxy(u"yes", u"yes", u"no"), true, true, false, "proxy.example", "ann", ""},
      {"no authentication", Proxy(u"yes", u"no", u"yes"), true, false, false, "proxy.example", "", ""},
      {"no proxy", Proxy(u"no", u"yes", u"yes"), false, false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    ProxyWindow window(services_);
    const auto& k = window.controls();
    window.Fill(c.table);
    EXPECT_EQ(k.useProxy->isChecked(), c.useProxy) << c.name;
    EXPECT_EQ(k.useAuthentication->isChecked(), c.auth) << c.name;
    EXPECT_EQ(k.savePassword->isChecked(), c.save) << c.name;
    EXPECT_EQ(k.server->text().toStdString(), c.server) << c.name;
    EXPECT_EQ(k.userName->text().toStdString(), c.user) << c.name;
    EXPECT_EQ(k.password->text().toStdString(), c.password) << c.name;
  }
  // Any other UseProxy changes nothing.
  ProxyWindow window(services_);
  window.Fill(Proxy(u"yes", u"yes", u"yes"));
  window.Fill(Proxy(u"", u"no", u"no"));
  EXPECT_TRUE(window.controls().useAuthentication->isChecked());
  EXPECT_EQ(window.controls().password->text().size(), 34);
}

// Focus into and out of the password field, as a click and a tab would.
void Focus(QLineEdit* field, bool in) {
  // sendEvent delivers the event before it returns, so the window has reacted by the next line.
  // This works without showing the window or moving the real keyboard focus.
  QFocusEvent event(in ? QEvent::FocusIn : QEvent::FocusOut, Qt::MouseFocusReason);
  QCoreApplication::sendEvent(field, &event);
}

TEST_F(WindowTest, proxy_set_sends_the_password_only_when_typed_saved_or_not) {
  struct Case {
    const char* name;
    bool save;     // "Save Password" at Set
    bool typed;    // the user typed "n3w" after clicking into the field
    const char* sent;
  };
  // Both untouched rows send an empty password, so the separate SavePassword element is what tells
  // the agent whether to keep the one it holds.
  const Case cases[] = {
      {"saved, untouched: the agent keeps its own", true, false, ""},
      {"saved, typed", true, true, "n3w"},
      {"not saved, typed: for the agent's session", false, true, "n3w"},
      {"not saved, untouched", false, false, ""},
  };
  for (const Case& c : cases) {
    // Without this, LastSent could return the previous case's request and hide a set that sent
    // nothing.
    sent_.clear();
    ProxyWindow window(services_);
    const auto& k = window.controls();
    window.Fill(Proxy(u"yes", u"yes", c.save ? u"yes" : u"no"));
    window.OnChange();
    EXPECT_TRUE(k.password->isEnabled()) << c.name;
    Focus(k.password, true);
    EXPECT_TRUE(window.passwordFocus()) << c.name;
    // Focus takes the mark away, so that typing does not add to it.
    EXPECT_TRUE(k.password->text().isEmpty()) << c.name;
    if (c.typed) {
      k.password->insert(QStringLiteral("n3w"));  // as typing: emits textEdited
      Q_EMIT k.password->textEdited(k.password->text());
    }
    Focus(k.password, false);
    if (c.save && !c.typed) {
      EXPECT_EQ(k.password->text().size(), 34) << c.name;  // the mark is back
    }
    agent_.Queue("ApplyProxySettings", StatusReply("Success"));
    window.OnSet();
    const std::u16string request = LastSent("ApplyProxySettings");
    ASSERT_FALSE(request.empty()) << c.name;
    // In the saved, untouched case the field shows 34 asterisks again by now; they must not be
    // sent as if they were the password. The element itself has to be present, since ElementOf
    // gives none for a missing one and that does not equal an empty text.
    EXPECT_EQ(ElementOf(request, "Password"), c.sent) << c.name;
    EXPECT_EQ(ElementOf(request, "SavePassword"), c.save ? "Yes" : "No") << c.name;
    EXPECT_EQ(ElementOf(request, "ProxyPort"), "3128") << c.name;
    EXPECT_FALSE(window.passwordFocus()) << c.name;
    EXPECT_TRUE(prompter_.boxes.empty()) << c.name;
  }
}

TEST_F(WindowTest, proxy_set_check_failure_empties_the_field_and_sends_nothing) {
  ProxyWindow window(services_);
  const auto& k = window.controls();
  window.Fill(Proxy(u"yes", u"no", u"no"));
  window.OnChange();
  // One above the highest port. Of the two fields, only the port is emptied afterwards; the server
  // keeps its text.
  k.port->setText(QStringLiteral("65536"));
  window.OnSet();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Invalid Port Number"}));
  EXPECT_TRUE(k.port->text().isEmpty());
  EXPECT_EQ(k.server->text(), QStringLiteral("proxy.example"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(k.set->isVisibleTo(&window));  // still editing

  // With the proxy off nothing is checked, even with empty fields.
  k.useProxy->click();
  // Switching the proxy off empties the server field, so the set below would fail on a blank
  // server if the fields were still checked.
  EXPECT_TRUE(k.server->text().isEmpty());
  agent_.Queue("ApplyProxySettings", StatusReply("Success"));
  window.OnSet();
  // The one box is left over from the failed set above.
  EXPECT_EQ(prompter_.boxes.size(), 1u);
  EXPECT_EQ(ElementOf(LastSent("ApplyProxySettings"), "UseProxy"), "No");
}

TEST_F(WindowTest, proxy_clearing_authentication_empties_and_clears_save_password) {
  ProxyWindow window(services_);
  const auto& k = window.controls();
  window.Fill(Proxy(u"yes", u"yes", u"yes"));
  window.OnChange();
  k.useAuthentication->click();
  EXPECT_TRUE(k.userName->text().isEmpty());
  EXPECT_TRUE(k.password->text().isEmpty());
  EXPECT_FALSE(k.savePassword->isChecked());
  EXPECT_FALSE(k.password->isEnabled());
  // Switching authentication back on opens the fields but restores nothing: the mark, the user
  // name and the save choice from the fill are gone until they are entered or loaded again.
  k.useAuthentication->click();
  EXPECT_FALSE(k.savePassword->isChecked());
  EXPECT_TRUE(k.password->isEnabled());
  EXPECT_TRUE(k.password->text().isEmpty());
}

TEST_F(WindowTest, proxy_refused_set_shows_unable_to_set_and_the_agents_values) {
  ProxyWindow window(services_);
  const auto& k = window.controls();
  window.Fill(Proxy(u"yes", u"no", u"no"));
  window.OnChange();
  // A value different from the agent's, so that the reload can be seen to replace it.
  k.server->setText(QStringLiteral("other.example"));
  // Written in lower case here and with a capital in the other windows' tests; either way the set
  // counts as refused.
  agent_.Queue("ApplyProxySettings", StatusReply("failure"));
  agent_.Always("GetCurrentProxySettings",
                DetailsReply("<UseProxy>yes</UseProxy><ProxyServer>proxy.example</ProxyServer><ProxyPort>3128</ProxyPort>"
                             "<UseAuthentication>no</UseAuthentication><UserName/><Password/><SavePassword>no</SavePassword>"));
  window.OnSet();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Error"}));
  EXPECT_EQ(k.server->text(), QStringLiteral("proxy.example"));
  EXPECT_EQ(agent_.Count("GetCurrentProxySettings"), 2);
  EXPECT_FALSE(k.server->isEnabled());
  EXPECT_TRUE(k.change->isVisibleTo(&window));
}

// ---------------------------------------------------------------------------
// Communication Ports

TEST(PortRules, ports_from_1024_to_65535_pass) {
  struct Case {
    const char* text;
    bool passes;
  };
  // Both sides of each limit, and a number of twenty digits, too large for 64 bits, which has to
  // be rejected instead of wrapping into the valid range. Unlike the proxy port, a value below
  // 1024 does not pass.
  const Case cases[] = {{"1023", false}, {"1024", true},  {"65535", true}, {"65536", false},
                        {"0", false},    {"47801", true}, {"99999999999999999999", false}};
  for (const Case& c : cases) {
    const auto message = CheckPortText(platform::Utf8ToUtf16(c.text), u"blank");
    EXPECT_EQ(!message.has_value(), c.passes) << c.text;
    if (message) {
      EXPECT_EQ(*message, kPortRangeText) << c.text;
    }
  }
  // The caller supplies the text for an empty field, so the TCP and UDP fields can each name
  // themselves; the range text is shared.
  EXPECT_EQ(CheckPortText(u"", u"UDP port cannot be blank."), u"UDP port cannot be blank.");
}

// The slot numbers follow the order of the elements in HostReply: the monitoring TCP port is the
// fifth element, so slot 4, and the enable flag of the first remote manager is the seventh, so
// slot 6. The elements between them, at 3 and 5, are set through their named members.
HostSettingsTable Host(std::u16string tcp, std::u16string udp) {
  HostSettingsTable host;
  host.slots[0] = u"localhost";
  host.slots[1] = std::move(tcp);
  host.slots[2] = std::move(udp);
  host.slots[4] = u"9000";
  host.MonitoringIP = u"203.0.113.5";
  host.RemoteManager1 = u"manager.example";
  host.slots[6] = u"Yes";
  host.ConsoleHost = u"console.example";
  return host;
}

// The same settings as Host but in the form of an agent's reply, so that a reload differs from the
// fill just in the ports passed in.
std::u16string HostReply(const std::string& tcp, const std::string& udp) {
  return DetailsReply("<Localhost>localhost</Localhost><TCPPort>" + tcp + "</TCPPort><UDPPort>" + udp +
                      "</UDPPort><MonitoringIP>203.0.113.5</MonitoringIP><MonitoringTCPPort>9000</MonitoringTCPPort>"
                      "<RemoteManager1>manager.example</RemoteManager1><RemoteManager1Enable>Yes</RemoteManager1Enable>"
                      "<RemoteManager2/><RemoteManager2Enable/><ConsoleHost>console.example</ConsoleHost>"
                      "<ConsoleHostEnable/><MonitoringIPEnable/>");
}

TEST_F(WindowTest, ports_set_checks_tcp_then_udp_and_keeps_the_other_field) {
  PortsWindow window(services_);
  const auto& c = window.controls();
  window.Fill(Host(u"47801", u"47802"));
  window.OnChange();
  c.udp->clear();
  window.OnSet();
  EXPECT_EQ(prompter_.boxes.at(0).text, u"UDP port cannot be blank.");
  EXPECT_EQ(prompter_.boxes.at(0).caption, kInvalidPortCaption);
  EXPECT_EQ(c.tcp->text(), QStringLiteral("47801"));
  c.udp->setText(QStringLiteral("47802"));
  // Now the UDP port is valid and the TCP port is one below the lowest allowed, so the second box
  // comes from the TCP check and that field alone is emptied.
  c.tcp->setText(QStringLiteral("1023"));
  window.OnSet();
  EXPECT_EQ(prompter_.boxes.at(1).text, kPortRangeText);
  EXPECT_TRUE(c.tcp->text().isEmpty());
  EXPECT_EQ(c.udp->text(), QStringLiteral("47802"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(c.set->isVisibleTo(&window));
}

TEST_F(WindowTest, ports_restart_notice_only_when_a_port_changed_and_unseen_fields_go_back_unchanged) {
  struct Case {
    const char* name;
    const char* tcp;
    const char* status;
    const char* reloaded;  // the TCP port the reload brings, or none
    std::vector<std::string> captions;
  };
  // The notice needs both an accepted set and a port that differs from the filled 47801. The
  // refused row changes the port too, but ends with the error box alone.
  const Case cases[] = {
      {"same ports", "47801", "Success", nullptr, {}},
      {"changed", "47900", "Success", nullptr, {"Restart Zelvane "}},
      {"refused, old ports back", "47900", "Failure", "47801", {"Error"}},
  };
  for (const Case& c : cases) {
    // The fixture lives for the whole test, so boxes and requests of one case would otherwise be
    // counted in the next.
    prompter_.boxes.clear();
    sent_.clear();
    PortsWindow window(services_);
    window.Fill(Host(u"47801", u"47802"));
    window.OnChange();
    window.controls().tcp->setText(QString::fromUtf8(c.tcp));
    agent_.Queue("ApplyHostSettings", StatusReply(c.status));
    if (c.reloaded != nullptr) agent_.Always("GetCurrenthostsettings", HostReply(c.reloaded, "47802"));
    window.OnSet();
    EXPECT_EQ(Captions(), c.captions) << c.name;
    const std::u16string request = LastSent("ApplyHostSettings");
    EXPECT_EQ(ElementOf(request, "TCPPort"), c.tcp) << c.name;
    // The window has no inputs for these settings. They must return as they were filled, because
    // the request carries the whole set of host settings and not just the ports.
    EXPECT_EQ(ElementOf(request, "MonitoringIP"), "203.0.113.5") << c.name;
    EXPECT_EQ(ElementOf(request, "RemoteManager1"), "manager.example") << c.name;
    EXPECT_EQ(ElementOf(request, "MonitoringTCPPort"), "9000") << c.name;
    EXPECT_FALSE(window.controls().tcp->isEnabled()) << c.name;
    // Removes the standing answer so that it cannot serve a later case; it has no effect when the
    // case set none.
    agent_.Forget("GetCurrenthostsettings");
  }
}

TEST_F(WindowTest, ports_failed_apply_runs_the_handler_without_restart_notice) {
  PortsWindow window(services_);
  window.Fill(Host(u"47801", u"47802"));
  window.OnChange();
  window.controls().tcp->setText(QStringLiteral("48000"));
  // No outcome means that the exchange itself fails, as opposed to a reply with the status
  // "Failure". The port did change, from 47801 to 48000, but without an answer there is nothing to
  // restart for.
  agent_.Queue("ApplyHostSettings", std::nullopt);
  window.OnSet();
  EXPECT_EQ(lost_, 1);
  EXPECT_TRUE(prompter_.boxes.empty());
}

// ---------------------------------------------------------------------------
// System Security

TEST(DeviceRules, yes_no_and_na_entries) {
  struct Case {
    const char* entry;
    bool checked, statusShown, statusEnabled, editable;
    std::u16string_view status;
  };
  // A checked box means that the device is disabled. "NA" and an empty entry both lock the box,
  // but "NA" explains itself with a greyed text while an empty entry shows none.
  const Case cases[] = {
      {"YES", true, true, true, true, u"(Disabled)"},
      {"yes", true, true, true, true, u"(Disabled)"},
      {"NO", false, false, false, true, u""},
      {"NA", false, true, false, false, u"(Not Applicable)"},
      {"", false, false, false, false, u""},
  };
  for (const Case& c : cases) {
    const DeviceBoxLook look = DecideDeviceBox(platform::Utf8ToUtf16(c.entry));
    EXPECT_EQ(look.checked, c.checked) << c.entry;
    EXPECT_EQ(look.statusShown, c.statusShown) << c.entry;
    EXPECT_EQ(look.statusEnabled, c.statusEnabled) << c.entry;
    EXPECT_EQ(look.editable, c.editable) << c.entry;
    EXPECT_EQ(look.status, c.status) << c.entry;
  }
  // "NA" survives a set whatever the state of the box, so a device that does not apply is never
  // turned into a yes or no.
  EXPECT_EQ(EntryAfterSet(u"NA", true), u"NA");
  EXPECT_EQ(EntryAfterSet(u"NO", true), u"YES");
  EXPECT_EQ(EntryAfterSet(u"YES", false), u"NO");
}

// Mixes the three kinds of entry. The BIOS entries are filled with something other than "NO" so
// that a set which sends "NO" for them can be told from one that returns them as loaded.
DeviceSettingsTable Devices() {
  DeviceSettingsTable t;
  t.UsbStorage = u"YES";
  t.CDDVDRom = u"NO";
  t.WebCam = u"NA";
  t.BlueTooth = u"NO";
  t.WIFI = u"NO";
  t.RegistryEdit = u"NO";
  t.FireWall = u"YES";
  t.BiosSettingsPassword = u"YES";
  t.BiosPassWord = u"secret";
  t.WLAN = u"NO";
  return t;
}

// Positions in the window's boxes and statuses, which follow the order of the device fields filled
// above; position 1 is the CD/DVD drive.
constexpr std::size_t kUsb = 0, kWebCam = 2, kBlueTooth = 3;

TEST_F(WindowTest, security_na_box_stays_unusable_and_set_sends_the_boxes_with_bios_entries_no) {
  SecurityWindow window(services_);
  const auto& c = window.controls();
  window.Fill(Devices());
  EXPECT_TRUE(c.boxes[kUsb]->isChecked());
  EXPECT_EQ(c.statuses[kUsb]->text(), QStringLiteral("(Disabled)"));
  EXPECT_TRUE(c.statuses[kUsb]->isVisibleTo(&window));
  EXPECT_FALSE(c.boxes[kWebCam]->isChecked());
  EXPECT_EQ(c.statuses[kWebCam]->text(), QStringLiteral("(Not Applicable)"));
  EXPECT_FALSE(c.statuses[kWebCam]->isEnabled());
  EXPECT_FALSE(c.statuses[kBlueTooth]->isVisibleTo(&window));

  window.OnEdit();
  EXPECT_TRUE(c.boxes[kUsb]->isEnabled());
  EXPECT_FALSE(c.boxes[kWebCam]->isEnabled());
  // USB storage goes from YES to NO and Bluetooth from NO to YES, so the request below covers a
  // change in each direction, next to the untouched firewall entry.
  c.boxes[kUsb]->click();
  c.boxes[kBlueTooth]->click();
  agent_.Queue("ApplyDeviceSettings", StatusReply("Success"));
  window.OnSet();
  const std::u16string request = LastSent("ApplyDeviceSettings");
  EXPECT_EQ(ElementOf(request, "UsbStorage"), "NO");
  EXPECT_EQ(ElementOf(request, "BlueTooth"), "YES");
  EXPECT_EQ(ElementOf(request, "WebCam"), "NA");
  EXPECT_EQ(ElementOf(request, "FireWall"), "YES");
  // Filled as "YES" and "secret", yet both go out as "NO": the loaded BIOS password is not sent
  // back to the agent.
  EXPECT_EQ(ElementOf(request, "BiosSettingsPassword"), "NO");
  EXPECT_EQ(ElementOf(request, "BiosPassWord"), "NO");
  EXPECT_EQ(backToMain_, 1);
  EXPECT_TRUE(window.refetch);  // the next opening asks the agent
  // Read-only with the values as sent.
  EXPECT_FALSE(c.boxes[kUsb]->isChecked());
  EXPECT_TRUE(c.boxes[kBlueTooth]->isChecked());
  EXPECT_TRUE(c.edit->isVisibleTo(&window));
  EXPECT_TRUE(prompter_.boxes.empty());
}

TEST_F(WindowTest, security_cancel_restores_the_boxes_and_a_refused_set_reloads) {
  SecurityWindow window(services_);
  const auto& c = window.controls();
  window.Fill(Devices());
  window.OnEdit();
  c.boxes[kBlueTooth]->click();
  // Cancel returns to the values last filled and closes the inputs, without a request to the
  // agent.
  window.OnCancel();
  EXPECT_FALSE(c.boxes[kBlueTooth]->isChecked());
  EXPECT_FALSE(c.boxes[kBlueTooth]->isEnabled());

  window.OnEdit();
  c.boxes[kBlueTooth]->click();
  agent_.Queue("ApplyDeviceSettings", StatusReply("Failure"));
  agent_.Always("GetCurrentDeviceSettings",
                DetailsReply("<UsbStorage>NO</UsbStorage><CDDVDRom>NO</CDDVDRom><WebCam>NO</WebCam>"
                             "<BlueTooth>NO</BlueTooth><WIFI>NO</WIFI><RegistryEdit>NO</RegistryEdit>"
                             "<FireWall>NO</FireWall><BiosSettingsPassword>NO</BiosSettingsPassword>"
                             "<BiosPassWord>NO</BiosPassWord><WLAN>NO</WLAN>"));
  window.OnSet();
  EXPECT_EQ(Captions(), (std::vector<std::string>{"Error"}));
  EXPECT_EQ(prompter_.boxes[0].text, u"Unable to Set");
  // This window reloads once after a refusal, where the snooze and proxy windows fetch twice.
  EXPECT_EQ(agent_.Count("GetCurrentDeviceSettings"), 1);
  EXPECT_FALSE(c.boxes[kBlueTooth]->isChecked());  // what the agent holds
  // USB storage was filled as YES and not touched, so a clear box proves that the agent's reply
  // was loaded. Bluetooth alone would not, since undoing the click gives the same result.
  EXPECT_FALSE(c.boxes[kUsb]->isChecked());
  EXPECT_TRUE(window.isEnabled());
  // Unlike an accepted set, a refused one leaves the user in this window.
  EXPECT_EQ(backToMain_, 0);
}

}  // namespace
}  // namespace zlv::console
