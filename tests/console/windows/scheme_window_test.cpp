// The Power Scheme Settings window: how a scheme's values fill its three
// pages (the dependent lists above all), its read-only and editable states,
// the 21 values it hands to the agent, and its create, apply and delete
// commands with their failures.

#include <filesystem>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "console/client/name_choice.h"
#include "scheme_fixture.h"

namespace zlv::console {
namespace {

using namespace scheme_ids;
using testing::Entries;
using testing::Scheme;
using testing::SchemeFixture;
using testing::Text;

// ---------------------------------------------------------------------------
// Filling

struct FillCase {
  const char* name;
  SchemeSettingsTable scheme;
  // The first flag is standby and the second hibernate: with {false, true} the standby list
  // becomes "Disabled" while the hibernate list keeps its times.
  PowerAvailability availability;
  // Called with the window's controls straight after Fill, so a case checks only what its scheme
  // put there. The lambdas capture nothing and take everything from that argument.
  std::function<void(const SchemeWindow::Controls&)> check;
};

// One window serves every case, so Fill must also undo what the case before left behind. The
// one-hour log-off case cuts the standby list, and the case after it expects all 22 entries back.
TEST(SchemeWindowFill, dependent_lists_and_values_follow_the_scheme) {
  SchemeFixture f;
  const auto& c = f.window.c;
  // The numbers in each Scheme() are slots in the agent's order, as in kSchemeChildren: 3 lock, 4
  // and 5 brightness, 6 dim, 7 monitor off, 8 standby, 9 hibernate, 11 log off, 12 shutdown. Slots
  // left out keep the defaults of Scheme().
  const FillCase cases[] = {
      {"dim 10 leaves monitor off from 15 minutes on, the monitor choice kept",
       Scheme({{6, u"10"}, {7, u"20"}}), {true, true},
       [](const auto& c) {
         // A dependent list is cut at the index of the earlier choice. 10 minutes is entry 3 of
         // the dim list, so the first three monitor-off entries go, 16 - 3 = 13 remain, and the
         // list now begins with its own entry 3, 15 minutes.
         EXPECT_EQ(Entries(c.monitorOff).front(), u"After 15 Mins");
         EXPECT_EQ(Entries(c.monitorOff).size(), 13u);
         EXPECT_EQ(Text(c.monitorOff), u"After 20 Mins");
         EXPECT_EQ(Text(c.dim), u"After 10 Mins");
       }},
      {"monitor off never leaves never alone for lock", Scheme({{3, u"5"}, {7, u"0"}}), {true, true},
       [](const auto& c) { EXPECT_EQ(Entries(c.lock), std::vector<std::u16string>{u"Never"}); }},
      {"log off one hour: standby and shutdown from 2 hours, hibernate from 3",
       Scheme({{11, u"60"}, {8, u"180"}, {9, u"240"}, {12, u"300"}}), {true, true},
       [](const auto& c) {
         EXPECT_EQ(Entries(c.standby).front(), u"After 2 Hrs");
         EXPECT_EQ(Entries(c.shutdown).front(), u"After 2 Hrs");
         // Standby is 3 hours here, yet 3 hours is still offered for hibernate: when there is a
         // log-off time, Fill cuts this list at the log-off index (60 minutes is entry 8) and not
         // at the standby choice.
         EXPECT_EQ(Entries(c.hibernate).front(), u"After 3 Hrs");
         EXPECT_EQ(Text(c.standby), u"After 3 Hrs");
         EXPECT_EQ(Text(c.hibernate), u"After 4 Hrs");
         EXPECT_EQ(Text(c.shutdown), u"After 5 Hrs");
       }},
      {"log off never: hibernate from the standby time on", Scheme({{8, u"60"}, {9, u"180"}}), {true, true},
       [](const auto& c) {
         // Without a log-off time nothing cuts the standby list, and the hibernate list follows
         // the standby choice instead: 60 minutes there makes it begin at 2 hours.
         EXPECT_EQ(Entries(c.standby).size(), 22u);
         EXPECT_EQ(Entries(c.hibernate).front(), u"After 2 Hrs");
         EXPECT_EQ(Text(c.hibernate), u"After 3 Hrs");
       }},
      {"a time not on its list shows never", Scheme({{6, u"7"}, {10, u"abc"}}), {true, true},
       [](const auto& c) {
         // A number missing from the list (7) and a text that is no number (abc) both fall back to
         // the last entry, so a damaged value turns the timer off instead of picking a
         // neighbouring time.
         EXPECT_EQ(Text(c.dim), u"Never");
         EXPECT_EQ(Text(c.hardDisk), u"Never");
       }},
      {"no standby on the machine", Scheme({{8, u"30"}, {11, u"60"}}), {false, true},
       [](const auto& c) {
         EXPECT_EQ(Entries(c.standby), std::vector<std::u16string>{u"Disabled"});
         // The stored 30 minutes of standby are ignored, and hibernate is still cut at the log-off
         // index as if standby were there.
         EXPECT_EQ(Entries(c.hibernate).front(), u"After 3 Hrs");
       }},
      {"neither standby nor hibernate", Scheme({{11, u"60"}}), {false, false},
       [](const auto& c) {
         EXPECT_EQ(Entries(c.standby), std::vector<std::u16string>{u"Disabled"});
         EXPECT_EQ(Entries(c.hibernate), std::vector<std::u16string>{u"Disabled"});
         EXPECT_EQ(Entries(c.shutdown).front(), u"After 2 Hrs");
       }},
      {"brightness by its value, an unknown value at the left", Scheme({{4, u"105"}, {5, u"100"}}), {true, true},
       [](const auto& c) {
         // The bar works in positions, not in brightness values: 105 is position 7, while 100 is
         // not one of its levels and falls to position 0.
         EXPECT_EQ(c.workingBrightness->value(), 7);
         EXPECT_EQ(c.idleBrightness->value(), 0);
       }},
      {"boxes from yes in any case, speed and threshold",
       Scheme({{1, u"Minimum"}, {2, u"YES"}, {14, u"no"}, {19, u"Yes"}, {18, u"35"}, {13, u"yes"}}), {true, true},
       [](const auto& c) {
         EXPECT_EQ(Text(c.processorSpeed), u"Minimum");
         EXPECT_TRUE(c.disableScreenSaver->isChecked());
         EXPECT_FALSE(c.downloads->isChecked());
         EXPECT_TRUE(c.cpuAbove->isChecked());
         EXPECT_EQ(Text(c.threshold), u"35");
         EXPECT_TRUE(c.shutdownRadio->isChecked());
         // This window is never opened, so isVisible() would be false for every control.
         // isVisibleTo() asks whether the control would show if its parent did, which is what the
         // shutdown flag in slot 13 decides.
         EXPECT_FALSE(c.standbyGroup->isVisibleTo(c.standbyGroup->parentWidget()));
         EXPECT_TRUE(c.shutdown->isVisibleTo(c.shutdown->parentWidget()));
       }},
      {"an empty threshold gives 10, an unknown speed Maximum", Scheme({{1, u"fast"}, {18, u""}}), {true, true},
       [](const auto& c) {
         EXPECT_EQ(Text(c.threshold), u"10");
         EXPECT_EQ(Text(c.processorSpeed), u"Maximum");
       }},
  };
  for (const FillCase& fill : cases) {
    SCOPED_TRACE(fill.name);
    f.window.Fill(fill.scheme, fill.availability);
    fill.check(c);
  }
}

TEST(SchemeWindowFill, the_policy_is_picked_by_its_exact_name) {
  SchemeFixture f;
  const auto& c = f.window.c;
  // "OfficeLate" stands first on purpose: a search by prefix would stop there before it reached
  // "Office".
  f.window.FillPolicyCombo(NameTable{{u"OfficeLate", u"Office"}});
  // Edit and Delete of a policy are enabled only while editing, so the editable state has to come
  // before the two fills, which then must adjust both buttons themselves.
  f.window.SetSchemeWindowEditable();
  // A prefix match would show "OfficeLate" and store it on the next Save.
  f.window.Fill(Scheme({{16, u"office"}}));
  EXPECT_EQ(Text(c.policyList), u"Office");
  EXPECT_TRUE(c.policyEdit->isEnabled());
  // A policy the agent no longer lists shows "(None)", not the first policy it begins.
  f.window.Fill(Scheme({{16, u"Off"}}));
  EXPECT_EQ(Text(c.policyList), u"(None)");
  EXPECT_FALSE(c.policyEdit->isEnabled());
  EXPECT_FALSE(c.policyDelete->isEnabled());
}

// The window cuts one list at the index chosen in another, so the lists must stay aligned entry by
// entry. Adding, removing or moving a time in one of them needs the same step in the lists that
// depend on it.
TEST(SchemeTimeLists, each_list_in_its_order_and_the_dependent_lists_always_later) {
  const struct {
    TimeList list;
    std::size_t count;
    const char16_t* first;
    const char16_t* beforeNever;
  } lists[] = {{TimeList::kDim, 16, u"After 2 Mins", u"After 6 Hrs"},
               {TimeList::kMonitorOff, 16, u"After 3 Mins", u"After 7 Hrs"},
               {TimeList::kLock, 10, u"After 1 Min", u"After 30 Mins"},
               {TimeList::kHardDisk, 14, u"After 3 Mins", u"After 5 Hrs"},
               {TimeList::kLogOff, 22, u"After 3 Mins", u"After 13 Hrs"},
               {TimeList::kStandby, 22, u"After 5 Mins", u"After 14 Hrs"},
               {TimeList::kHibernate, 22, u"After 10 Mins", u"After 15 Hrs"}};
  for (const auto& l : lists) {
    const auto& entries = TimeEntries(l.list);
    ASSERT_EQ(entries.size(), l.count) << platform::Utf16ToUtf8(l.first);
    EXPECT_EQ(entries.front(), l.first);
    // "Never" closes each list, so the longest time is the entry before it.
    EXPECT_EQ(entries[l.count - 2], l.beforeNever);
    EXPECT_EQ(entries.back(), u"Never");
  }
  // Entries mix minutes and hours, so they are compared as numbers of minutes and not as text.
  const auto minutes = [](TimeList list, std::size_t i) {
    return std::stoi(platform::Utf16ToUtf8(MinutesOfEntry(TimeEntries(list)[i])));
  };
  // At every index the monitor-off time must be the later one, or a cut list could begin at or
  // before the chosen dim time: at index 3 they are 15 and 10 minutes. The bound i + 1 < 16 leaves
  // out "Never", which is not a time to compare.
  for (std::size_t i = 0; i + 1 < 16; ++i)
    EXPECT_GT(minutes(TimeList::kMonitorOff, i), minutes(TimeList::kDim, i)) << i;
  for (std::size_t i = 0; i + 1 < 22; ++i) {
    EXPECT_GT(minutes(TimeList::kStandby, i), minutes(TimeList::kLogOff, i)) << i;
    EXPECT_GT(minutes(TimeList::kHibernate, i), minutes(TimeList::kLogOff, i)) << i;
  }
  EXPECT_EQ(IndexOfMinutes(TimeList::kLogOff, u"60"), 8);
  EXPECT_EQ(IndexOfMinutes(TimeList::kLock, u"1"), 0);
  // Both "0" and an empty value give index 15, the "Never" of a list of 16.
  EXPECT_EQ(IndexOfMinutes(TimeList::kDim, u"0"), 15);
  EXPECT_EQ(IndexOfMinutes(TimeList::kDim, u""), 15);
}

TEST(NameChoice, exact_name_first_then_prefix) {
  const std::vector<std::u16string> names{u"OfficeLate", u"Office", u"Home"};
  // The search for the whole name runs through all names before any prefix counts, so "OFFICE"
  // gives 1 although "OfficeLate" at 0 also begins with it. "Off" equals no name and takes the
  // first one it begins, index 0.
  EXPECT_EQ(SelectNameIndex(names, u"OFFICE"), 1u);
  EXPECT_EQ(SelectNameIndex(names, u"Off"), 0u);
  EXPECT_EQ(SelectNameIndex(names, u"Ho"), 2u);
  EXPECT_EQ(SelectNameIndex(names, u"Work"), std::nullopt);
  EXPECT_EQ(SelectNameIndex({}, u"Office"), std::nullopt);
}

TEST(SchemeWindowFill, built_in_schemes_cannot_be_deleted_and_baseline_not_edited) {
  SchemeFixture f;
  const auto& c = f.window.c;
  // The two rights are separate: Baseline has neither, the other three built-in schemes can be
  // edited but not deleted, and a user's scheme has both. The odd spellings check that the names
  // are compared without regard to case.
  struct {
    const char16_t* name;
    bool deletable, editable;
  } const cases[] = {{u"BASELINE", false, false}, {u"balanced", false, true}, {u"MaxPowerSaver", false, true},
                     {u"minimum", false, true},   {u"Mine", true, true}};
  for (const auto& scheme : cases) {
    f.window.Fill(Scheme({{0, scheme.name}}));
    EXPECT_EQ(c.deleteScheme->isEnabled(), scheme.deletable) << platform::Utf16ToUtf8(scheme.name);
    EXPECT_EQ(c.editSettings->isEnabled(), scheme.editable) << platform::Utf16ToUtf8(scheme.name);
  }
}

// ---------------------------------------------------------------------------
// States

TEST(SchemeWindowStates, read_only_and_editable_switch_every_control) {
  SchemeFixture f;
  auto& c = f.window.c;
  // The values are chosen so that no control is held back by a rule of its own: "Mine" may be
  // edited and deleted, and "Office" allows policy Edit and Delete. Only the threshold stays
  // disabled, through the "no" in slot 19.
  f.window.Fill(Scheme({{0, u"Mine"}, {16, u"Office"}, {19, u"no"}}));
  const std::vector<std::pair<const char*, QWidget*>> values = {
      {"working brightness", c.workingBrightness}, {"idle brightness", c.idleBrightness}, {"dim", c.dim},
      {"monitor off", c.monitorOff}, {"lock", c.lock}, {"hard disk", c.hardDisk}, {"log off", c.logOff},
      {"standby", c.standby}, {"hibernate", c.hibernate}, {"processor speed", c.processorSpeed},
      {"standby radio", c.standbyRadio}, {"shutdown radio", c.shutdownRadio}, {"screen saver", c.disableScreenSaver},
      {"script", c.runScript}, {"downloads", c.downloads}, {"printer", c.printer}, {"cpu box", c.cpuAbove},
      {"password", c.passwordProtect}, {"policy list", c.policyList}, {"policy new", c.policyNew},
      {"policy edit", c.policyEdit}, {"policy delete", c.policyDelete}};

  f.window.SetSchemeWindowEditable();
  for (const auto& [name, widget] : values) EXPECT_TRUE(widget->isEnabled()) << "editable: " << name;
  EXPECT_FALSE(c.threshold->isEnabled()) << "follows its unchecked box";
  // Visible and enabled are checked apart because the window hides some buttons without disabling
  // them: while editing, "edit settings" is hidden yet enabled, and the scheme list is shown yet
  // disabled.
  struct Look {
    const char* name;
    QWidget* widget;
    bool visible, enabled;
  };
  const Look editable[] = {{"scheme list", c.schemeList, true, false}, {"cancel", c.cancel, true, true},
                           {"edit settings", c.editSettings, false, true}, {"ok", c.ok, true, false},
                           {"delete scheme", c.deleteScheme, false, true}, {"apply", c.apply, false, true}};
  for (const Look& look : editable) {
    EXPECT_EQ(look.widget->isVisibleTo(f.window.window()), look.visible) << "editable: " << look.name;
    EXPECT_EQ(look.widget->isEnabled(), look.enabled) << "editable: " << look.name;
  }
  EXPECT_FALSE(c.newSchemeItem->isEnabled());
  EXPECT_FALSE(c.refreshItem->isEnabled());
  // click() acts as the user does: it emits clicked and does nothing on a disabled box, so this
  // also relies on the editable state set above.
  c.cpuAbove->click();
  EXPECT_TRUE(c.threshold->isEnabled());

  f.window.SetSchemeWindowReadOnly();
  for (const auto& [name, widget] : values) EXPECT_FALSE(widget->isEnabled()) << "read-only: " << name;
  // The box is still checked from the click, but the read-only state outranks it.
  EXPECT_FALSE(c.threshold->isEnabled());
  const Look readOnly[] = {{"scheme list", c.schemeList, true, true}, {"cancel", c.cancel, false, true},
                           {"save and apply", c.saveAndApply, false, true}, {"save", c.save, false, true},
                           {"edit settings", c.editSettings, true, true}, {"ok", c.ok, true, true},
                           {"delete scheme", c.deleteScheme, true, true}, {"new name", c.newNameGroup, false, true}};
  for (const Look& look : readOnly) {
    EXPECT_EQ(look.widget->isVisibleTo(f.window.window()), look.visible) << "read-only: " << look.name;
    EXPECT_EQ(look.widget->isEnabled(), look.enabled) << "read-only: " << look.name;
  }
  EXPECT_TRUE(c.newSchemeItem->isEnabled());
  EXPECT_TRUE(c.refreshItem->isEnabled());
}

TEST(SchemeWindowStates, a_policy_of_none_keeps_edit_and_delete_disabled_while_editing) {
  SchemeFixture f;
  f.window.Fill(Scheme({{16, u"(None)"}}));
  // Here the editable state comes after the fill, so it must look at the policy already shown and
  // not simply enable all the controls.
  f.window.SetSchemeWindowEditable();
  EXPECT_TRUE(f.window.c.policyNew->isEnabled());
  EXPECT_FALSE(f.window.c.policyEdit->isEnabled());
  EXPECT_FALSE(f.window.c.policyDelete->isEnabled());
}

TEST(SchemeWindowStates, save_of_a_new_scheme_waits_for_a_page_switch) {
  SchemeFixture f;
  auto& c = f.window.c;
  f.window.FrameCommand(kNewScheme);
  EXPECT_TRUE(c.save->isVisibleTo(f.window.window()));
  EXPECT_FALSE(c.save->isEnabled());
  EXPECT_TRUE(c.newNameGroup->isVisibleTo(f.window.window()));
  EXPECT_FALSE(c.schemeGroup->isVisibleTo(f.window.window()));
  // The window must start on page 0. Qt reports a page change only when the index differs, so a
  // test that needs Save enabled has to switch to another page, as the create tests below do
  // before they send kSave.
  EXPECT_EQ(c.tabs->currentIndex(), 0);
  c.tabs->setCurrentIndex(2);
  EXPECT_TRUE(c.save->isEnabled());
  // The pending state ends with the page switch itself; no Save has been sent yet.
  EXPECT_FALSE(f.window.newSchemePending());
}

// ---------------------------------------------------------------------------
// Dependent lists while editing

TEST(SchemeWindowEditing, changing_dim_log_off_and_standby_rebuilds_the_lists_after_them) {
  SchemeFixture f;
  auto& c = f.window.c;
  f.window.Fill(Scheme({{7, u"5"}, {3, u"5"}}));
  f.window.SetSchemeWindowEditable();
  // Dim to 10 minutes: monitor off from 15 on; the earlier choice is gone, the first entry taken.
  c.dim->setCurrentIndex(3);
  // The choice is made in code and the list's command is then passed in directly, so what follows
  // is the work of that command.
  f.window.DisplayCommand(kDimList);
  EXPECT_EQ(Entries(c.monitorOff).front(), u"After 15 Mins");
  EXPECT_EQ(Text(c.monitorOff), u"After 15 Mins");
  // Monitor off is still a time, so the lock list stays whole and keeps its choice.
  EXPECT_EQ(Text(c.lock), u"After 5 Mins");
  // Monitor off never: lock never alone; back to a time: the whole lock list.
  c.monitorOff->setCurrentIndex(c.monitorOff->count() - 1);
  f.window.DisplayCommand(kMonitorOffList);
  EXPECT_EQ(Entries(c.lock), std::vector<std::u16string>{u"Never"});
  c.monitorOff->setCurrentIndex(0);
  f.window.DisplayCommand(kMonitorOffList);
  EXPECT_EQ(Entries(c.lock).size(), 10u);

  // Log off one hour with standby: standby and hibernate from its index.
  c.logOff->setCurrentIndex(8);
  f.window.PowerOptionsCommand(kLogOffList);
  EXPECT_EQ(Entries(c.standby).front(), u"After 2 Hrs");
  EXPECT_EQ(Entries(c.hibernate).front(), u"After 3 Hrs");
  // Standby 4 hours: hibernate from the same index of the whole standby list.
  c.standby->setCurrentIndex(c.standby->findText(QStringLiteral("After 4 Hrs")));
  f.window.PowerOptionsCommand(kStandbyList);
  EXPECT_EQ(Entries(c.hibernate).front(), u"After 5 Hrs");
  // Shutdown instead: its list from the log-off index, standby and hibernate hidden.
  c.shutdownRadio->click();
  EXPECT_TRUE(c.shutdown->isVisibleTo(c.shutdown->parentWidget()));
  EXPECT_FALSE(c.standbyGroup->isVisibleTo(c.standbyGroup->parentWidget()));
  EXPECT_EQ(Entries(c.shutdown).front(), u"After 2 Hrs");
}

// ---------------------------------------------------------------------------
// What goes to the agent

const char* const kSchemeChildren[] = {
    "PowerScheme",  "CPUSpeed",     "Screensaver",   "LockScreentime",  "Wbrightvalue",
    "Ibrightvalue", "Dimtime",      "Monitortime",   "StandBytime",     "Hibernatetime",
    "HardDiskTimeOut", "Logofftime", "Shutdowntime", "Shutdownflag",    "DownloadsFlag",
    "PPasswordprotected", "Appsensorname", "RunScriptBeforePowerOff", "IdleCPULoad", "IdleCPULoadFlag",
    "TrackingPrinterFlag"};

TEST(SchemeWindowRequests, save_and_apply_sends_the_21_values_of_the_pages) {
  SchemeFixture f;
  auto& c = f.window.c;
  f.agent.script.Always("ApplyPowerSettings", testing::StatusReply("Success"));
  f.agent.script.Always("GetCurrentpowersettings", testing::DetailsReply("<PowerScheme>Mine</PowerScheme>"));
  std::vector<std::u16string> selected;
  f.shell.fill.selectActiveScheme = [&](std::u16string_view name) { selected.emplace_back(name); };
  // Each time lies on its list after the cuts (monitor off 20 after dim 10, standby 30 and
  // hibernate 120 after log off 15). A time cut away would show as "Never" and go to the agent
  // changed.
  f.window.Fill(Scheme({{0, u"Mine"}, {6, u"10"}, {7, u"20"}, {8, u"30"}, {9, u"120"}, {11, u"15"},
                        {4, u"90"}, {16, u"Office"}, {18, u"40"}, {19, u"yes"}}));
  f.window.FrameCommand(kEditSettings);
  // This is a position, not a level: position 8 is sent as 128.
  c.idleBrightness->setValue(8);
  c.printer->setChecked(true);
  f.window.FrameCommand(kSaveAndApply);

  const auto sent = f.agent.Sent("ApplyPowerSettings");
  ASSERT_EQ(sent.size(), 1u);
  const auto children = testing::DetailChildren(sent[0]);
  // The loops below index 21 children, so a shorter request must stop the test here.
  ASSERT_EQ(children.size(), 21u) << sent[0];
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(children[i].first, kSchemeChildren[i]);
  // The flags go out as "Yes" and "No" whatever their case in the scheme, since they are rebuilt
  // from the check boxes.
  const std::vector<std::string> values = {"Mine", "Adaptive", "No", "0",   "90",     "128", "10",
                                           "20",   "30",       "120", "0",  "15",     "0",   "No",
                                           "Yes",  "No",       "Office", "No", "40",   "Yes", "Yes"};
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(children[i].second, values[i]) << children[i].first;
  // Saved: read-only again, and the saved scheme, now the agent's active
  // one, is fetched for the main window's selector.
  EXPECT_TRUE(c.editSettings->isVisibleTo(f.window.window()));
  EXPECT_TRUE(f.prompter.boxes.empty());
  EXPECT_EQ(f.agent.script.Asked().back(), "GetCurrentpowersettings");
  EXPECT_EQ(selected, std::vector<std::u16string>{u"Mine"});
}

// A stored brightness off the track bar's nine levels shows at Min; "Save and
// Apply"
// without moving that bar sends the stored level, moving it sends the bar's.
TEST(SchemeWindowRequests, an_off_scale_brightness_is_kept_unless_its_bar_is_moved) {
  struct Case {
    const char* name;
    const char16_t* working;
    const char16_t* idle;
    bool moveWorking;
    bool moveIdle;
    std::string sentWorking, sentIdle;
  };
  // 100 and 40 are not levels of the bar, so it stands at Min and one step up gives 15, not a
  // value near the stored one. On the scale, a step goes from 105 to 128 and from 45 to 60.
  const Case cases[] = {
      {"both off the scale, untouched", u"100", u"40", false, false, "100", "40"},
      {"working moved one step up from Min", u"100", u"40", true, false, "15", "40"},
      {"idle moved one step up from Min", u"80", u"20", false, true, "80", "15"},
      {"on the scale, untouched", u"105", u"45", false, false, "105", "45"},
      {"on the scale, moved", u"105", u"45", true, true, "128", "60"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // A new fixture for each case, because the agent keeps every request and exactly one
    // ApplyPowerSettings is expected.
    SchemeFixture f;
    auto& c = f.window.c;
    f.agent.script.Always("ApplyPowerSettings", testing::StatusReply("Success"));
    f.window.Fill(Scheme({{0, u"Mine"}, {4, t.working}, {5, t.idle}}));
    f.window.FrameCommand(kEditSettings);
    // The user's own moves, as a click on the bar or an arrow key makes them.
    if (t.moveWorking) c.workingBrightness->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    if (t.moveIdle) c.idleBrightness->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    f.window.FrameCommand(kSaveAndApply);
    const auto sent = f.agent.Sent("ApplyPowerSettings");
    ASSERT_EQ(sent.size(), 1u);
    const auto children = testing::DetailChildren(sent[0]);
    ASSERT_EQ(children.size(), 21u) << sent[0];
    EXPECT_EQ(children[4].second, t.sentWorking);
    EXPECT_EQ(children[5].second, t.sentIdle);
  }
}

// Every scheme the install ships, shown and saved without a change, goes back
// to the agent with the values its file holds.
TEST(SchemeWindowRequests, an_untouched_save_keeps_every_shipped_scheme) {
  const std::filesystem::path folder = std::filesystem::path(ZLV_FIXTURES_DIR) / "../../dist/conf/schemes";
  int schemes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    pugi::xml_document file;
    ASSERT_TRUE(file.load_file(entry.path().c_str()));
    // The list of the schemes' names lives beside them.
    if (!file.child("Powersettings")) continue;
    SchemeSettingsTable scheme;
    std::vector<std::string> stored;
    for (const pugi::xml_node child : file.child("Powersettings").children()) {
      ASSERT_LT(stored.size(), 21u);
      // stored.size() is the slot being filled, so the slot must be written before the value is
      // appended. The check above keeps a file with too many values from writing past the last
      // slot.
      scheme.slots[stored.size()] = platform::Utf8ToUtf16(child.text().get());
      stored.emplace_back(child.text().get());
    }
    ASSERT_EQ(stored.size(), 21u);
    SchemeFixture f;
    f.agent.script.Always("ApplyPowerSettings", testing::StatusReply("Success"));
    // The fixture's own list lacks MaxPowerSaver and Minimum, so the list is refilled before Fill.
    f.shell.fill.schemeCombos(NameTable{{u"Balanced", u"Baseline", u"MaxPowerSaver", u"Minimum"}});
    f.window.FillPolicyCombo(NameTable{{u"(None)", u"Office"}});
    f.window.Fill(scheme);
    // The command is sent straight to the window and not through its button, so a button disabled
    // for a built-in scheme plays no part here.
    f.window.FrameCommand(kEditSettings);
    f.window.FrameCommand(kSaveAndApply);
    const auto sent = f.agent.Sent("ApplyPowerSettings");
    ASSERT_EQ(sent.size(), 1u);
    const auto children = testing::DetailChildren(sent[0]);
    ASSERT_EQ(children.size(), 21u) << sent[0];
    // Compared without regard to case, because a flag stored as "yes" comes back as "Yes".
    for (std::size_t i = 0; i < 21; ++i)
      EXPECT_TRUE(platform::EqualsNoCase(platform::Utf8ToUtf16(children[i].second), platform::Utf8ToUtf16(stored[i])))
          << children[i].first << ": sent " << children[i].second << ", stored " << stored[i];
    ++schemes;
  }
  // Without this count a folder holding no scheme files would pass with nothing checked.
  EXPECT_EQ(schemes, 4);
}

TEST(SchemeWindowRequests, save_of_a_new_scheme_creates_it_under_the_typed_name) {
  SchemeFixture f;
  auto& c = f.window.c;
  f.agent.script.Always("CreateScheme", testing::StatusReply("Success"));
  f.agent.script.Always("GetPowerSchemes",
                        testing::DetailsReply("<S>Balanced</S><S>Baseline</S><S>Mine</S><S>Night</S>"));
  f.window.FrameCommand(kNewScheme);
  c.tabs->setCurrentIndex(1);
  // setText() does not emit textEdited, so the name arrives without the check made while typing.
  c.newName->setText(QStringLiteral("Night"));
  f.window.FrameCommand(kSave);
  const auto sent = f.agent.Sent("CreateScheme");
  ASSERT_EQ(sent.size(), 1u);
  const auto children = testing::DetailChildren(sent[0]);
  ASSERT_EQ(children.size(), 21u);
  EXPECT_EQ(children[0], (std::pair<std::string, std::string>{"PowerScheme", "Night"}));
  // The defaults of a new scheme.
  EXPECT_EQ(children[4].second, "105");
  EXPECT_EQ(children[14].second, "Yes");
  EXPECT_EQ(children[16].second, "(None)");
  EXPECT_EQ(children[18].second, "10");
  // The scheme data fetched again; the new scheme is in the list.
  EXPECT_GE(f.agent.script.Count("GetPowerSchemes"), 1);
  // The name can only be in the list through the scripted GetPowerSchemes reply, which shows that
  // the list was fetched anew after the create.
  EXPECT_GE(c.schemeList->findText(QStringLiteral("Night")), 0);
  EXPECT_TRUE(c.newName->text().isEmpty());
}

TEST(SchemeWindowRequests, a_refused_create_says_so_and_ends_read_only) {
  SchemeFixture f;
  auto& c = f.window.c;
  f.agent.script.Always("CreateScheme", testing::StatusReply("Failure"));
  f.window.FrameCommand(kNewScheme);
  c.tabs->setCurrentIndex(1);
  c.newName->setText(QStringLiteral("Night"));
  f.window.FrameCommand(kSave);
  ASSERT_EQ(f.prompter.boxes.size(), 1u);
  EXPECT_EQ(f.prompter.boxes[0].text, kCreateFailedText);
  // A refusal by the agent ends the editing, unlike a name the window itself rejects, which leaves
  // the user in the new-scheme state to try again.
  EXPECT_FALSE(c.workingBrightness->isEnabled());
  EXPECT_TRUE(c.schemeGroup->isVisibleTo(f.window.window()));
  EXPECT_FALSE(c.newNameGroup->isVisibleTo(f.window.window()));
  EXPECT_TRUE(c.editSettings->isVisibleTo(f.window.window()));
  EXPECT_EQ(Text(c.schemeList), u"Balanced") << "the active scheme is shown again";
}

struct NameCase {
  const char16_t* name;
  const char* caption;  // nullptr: the name passes
};

TEST(SchemeWindowRequests, new_scheme_names_are_checked_before_anything_is_sent) {
  // Underscores are refused only at the ends, so "night_2" passes. The Windows device names are
  // matched whole and in any case: "com1" is refused, "COM10" is not. "MINE" collides with the
  // "Mine" already in the fixture's list.
  const NameCase cases[] = {
      {u"", "Blank Input "},
      {u"_", "Invalid scheme name "},
      {u"_night", "Invalid scheme name "},
      {u"night_", "Invalid scheme name "},
      {u"MINE", "Scheme name already present "},
      {u"CON", "Invalid scheme name "},
      {u"com1", "Invalid scheme name "},
      {u"Lpt9", "Invalid scheme name "},
      {u"ActiveScheme", "Invalid scheme name "},
      {u"powerschemes", "Invalid scheme name "},
      {u"ASPolicies", "Invalid scheme name "},
      {u"night_2", nullptr},
      {u"COM10", nullptr},
  };
  for (const NameCase& name : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8(name.name));
    SchemeFixture f;
    f.agent.script.Always("CreateScheme", testing::StatusReply("Success"));
    f.window.FrameCommand(kNewScheme);
    f.window.c.tabs->setCurrentIndex(1);
    f.window.c.newName->setText(QString::fromStdU16String(name.name));
    f.window.FrameCommand(kSave);
    if (name.caption == nullptr) {
      EXPECT_TRUE(f.prompter.boxes.empty());
      EXPECT_EQ(f.agent.Sent("CreateScheme").size(), 1u);
      // A name that passes ends here; the checks below are for refusals only.
      continue;
    }
    ASSERT_EQ(f.prompter.Captions(), std::vector<std::string>{name.caption});
    EXPECT_EQ(f.prompter.boxes[0].icon, BoxIcon::kExclamation);
    EXPECT_TRUE(f.agent.Sent("CreateScheme").empty());
    EXPECT_TRUE(f.window.c.newName->text().isEmpty());
    EXPECT_TRUE(f.window.c.save->isVisibleTo(f.window.window())) << "still editing";
  }
}

TEST(SchemeWindowRequests, a_forbidden_character_typed_anywhere_empties_the_name) {
  // The samples put the forbidden character at the start, in the middle and at the end. No Save is
  // sent: the edit alone raises the box, and the whole name is emptied, not just that character.
  for (const char* typed : {"my scheme", "night.", "(None)", "a-b", "x\"y", "back`tick", "semi;"}) {
    SCOPED_TRACE(typed);
    SchemeFixture f;
    f.window.FrameCommand(kNewScheme);
    QLineEdit* field = f.window.c.newName;
    field->setFocus();
    field->setText(QString());
    field->insert(QString::fromUtf8(typed));  // as typed or pasted
    Q_EMIT field->textEdited(field->text());
    ASSERT_EQ(f.prompter.Captions(), std::vector<std::string>{"Invalid Scheme Name "});
    EXPECT_TRUE(field->text().isEmpty());
  }
}

TEST(SchemeWindowRequests, apply_makes_the_picked_scheme_active_or_says_it_could_not) {
  SchemeFixture f;
  auto& c = f.window.c;
  std::vector<std::u16string> selected;
  f.shell.fill.selectActiveScheme = [&](std::u16string_view name) { selected.emplace_back(name); };
  // The values are read by position, not by element name: the second child is called C and still
  // ends up as the processor speed.
  f.agent.script.Always("QueryPowerScheme", testing::DetailsReply("<PowerScheme>Mine</PowerScheme><C>Minimum</C>"));
  c.schemeList->setCurrentIndex(2);
  f.window.FrameCommand(kSchemeList);
  EXPECT_TRUE(c.apply->isVisibleTo(f.window.window()));
  EXPECT_EQ(Text(c.processorSpeed), u"Minimum");

  f.agent.script.Queue("ApplyPowerScheme", testing::StatusReply("Failure"));
  f.window.FrameCommand(kApply);
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Set scheme failed "});
  EXPECT_FALSE(c.apply->isVisibleTo(f.window.window()));
  ASSERT_EQ(selected.size(), 1u);
  // "Balanced" comes from the shell's current scheme, which a refused apply leaves as it was.
  EXPECT_EQ(selected.back(), u"Balanced") << "the main selector goes back";

  f.agent.script.Always("GetCurrentpowersettings", testing::DetailsReply("<PowerScheme>Mine</PowerScheme>"));
  f.agent.script.Queue("ApplyPowerScheme", testing::StatusReply("Success"));
  // The failed apply took the choice and the Apply button away, so the scheme has to be picked
  // again.
  c.schemeList->setCurrentIndex(2);
  f.window.FrameCommand(kSchemeList);
  f.window.FrameCommand(kApply);
  const auto sent = f.agent.Sent("ApplyPowerScheme");
  // The refused request is kept too, so the second attempt is sent[1].
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("<scheme>Mine</scheme>"), std::string::npos);
  EXPECT_EQ(selected.back(), u"Mine");
  EXPECT_EQ(Text(c.schemeList), u"Mine");
}

