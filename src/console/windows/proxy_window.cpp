/*
 * Shows the agent's proxy settings and lets the user change them. Fetched settings pass through
 * Fill into the controls, and OnSet checks the inputs, gathers them with Form and sends them. A
 * saved password is shown as a fixed mark instead of its text, and passwordEdited_ records whether
 * the user has typed over it. OnChange opens the fields, while OnSet and OnCancel lock them again.
 * The three check boxes decide which fields can be used during editing.
 */
#include "console/windows/proxy_window.h"

#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLineEdit>
#include <QPainter>
#include <QTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "console/windows/window_parts.h"
#include "platform/text.h"

namespace zlv::console {
namespace {

constexpr std::u16string_view kProxyHelpTopic = u"proxy settings.htm";
// The limits the input fields enforce while the user types. OnSet cuts the server and user name
// one character shorter for its check.
constexpr int kServerChars = 1'024;
constexpr int kPortChars = 5;
constexpr int kUserChars = 256;
constexpr int kPortMax = 65'535;
constexpr int kHintLineHeight = 13;

bool Yes(std::u16string_view text) { return platform::EqualsNoCase(text, u"yes"); }
bool No(std::u16string_view text) { return platform::EqualsNoCase(text, u"no"); }

// The decimal value of a digits-only text; -1 when it is none.
long long DecimalOf(std::u16string_view text) {
  // At most nine digits are accepted, so the value stays below 1,000,000,000 and cannot overflow.
  if (text.empty() || text.size() > 9) return -1;
  long long value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

}  // namespace

// Reports the first failure, in the order server, port, user name, so that the user is sent to one
// field at a time. Port "0" and port "70000" both fail the range. Server and port are not looked
// at when no proxy is used, and the password is not checked.
std::optional<ProxyCheckFailure> CheckProxyInputs(const ProxyInputs& inputs) {
  if (inputs.useProxy) {
    if (inputs.server.empty())
      return ProxyCheckFailure{u"Proxy Server name cannot be blank.", u"Blank Proxy Server ", ProxyField::kServer};
    if (inputs.port.empty())
      return ProxyCheckFailure{u"Proxy port cannot be blank.", u"Invalid Port Number", ProxyField::kPort};
    const long long port = DecimalOf(inputs.port);
    if (port < 1 || port > kPortMax)
      return ProxyCheckFailure{u"Proxy port should be a non zero numeric value in range ( 1 - 65535 ) .",
                               u"Invalid Port Number", ProxyField::kPort};
  }
  if (inputs.useAuthentication && inputs.userName.empty())
    return ProxyCheckFailure{u"Username cannot be blank.", u"Blank Username ", ProxyField::kUserName};
  return std::nullopt;
}

ProxyWindow::ProxyWindow(SettingsServices& services, QWidget* parent) : QWidget(parent), services_(services) {
  setFont(SettingsFont());
  if (parent != nullptr) setGeometry(parent->rect());
  c_.hint = Place(new QTextEdit(this), 10, 10, 375, 40);
  c_.hint->setReadOnly(true);
  c_.hint->setFrameShape(QFrame::NoFrame);
  c_.hint->setBackgroundRole(QPalette::Window);
  c_.hint->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  c_.hint->document()->setDocumentMargin(0);
  Place(new QGroupBox(this), 10, 60, 375, 290);
  c_.useProxy = LeftTextBox(this, u"Connect Via Proxy Server", 20, 60, 165, 20);
  c_.server = Place(new QLineEdit(this), 115, 100, 259, 20);
  c_.server->setMaxLength(kServerChars);
  c_.port = Place(new QLineEdit(this), 115, 140, 60, 20);
  c_.port->setMaxLength(kPortChars);
  c_.port->setAlignment(Qt::AlignCenter);
  c_.port->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), c_.port));
  c_.useAuthentication = LeftTextBox(this, u"Use Authentication", 20, 190, 135, 20);
  c_.userName = Place(new QLineEdit(this), 115, 230, 259, 20);
  c_.userName->setMaxLength(kUserChars);
  c_.password = Place(new QLineEdit(this), 115, 270, 259, 20);
  c_.password->setMaxLength(kUserChars);
  c_.password->setEchoMode(QLineEdit::Password);
  // QLineEdit has no signal for gaining or losing the focus, so the window watches the field's
  // events to take the saved-password mark away and put it back.
  c_.password->installEventFilter(this);
  c_.savePassword = LeftTextBox(this, u"Save Password", 20, 310, 115, 20);
  c_.ok = Place(new QPushButton(QStringLiteral("OK"), this), 285, 365, 80, 25);
  c_.ok->setDefault(true);
  // Change and Set share one place, as do OK and Cancel, so SetReadOnly and OnChange hide one of
  // each pair.
  c_.change = Place(new QPushButton(QStringLiteral("Change"), this), 195, 365, 80, 25);
  c_.set = Place(new QPushButton(QStringLiteral("Set"), this), 195, 365, 80, 25);
  c_.cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 285, 365, 80, 25);
  SetReadOnly();

  // clicked is sent for the user's clicks and not for setChecked. Fill can tick and untick the
  // boxes without running these handlers, which would enable or empty fields.
  connect(c_.useProxy, &QCheckBox::clicked, this, [this](bool on) { OnUseProxyClicked(on); });
  connect(c_.useAuthentication, &QCheckBox::clicked, this, [this](bool on) { OnUseAuthenticationClicked(on); });
  connect(c_.savePassword, &QCheckBox::clicked, this, [this](bool on) { OnSavePasswordClicked(on); });
  // Only the user's own edits: text the window writes emits no textEdited.
  connect(c_.password, &QLineEdit::textEdited, this, [this] {
    passwordEdited_ = true;
    passwordFocus_ = false;
  });
  connect(c_.change, &QPushButton::clicked, this, [this] { OnChange(); });
  connect(c_.set, &QPushButton::clicked, this, [this] { OnSet(); });
  connect(c_.cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
  connect(c_.ok, &QPushButton::clicked, this, [this] { OnOk(); });
}

