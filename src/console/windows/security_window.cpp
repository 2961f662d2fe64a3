/*
 * Shows which desktop devices and features are switched off and lets the user change that. Fetch
 * parses the agent's reply into table_, and FillDeviceChecks derives the boxes and their status
 * texts from it. Ticks made while editing live only in the check boxes until OnSet writes them
 * into table_ and sends the record. The window is either at rest, with Edit and OK, or being
 * edited, with Set and Cancel. OnSet raises refetch before it sends, so that Open asks the agent
 * again.
 */
#include "console/windows/security_window.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>

#include "console/client/request_builders.h"
#include "console/windows/console_font.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr std::u16string_view kSecurityHelpTopic = u"Device Control.htm";

// The place in kBoxes must match the place in DeviceEntries, while y alone decides where a box
// appears. Wake On LAN is last in the array, yet its y of 275 puts it between WIFI at 248 and
// Registry Edit at 330.
struct DeviceBoxPlace {
  std::u16string_view text;
  int y;
};
// In the boxes' order (the record's), with their places.
constexpr DeviceBoxPlace kBoxes[kDeviceBoxCount] = {
    {u"Disable USB Storage", 140}, {u"Disable CD/DVD Rom", 167},    {u"Disable Web Cam", 194},
    {u"Disable Blue Tooth", 221},  {u"Disable WIFI", 248},          {u"Disable Registry Edit", 330},
    {u"Disable Fire Wall", 355},   {u"Disable Wake On LAN", 275},
};

}  // namespace

// The pointers lead into the caller's table: writing through them changes the record, and they are
// good only as long as it lives.
std::array<std::u16string*, kDeviceBoxCount> DeviceEntries(DeviceSettingsTable& t) {
  return {&t.UsbStorage, &t.CDDVDRom, &t.WebCam, &t.BlueTooth, &t.WIFI, &t.RegistryEdit, &t.FireWall, &t.WLAN};
}

// Case is ignored. Text other than YES, NO or NA, the empty entry included, gives a cleared box
// without a status that Edit leaves locked.
DeviceBoxLook DecideDeviceBox(std::u16string_view entry) {
  if (platform::EqualsNoCase(entry, u"YES"))
    return {.checked = true, .statusShown = true, .statusEnabled = true, .status = u"(Disabled)", .editable = true};
  if (platform::EqualsNoCase(entry, u"NA"))
    return {.statusShown = true, .statusEnabled = false, .status = u"(Not Applicable)"};
  if (platform::EqualsNoCase(entry, u"NO")) return {.editable = true};
  return {};
}

// An NA entry comes back exactly as it was spelled, whatever the box says, so a missing device is
// never turned into a setting.
std::u16string EntryAfterSet(std::u16string_view entry, bool checked) {
  if (platform::EqualsNoCase(entry, u"NA")) return std::u16string(entry);
  return checked ? u"YES" : u"NO";
}

SecurityWindow::SecurityWindow(SettingsServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  Place(new QGroupBox(QStringLiteral("Host Name :"), this), 105, 15, 273, 50);
  c_.host = Place(new QLineEdit(this), 145, 38, 210, 25);
  c_.host->setReadOnly(true);
  Place(new QGroupBox(QStringLiteral("Desktop Security :"), this), 15, 85, 363, 312);
  Place(new QGroupBox(QStringLiteral("Edit Controls :"), this), 25, 310, 343, 75);
  for (std::size_t i = 0; i < kDeviceBoxCount; ++i) {
    c_.boxes[i] = LeftTextBox(this, kBoxes[i].text, 45, kBoxes[i].y, 155, 23);
    // Boxes start locked; only OnEdit unlocks them, and only where the entry allows it.
    c_.boxes[i]->setEnabled(false);
    // The status field is 18 high beside a box of 23, so it starts 4 lower: the box at 140 has its
    // status at 144.
    c_.statuses[i] = Place(new QLineEdit(this), 210, kBoxes[i].y + 4, 100, 18);
    c_.statuses[i]->setReadOnly(true);
    c_.statuses[i]->setFrame(false);
    c_.statuses[i]->setFocusPolicy(Qt::NoFocus);
    c_.statuses[i]->setAutoFillBackground(false);
    c_.statuses[i]->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    c_.statuses[i]->hide();
  }
  c_.edit = Place(new QPushButton(QStringLiteral("Edit"), this), 160, 407, 100, 23);
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 280, 407, 100, 23);
  // Set lies exactly over Edit, and Cancel over OK, so only one pair may be visible at a time.
  // Code that shows one pair has to hide the other.
  c_.set = Place(new QPushButton(QStringLiteral("Set"), this), 160, 407, 100, 23);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 280, 407, 100, 23);
  c_.set->hide();
  c_.cancel->hide();
  connect(c_.edit, &QPushButton::clicked, this, [this] { OnEdit(); });
  connect(c_.set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnOk(); });
}

// Locks the boxes but leaves their ticks, which OnSet still has to read afterwards.
void SecurityWindow::DisableBoxes() {
  for (QCheckBox* box : c_.boxes) box->setEnabled(false);
}

void SecurityWindow::Fill(const DeviceSettingsTable& table) {
  table_ = table;
  FillDeviceChecks();
}

