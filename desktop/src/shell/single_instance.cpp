#include "single_instance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <unistd.h>

#include "vcam/log/log.hpp"

namespace desktop {
namespace {

QString runtime_dir() {
  auto dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath() + "/" + QString::number(getuid());
  QDir().mkpath(dir);
  return dir;
}

// Tells the running copy to come forward; true when it answered.
bool signal_primary(const QString& socket_path) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (socket.waitForConnected(200)) {
      socket.write("show\n");
      socket.waitForBytesWritten(1000);
      socket.waitForReadyRead(1000);  // the primary closes after reading
      return true;
    }
    QThread::msleep(100);  // the primary may still be setting up its socket
  }
  return false;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name)
    : socket_path_(runtime_dir() + "/" + name + ".instance") {}

SingleInstance::Role SingleInstance::claim(std::function<void()> on_second_launch) {
  lock_ = std::make_unique<QLockFile>(socket_path_ + ".lock");
  lock_->setStaleLockTime(0);  // a dead holder's lock is taken over
  if (!lock_->tryLock(0)) {
    if (signal_primary(socket_path_)) return Role::Secondary;
    vcam::log::get(vcam::log::DESKTOP)
        ->warn("another copy holds the instance lock but does not answer; starting anyway");
  }
  on_second_launch_ = std::move(on_second_launch);
  QLocalServer::removeServer(socket_path_);  // a socket left by a copy that died
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socket_path_)) {
    vcam::log::get(vcam::log::DESKTOP)
        ->warn("second launches cannot reach this copy: {}", server_.errorString().toStdString());
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (auto* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) return;
        socket->readAll();
        socket->disconnectFromServer();
        socket->deleteLater();
        if (on_second_launch_) on_second_launch_();
      });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return Role::Primary;
}

}  // namespace desktop