TEST(SchemeWindowRequests, deleting_the_active_scheme_is_refused_before_any_request) {
  SchemeFixture f;
  f.window.Fill(Scheme({{0, u"Balanced"}}));
  // The active name differs from the shown one only in case, and the two must still count as the
  // same scheme.
  f.shell.tables().current.scheme.slots[0] = u"balanced";
  f.window.FrameCommand(kDeleteScheme);
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Cannot delete current active scheme "});
  EXPECT_TRUE(f.agent.Sent("DeleteScheme").empty());
}

TEST(SchemeWindowRequests, delete_asks_first_and_reports_a_refusal) {
  SchemeFixture f;
  f.window.c.schemeList->setCurrentIndex(2);  // Mine
  f.prompter.answer = kIdNo;
  f.window.FrameCommand(kDeleteScheme);
  EXPECT_TRUE(f.agent.Sent("DeleteScheme").empty());
  f.prompter.answer = kIdYes;
  f.agent.script.Queue("DeleteScheme", testing::StatusReply("Failure"));
  f.window.FrameCommand(kDeleteScheme);
  ASSERT_EQ(f.agent.Sent("DeleteScheme").size(), 1u);
  EXPECT_NE(f.agent.Sent("DeleteScheme")[0].find("<scheme>Mine</scheme>"), std::string::npos);
  // The question appears twice, once answered No and once Yes, and the failure follows only the
  // second.
  EXPECT_EQ(f.prompter.Captions(), (std::vector<std::string>{"Delete Scheme", "Delete Scheme", "Delete failed "}));
}

TEST(SchemeWindowRequests, a_failed_exchange_returns_to_the_main_window) {
  SchemeFixture f;
  // The window is really opened here, so that isVisible() below can show that it was closed.
  f.window.Open();
  f.window.FrameCommand(kEditSettings);
  // An empty result stands for an exchange that brought no reply at all, which is handled apart
  // from a reply with the status "Failure".
  f.agent.script.Queue("ApplyPowerSettings", std::nullopt);
  f.window.FrameCommand(kSaveAndApply);
  EXPECT_FALSE(f.window.window()->isVisible());
  EXPECT_EQ(f.prompter.Captions(), std::vector<std::string>{"Connection Issue"});
  EXPECT_TRUE(f.shell.windows().Main()->isEnabled());
  // The window was left in the middle of an edit, so it must also have gone back to read-only;
  // otherwise the next opening would find this item still disabled.
  EXPECT_TRUE(f.window.c.newSchemeItem->isEnabled());
  EXPECT_TRUE(f.window.c.deleteScheme->isVisibleTo(f.window.window()));
}

}  // namespace
}  // namespace zlv::console
