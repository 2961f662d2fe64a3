/*
 * Keeps a second console from running beside the first. AnotherIsRunning first tries to reach a
 * listener under the shared name and, if one answers, sends it the restore word; otherwise it
 * becomes the listener itself. Later starts then reach restore_ through the server's signals,
 * which need a running event loop.
 */
#include "console/windows/single_instance.h"

#include <QCryptographicHash>
#include <QLocalSocket>

#include "platform/machine.h"
#include "platform/session.h"

namespace zlv::console {
namespace {

// How long a second start waits for the first console to take its word.
constexpr int kConnectWaitMs = 1'000;
constexpr char kRestoreWord[] = "restore\n";

// An empty variable counts as unset: an empty WAYLAND_DISPLAY with DISPLAY at :0 gives :0.
QString Display() {
  for (const char* variable : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      return QString::fromLocal8Bit(value);
  return QStringLiteral("-");
}

}  // namespace

QString InstanceName() {
  QCryptographicHash digest(QCryptographicHash::Sha1);
  for (const QString& part :
       {QStringLiteral("ZLVConsoleMainWClass"), QStringLiteral("Zelvane Console - Standard Edition"),
        QString::fromStdString(platform::ProcessUserName()), Display(),
        QString::fromStdString(std::filesystem::absolute(platform::MachineFolder()).lexically_normal().string())}) {
    digest.addData(part.toUtf8());
    // The separator keeps neighbouring parts apart; without it "ab", "c" and "a", "bc" would give
    // the same digest.
    digest.addData(QByteArrayView("\n"));
  }
  return QStringLiteral("ZelvaneConsole-") + QString::fromLatin1(digest.result().toHex());
}

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (server_ != nullptr) server_->close();
}

bool SingleInstance::AnotherIsRunning() {
  QLocalSocket probe;
  probe.connectToServer(name_);
  if (probe.waitForConnected(kConnectWaitMs)) {
    probe.write(kRestoreWord);
    // The write is only buffered, so wait for it to leave before disconnecting.
    probe.waitForBytesWritten(kConnectWaitMs);
    probe.disconnectFromServer();
    return true;
  }
  // No one answers: a socket file left by a console that crashed goes.
  QLocalServer::removeServer(name_);
  server_ = std::make_unique<QLocalServer>();
  // Must be set before listen, which creates the socket with these access rights.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name_)) return false;  // the console runs on without the guard
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      // restore_ is looked up when the word arrives, so it may be set after listening began.
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer] {
        if (peer->readAll().contains("restore") && restore_) restore_();
      });
    }
  });
  return false;
}

}  // namespace zlv::console