bool ProxyWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == c_.password) {
    if (event->type() == QEvent::FocusIn) {
      passwordFocus_ = true;
      // On entry an untouched mark is removed, so that typing starts from an empty field and is
      // not added to the mark.
      if (!passwordEdited_ && c_.password->text() == ToQ(kSavedPasswordMark)) {
        c_.password->clear();
        markCleared_ = true;
      }
    } else if (event->type() == QEvent::FocusOut) {
      // If the user leaves without typing and Save Password is still ticked, the mark returns.
      // Once something was typed the field keeps it, even when it was erased again.
      if (markCleared_ && !passwordEdited_ && c_.savePassword->isChecked())
        c_.password->setText(ToQ(kSavedPasswordMark));
      markCleared_ = false;
    }
  }
  // The event is passed on, since the field needs it for its own focus handling.
  return QWidget::eventFilter(watched, event);
}

// Slots 0, 2 and 5 hold yes or no for the proxy, the authentication and the saved password; slot 1
// is the port and slot 3 the user name. A value that is neither yes nor no leaves the matching
// controls as they are. Enabling and disabling is left to the callers.
void ProxyWindow::Fill(const ProxySettingsTable& table) {
  const auto& s = table.slots;
  // Whatever the field holds now is the agent's, not typed.
  passwordEdited_ = false;
  markCleared_ = false;
  if (Yes(s[0])) {
    c_.useProxy->setChecked(true);
    c_.server->setText(ToQ(table.server));
    c_.port->setText(ToQ(s[1]));
    if (Yes(s[2])) {
      c_.useAuthentication->setChecked(true);
      c_.userName->setText(ToQ(s[3]));
      if (Yes(s[5])) {
        c_.savePassword->setChecked(true);
        // The field gets the mark to show that a password is stored. Setting it emits no
        // textEdited, so passwordEdited_ stays false.
        c_.password->setText(ToQ(kSavedPasswordMark));
      } else if (No(s[5])) {
        c_.savePassword->setChecked(false);
        c_.password->clear();
      }
    } else if (No(s[2])) {
      c_.useAuthentication->setChecked(false);
      c_.savePassword->setChecked(false);
      c_.userName->clear();
      c_.password->clear();
    }
  } else if (No(s[0])) {
    // Without a proxy nothing below it applies, so texts and ticks from an earlier fill are
    // removed as well.
    for (QCheckBox* box : {c_.useProxy, c_.useAuthentication, c_.savePassword}) box->setChecked(false);
    for (QLineEdit* field : {c_.server, c_.port, c_.userName, c_.password}) field->clear();
  }
}

