#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cstdio>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"

namespace desktop {
namespace {

// How long a later launch waits for the running copy to take the message and answer.
constexpr int ANSWER_WAIT_MS = 5000;

QString runtime_dir() {
  auto dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty()) dir = QDir::tempPath() + "/" + QString::number(getuid());
  QDir().mkpath(dir);
  return dir;
}

// Tells the running copy to come forward; true when it answered.
bool signal_primary(const QString& socket_path) {
  QDeadlineTimer deadline(ANSWER_WAIT_MS);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socket_path);
    if (!socket.waitForConnected(200)) {
      QThread::msleep(100);  // the primary may still be setting up its socket
      continue;
    }
    socket.write("show\n");
    socket.waitForBytesWritten(1000);
    QByteArray answer;
    while (!answer.contains('\n') && !deadline.hasExpired() &&
           socket.state() == QLocalSocket::ConnectedState) {
      if (socket.waitForReadyRead(
              static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
        answer += socket.readAll();
      }
    }
    answer += socket.readAll();
    return answer.startsWith("ok\n");
  }
  return false;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name) {
  const auto dir = runtime_dir();
  lock_path_ = dir + "/" + name + ".instance.lock";
  dir_fd_ = ::open(QFile::encodeName(dir).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  socket_path_ = dir_fd_ >= 0
                     ? "/proc/self/fd/" + QString::number(dir_fd_) + "/" + name + ".instance"
                     : dir + "/" + name + ".instance";
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

SingleInstance::Role SingleInstance::claim(std::function<void()> on_second_launch) {
  lock_ = std::make_unique<QLockFile>(lock_path_);
  lock_->setStaleLockTime(0);  // only a dead holder's lock is taken over
  if (!lock_->tryLock(0)) {
    if (signal_primary(socket_path_)) return Role::Secondary;
    std::fprintf(stderr,
                 "Vantorel is already running but does not answer; it was left as it is. Try "
                 "again in a moment.\n");
    return Role::Unreachable;
  }
  on_second_launch_ = std::move(on_second_launch);
  QLocalServer::removeServer(socket_path_);  // a socket left by a copy that died
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(socket_path_)) {
    vcam::log::get(log_target::DESKTOP)
        ->warn("second launches cannot reach this copy: {}", server_.errorString().toStdString());
  }
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (auto* socket = server_.nextPendingConnection()) {
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) return;
        socket->readAll();
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (on_second_launch_) on_second_launch_();
      });
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
  return Role::Primary;
}

}  // namespace desktop