// Rebuilds the whole resting state from table_. Unsaved ticks are lost and the boxes are locked,
// so a refill during editing also ends the editing.
void SecurityWindow::FillDeviceChecks() {
  const auto entries = DeviceEntries(table_);
  for (std::size_t i = 0; i < kDeviceBoxCount; ++i) {
    const DeviceBoxLook look = DecideDeviceBox(*entries[i]);
    c_.boxes[i]->setEnabled(false);
    c_.boxes[i]->setChecked(look.checked);
    c_.statuses[i]->setText(ToQ(look.status));
    c_.statuses[i]->setEnabled(look.statusEnabled);
    c_.statuses[i]->setVisible(look.statusShown);
  }
  c_.ok->show();
  c_.edit->show();
  c_.set->hide();
  c_.cancel->hide();
}

// True means that the exchange succeeded. A reply that can't be parsed also gives true and leaves
// table_ and the controls as they were.
bool SecurityWindow::Fetch() {
  std::u16string request;
  BuildOperationRequest(request, u"GetCurrentDeviceSettings");
  const ExchangeResult result = services_.send(channels::SendGetCurrentDeviceSettings, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (auto parsed = ParseDeviceSettings(result.reply)) Fill(*parsed);
  return true;
}

void SecurityWindow::Open() {
  if (refetch) {
    refetch = false;
    // After a failed exchange the window isn't shown; connectionLost has already run inside Fetch.
    if (!Fetch()) return;
  }
  // OnOk leaves the top-level window disabled when it hides it, so it must be enabled here before
  // it is shown.
  window()->setEnabled(true);
  window()->show();
  window()->activateWindow();
}

void SecurityWindow::OnEdit() {
  const auto entries = DeviceEntries(table_);
  // Asks the stored entry, not the box: YES and NO unlock it, NA and unknown text keep it locked.
  for (std::size_t i = 0; i < kDeviceBoxCount; ++i) c_.boxes[i]->setEnabled(DecideDeviceBox(*entries[i]).editable);
  c_.ok->hide();
  c_.edit->hide();
  c_.set->show();
  c_.cancel->show();
}

// Hides before calling backToMain, which expects the window to be gone when it activates the main
// window.
void SecurityWindow::Leave() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
}

void SecurityWindow::OnSet() {
  // Raised before the send so that it holds on every early return; only a successful fetch after a
  // refusal lowers it here.
  refetch = true;
  DisableBoxes();
  for (QLineEdit* status : c_.statuses) status->hide();
  // The send blocks the thread, so the whole top-level window is disabled first. Each path below
  // has to enable it again.
  window()->setEnabled(false);
  // These point into table_, so the loop changes the record that is sent. An entry of NO with a
  // ticked box becomes YES; NA stays.
  const auto entries = DeviceEntries(table_);
  for (std::size_t i = 0; i < kDeviceBoxCount; ++i)
    *entries[i] = EntryAfterSet(*entries[i], c_.boxes[i]->isChecked());
  // Both password entries go out as NO with every Set, whatever the last fetched record held.
  table_.BiosSettingsPassword = u"NO";
  table_.BiosPassWord = u"NO";
  std::u16string request;
  BuildDeviceSettingsRequest(request, table_);
  const ExchangeResult result = services_.send(channels::SendApplyDeviceSettings, request);
  if (!result.ok()) {
    window()->setEnabled(true);
    if (services_.connectionLost) services_.connectionLost();
    return;
  }
  // The agent may refuse: the user is told, and the window shows what the
  // agent holds instead of what was sent.
  const auto response = ParseResponse(result.reply);
  // A reply that can't be parsed counts as a refusal, just like any status other than Success.
  if (!response || !platform::EqualsNoCase(response->status(), u"Success")) {
    // Enabled before the warning, which has this window as its owner.
    window()->setEnabled(true);
    Warn(services_, window(), kUnableToSetText, kErrorCaption);
    // Fetch replaces the entries written above with the agent's own. If it fails, refetch stays
    // raised for the next opening.
    if (Fetch()) refetch = false;
    return;
  }
  Leave();
  window()->setEnabled(true);
  // Brings back Edit and OK and the statuses hidden above, now drawn from the record just
  // accepted, so the next opening starts at rest.
  FillDeviceChecks();
}

// No request is needed: edits never reached table_, so refilling from it undoes them.
void SecurityWindow::OnCancel() {
  DisableBoxes();
  FillDeviceChecks();
}

void SecurityWindow::OnOk() {
  window()->setEnabled(false);
  Leave();
}

// Acts as Cancel followed by OK, so closing during editing drops the ticks.
void SecurityWindow::OnCloseBox() {
  DisableBoxes();
  FillDeviceChecks();
  OnOk();
}

void SecurityWindow::OnCommand(int command) {
  if (command == kSecurityRefreshCommand) {
    DisableBoxes();
    Fetch();
  }
  if (command == kSecurityHelpCommand && services_.help) services_.help(kSecurityHelpTopic);
}

void SecurityWindow::paintEvent(QPaintEvent*) {
  if (hostName) {
    const QString host = ToQ(hostName());
    // Set only when it differs, because changing the text asks for another repaint, and this runs
    // in each paint.
    if (c_.host->text() != host) c_.host->setText(host);
  }
  QPainter painter(this);
  PaintPicture(painter, 7604, QRect(11, 10, 82, 72));
  painter.setFont(ArialFont(15, 600));
  PaintTexts(painter, {{u"Select the feature that you want to 'disable'", 50, 110, QColor(33, 133, 33)}});
}

}  // namespace zlv::console