// True says that the exchange succeeded; a reply that does not parse leaves the controls
// unchanged. A failed exchange is reported through connectionLost.
bool ProxyWindow::Fetch() {
  std::u16string request;
  BuildOperationRequest(request, u"GetCurrentProxySettings");
  const ExchangeResult result = services_.send(channels::SendGetCurrentProxySettings, request);
  if (!result.ok()) {
    if (services_.connectionLost) services_.connectionLost();
    return false;
  }
  if (auto parsed = ParseProxySettings(result.reply)) {
    if (onFetched) onFetched(*parsed);
    Fill(*parsed);
  }
  return true;
}

void ProxyWindow::Open() {
  std::u16string request;
  BuildOperationRequest(request, u"GetCurrentProxySettings");
  const ExchangeResult result = services_.send(channels::SendGetCurrentProxySettings, request);
  // Unlike Fetch, a failure here is not reported: the window opens with the values it already has.
  if (result.ok())
    if (auto parsed = ParseProxySettings(result.reply)) {
      if (onFetched) onFetched(*parsed);
      Fill(*parsed);
    }
  c_.hint->setPlainText(ToQ(kProxyHint));
  // The hint takes three lines here: tight lines keep them inside its 40 pixels.
  QTextCursor all(c_.hint->document());
  all.select(QTextCursor::Document);
  QTextBlockFormat lines;
  // Three lines of 13 pixels make 39, one less than the height of the field. The format is merged
  // after the text is set, so that it covers the new text.
  lines.setLineHeight(kHintLineHeight, QTextBlockFormat::FixedHeight);
  all.mergeBlockFormat(lines);
  SetReadOnly();
  window()->show();
  window()->activateWindow();
}

void ProxyWindow::EnableInputs(bool enabled) {
  for (QWidget* input : std::initializer_list<QWidget*>{c_.useProxy, c_.server, c_.port, c_.useAuthentication,
                                                        c_.userName, c_.password, c_.savePassword})
    input->setEnabled(enabled);
}

void ProxyWindow::SetReadOnly() {
  passwordFocus_ = false;
  EnableInputs(false);
  c_.set->hide();
  c_.cancel->hide();
  c_.ok->show();
  c_.change->show();
}

// Empties the window without asking the agent. Clearing passwordEdited_ goes with clearing the
// field, so that Form does not report an empty password as typed.
void ProxyWindow::Rest() {
  SetReadOnly();
  for (QCheckBox* box : {c_.useProxy, c_.useAuthentication, c_.savePassword}) box->setChecked(false);
  for (QLineEdit* field : {c_.server, c_.port, c_.userName, c_.password}) field->clear();
  passwordEdited_ = false;
}

void ProxyWindow::ReloadProxySettings() {
  SetReadOnly();
  Fetch();
}

ProxyForm ProxyWindow::Form() const {
  const auto check = [](const QCheckBox* box) { return box->isChecked() ? Check::kChecked : Check::kCleared; };
  return {.UseProxy = check(c_.useProxy),
          .ProxyServer = FromQ(c_.server->text()),
          .ProxyPort = FromQ(c_.port->text()),
          .UseAuthentication = check(c_.useAuthentication),
          .UserName = FromQ(c_.userName->text()),
          .Password = FromQ(c_.password->text()),
          .passwordEdited = passwordEdited_,
          .SavePassword = check(c_.savePassword)};
}

void ProxyWindow::OnUseProxyClicked(bool checked) {
  passwordFocus_ = false;
  // Ticking opens the server, the port and the authentication box; the fields below that box wait
  // for a click on it. Unticking locks and empties everything that depends on the proxy.
  c_.server->setEnabled(checked);
  c_.port->setEnabled(checked);
  c_.useAuthentication->setEnabled(checked);
  if (checked) return;
  for (QWidget* input : std::initializer_list<QWidget*>{c_.userName, c_.password, c_.savePassword})
    input->setEnabled(false);
  for (QLineEdit* field : {c_.server, c_.port, c_.userName, c_.password}) field->clear();
  c_.useAuthentication->setChecked(false);
  c_.savePassword->setChecked(false);
}

void ProxyWindow::OnUseAuthenticationClicked(bool checked) {
  passwordFocus_ = false;
  if (checked) {
    c_.userName->setEnabled(true);
    // With Save Password ticked the password keeps its text and stays locked; otherwise the field
    // opens empty.
    if (c_.savePassword->isChecked()) {
      c_.password->setEnabled(false);
    } else {
      c_.password->setEnabled(true);
      c_.password->clear();
    }
    c_.savePassword->setEnabled(true);
    return;
  }
  for (QWidget* input : std::initializer_list<QWidget*>{c_.userName, c_.password, c_.savePassword})
    input->setEnabled(false);
  // Nothing of the old login is left behind, so ticking the box again starts from blank fields.
  c_.userName->clear();
  c_.password->clear();
  c_.savePassword->setChecked(false);
}

