/*
 * Shows the agent's two ports, lets the user edit them and sends them back. Fill puts a fetched
 * host record into the fields and keeps the record, since OnSet builds its request from it
 * together with the two field texts. SetReadOnly sets the resting state and OnChange the editing
 * state, which OnSet or OnCancel ends. OnChange has to run before OnSet, because it stores the old
 * texts that OnSet compares to decide on the restart message.
 */
#include "console/windows/ports_window.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include "console/client/request_builders.h"
#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr std::u16string_view kPortsHelpTopic = u"access control.htm";
// The lowest port the agent may take: below it lie the system's own.
constexpr long long kLowestPort = 1'024;
constexpr long long kHighestPort = 65'535;
// How much of a field "Change" holds and "Set" reads.
constexpr qsizetype kHeldChars = 7;
constexpr qsizetype kReadChars = 19;

void Digits(QLineEdit* field) {
  field->setAlignment(Qt::AlignCenter);
  field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
}

}  // namespace

// Leaving the loop as soon as the value passes 65535 keeps it from overflowing however long the
// text is: it reaches 655359 at most. "70000" fails at its fifth digit, "80" fails the lower bound
// after the loop, and "01024" passes because a leading zero adds nothing.
std::optional<std::u16string_view> CheckPortText(std::u16string_view text, std::u16string_view blankText) {
  if (text.empty()) return blankText;
  long long value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return kPortRangeText;
    value = value * 10 + (c - u'0');
    if (value > kHighestPort) return kPortRangeText;
  }
  if (value < kLowestPort) return kPortRangeText;
  return std::nullopt;
}

PortsWindow::PortsWindow(SettingsServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  Place(new QGroupBox(this), 10, 10, 315, 95);
  c_.tcp = Place(new QLineEdit(this), 120, 35, 50, 20);
  c_.udp = Place(new QLineEdit(this), 120, 70, 50, 20);
  Digits(c_.tcp);
  Digits(c_.udp);
  // OK and Cancel share one place, and so do Change and Set, so one button of each pair has to be
  // hidden. SetReadOnly and OnChange see to that.
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 240, 120, 80, 25);
  c_.change = Place(new QPushButton(QStringLiteral("Change"), this), 150, 120, 80, 25);
  c_.set = Place(new QPushButton(QStringLiteral("Set"), this), 150, 120, 80, 25);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 240, 120, 80, 25);
  SetReadOnly();
  connect(c_.change, &QPushButton::clicked, this, [this] { OnChange(); });
  connect(c_.set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnOk(); });
}

void PortsWindow::Fill(const HostSettingsTable& table) {
  host_ = table;
  c_.tcp->setText(ToQ(table.slots[1]));
  c_.udp->setText(ToQ(table.slots[2]));
}

// True means that the exchange succeeded, not that the fields were filled: a reply that does not
// parse leaves them as they were. The caller decides whether a failure is reported.
bool PortsWindow::FetchInto() {
  std::u16string request;
  BuildOperationRequest(request, u"GetCurrenthostsettings");
  const ExchangeResult result = services_.send(channels::SendGetCurrentHostSettings, request);
  if (!result.ok()) return false;
  if (auto parsed = ParseHostSettings(result.reply)) {
    if (onFetched) onFetched(*parsed);
    Fill(*parsed);
  }
  return true;
}

bool PortsWindow::Fetch() {
  if (FetchInto()) return true;
  if (services_.connectionLost) services_.connectionLost();
  return false;
}

void PortsWindow::SetReadOnly() {
  c_.tcp->setEnabled(false);
  c_.udp->setEnabled(false);
  c_.set->hide();
  c_.cancel->hide();
  c_.ok->show();
  c_.change->show();
  c_.change->setEnabled(true);
}

void PortsWindow::ReloadHostSettings() {
  SetReadOnly();
  FetchInto();
}

void PortsWindow::Open() {
  SetReadOnly();
  window()->show();
  window()->activateWindow();
}

void PortsWindow::OnChange() {
  c_.tcp->setEnabled(true);
  c_.udp->setEnabled(true);
  heldTcp_ = FromQ(c_.tcp->text().left(kHeldChars));
  heldUdp_ = FromQ(c_.udp->text().left(kHeldChars));
  c_.set->show();
  c_.cancel->show();
  c_.change->hide();
  c_.ok->hide();
}

void PortsWindow::OnSet() {
  for (const auto& [field, blank] : {std::pair{c_.tcp, u"TCP port cannot be blank."},
                                     std::pair{c_.udp, u"UDP port cannot be blank."}}) {
    // The first bad field ends the check, TCP before UDP. The window stays in its editing state,
    // because SetReadOnly has not run yet.
    if (const auto message = CheckPortText(FromQ(field->text().left(kReadChars)), blank)) {
      Warn(services_, window(), *message, kInvalidPortCaption);
      field->clear();
      return;
    }
  }
  SetReadOnly();
  std::u16string request;
  BuildHostSettingsRequest(request, FromQ(c_.tcp->text()), FromQ(c_.udp->text()), host_);
  const ExchangeResult result = services_.send(channels::SendApplyHostSettings, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return;
  }
  const auto response = ParseResponse(result.reply);
  // A reply that cannot be parsed counts as a refusal, like a status other than "Success".
  if (!response || !platform::EqualsNoCase(response->status(), u"Success")) {
    Warn(services_, window(), kUnableToSetText, kErrorCaption);
    ReloadHostSettings();
    Fetch();
  }
  // With "8020" held and "8021" in the field the message appears. After a refusal the fetch may
  // have put the old ports back; then the texts match and nothing is shown.
  if (FromQ(c_.tcp->text().left(kHeldChars)) != heldTcp_ || FromQ(c_.udp->text().left(kHeldChars)) != heldUdp_)
    services_.prompter->Message({.owner = window(),
                                 .text = std::u16string(kRestartText),
                                 .caption = std::u16string(kRestartCaption),
                                 .icon = BoxIcon::kInformation});
}

void PortsWindow::OnCancel() { ReloadHostSettings(); }

void PortsWindow::OnOk() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
  // Open sends no request, so this fetch, made once the window is hidden, prepares the fields for
  // the next showing.
  if (Fetch()) SetReadOnly();
}

void PortsWindow::OnCommand(int command) {
  if (command == kPortsRefreshCommand) Fetch();
  if (command == kPortsHelpCommand && services_.help) services_.help(kPortsHelpTopic);
}

void PortsWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  PaintTexts(painter, {{u"TCP Port :", 25, 35}, {u"UDP Port :", 25, 70}});
}

}  // namespace zlv::console