void ProxyWindow::OnSavePasswordClicked(bool checked) {
  passwordFocus_ = false;
  // The field is locked or opened with the box, while its text stays.
  c_.password->setEnabled(checked);
}

void ProxyWindow::OnChange() {
  c_.useProxy->setEnabled(true);
  // Fields open only as far down as the ticked boxes reach. With the proxy ticked and
  // authentication not, the server, the port and both boxes open, but the user name and the
  // password stay locked.
  if (c_.useProxy->isChecked()) {
    c_.server->setEnabled(true);
    c_.port->setEnabled(true);
    c_.useAuthentication->setEnabled(true);
    if (c_.useAuthentication->isChecked()) {
      c_.userName->setEnabled(true);
      c_.savePassword->setEnabled(true);
      // This runs while the mark may be in the field, so a password that is not to be saved starts
      // empty.
      if (!c_.savePassword->isChecked()) c_.password->clear();
      c_.password->setEnabled(true);
    }
  }
  c_.set->show();
  c_.cancel->show();
  c_.ok->hide();
  c_.change->hide();
}

QLineEdit* ProxyWindow::FieldOf(ProxyField field) const {
  switch (field) {
    case ProxyField::kServer:
      return c_.server;
    case ProxyField::kPort:
      return c_.port;
    case ProxyField::kUserName:
      return c_.userName;
  }
  // Needed for a value outside the three cases, so that OnSet gets a field to clear and not a null
  // pointer.
  return c_.server;
}

void ProxyWindow::OnSet() {
  const ProxyInputs inputs{.useProxy = c_.useProxy->isChecked(),
                           .server = FromQ(c_.server->text().left(kServerChars - 1)),
                           .port = FromQ(c_.port->text()),
                           .useAuthentication = c_.useAuthentication->isChecked(),
                           .userName = FromQ(c_.userName->text().left(kUserChars - 1))};
  if (const auto failure = CheckProxyInputs(inputs)) {
    Warn(services_, window(), failure->text, failure->caption);
    // Just the field at fault is emptied. The window stays in its editing state, so the user can
    // correct it and press Set again.
    FieldOf(failure->field)->clear();
    return;
  }
  passwordFocus_ = false;
  EnableInputs(false);
  // OK and Change have been hidden since OnChange, so no button is shown while the exchange runs.
  // The last two lines bring that pair back, after a success as well as a refusal.
  c_.set->hide();
  c_.cancel->hide();
  std::u16string request;
  BuildProxyRequest(request, Form());
  // The typed password went into this request; the next one sends it only when typed again.
  passwordEdited_ = false;
  const ExchangeResult result = services_.send(channels::SendApplyProxySettings, request);
  // A failed exchange counts as refused. When a reply came, just the status "failure", in upper or
  // lower case, does; a reply that does not parse is taken as applied.
  bool refused = !result.ok();
  if (result.ok())
    if (auto response = ParseResponse(result.reply)) refused = platform::EqualsNoCase(response->status(), u"failure");
  if (refused) {
    Warn(services_, window(), kUnableToSetText, kErrorCaption);
    // Replaces the refused inputs with what the agent holds, if it answers.
    ReloadProxySettings();
    Fetch();
  }
  c_.ok->show();
  c_.change->show();
}

void ProxyWindow::OnCancel() { ReloadProxySettings(); }

void ProxyWindow::OnOk() {
  window()->hide();
  if (services_.backToMain) services_.backToMain();
  // The window is already hidden here; the fetch drops whatever the controls held in favour of the
  // agent's settings.
  if (Fetch()) SetReadOnly();
}

void ProxyWindow::OnCommand(int command) {
  // A refresh replaces the contents but does not lock or open any field, so an editing state stays
  // an editing state.
  if (command == kProxyRefreshCommand) Fetch();
  if (command == kProxyHelpCommand && services_.help) services_.help(kProxyHelpTopic);
}

void ProxyWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  // These labels are painted, not widgets. Their heights 100, 140, 230 and 270 match the fields
  // placed in the constructor, so both must be moved together.
  PaintTexts(painter, {{u"Proxy Server :", 25, 100},
                       {u"Port No      :", 25, 140},
                       {u"User Name   :", 25, 230},
                       {u"Password     :", 25, 270}});
}

}  // namespace zlv::console
