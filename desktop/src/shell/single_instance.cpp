#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <algorithm>
#include <vantorel/user_dirs.hpp>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"

namespace desktop {
namespace {

// How long a later launch waits for the running copy to take the message and answer.
constexpr int ANSWER_WAIT_MS = 5000;
// How long a later launch keeps at it: a copy that is quitting (leaving a session, closing its web
// engine) stops answering and lets go of the lock within this time, and this launch takes over.
constexpr int CLAIM_WAIT_MS = 15000;
// The longest message a later launch sends ("show" and a newline); a client that sends more
// without a newline is cut off.
constexpr qint64 MAX_MESSAGE_BYTES = 4096;

// Tells the running copy to come forward; true when it answered.
bool signal_primary(const QString& socket_path) {
  QLocalSocket socket;
  socket.connectToServer(socket_path);
  if (!socket.waitForConnected(200)) return false;  // gone, or still setting up its socket
  socket.write("show\n");
  socket.waitForBytesWritten(1000);
  QDeadlineTimer deadline(ANSWER_WAIT_MS);
  QByteArray answer;
  while (!answer.contains('\n') && !deadline.hasExpired() &&
         socket.state() == QLocalSocket::ConnectedState) {
    if (socket.waitForReadyRead(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)))) {
      answer += socket.readAll();
    }
  }
  answer += socket.readAll();
  return answer.startsWith("ok\n");
}

}  // namespace

SingleInstance::SingleInstance(const QString& name) {
  const auto dir = user_dirs::runtime_dir();
  if (!dir) return;
  const auto path = QString::fromStdString(dir->string());
  lock_path_ = path + "/" + name + ".instance.lock";
  dir_fd_ = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  socket_path_ = dir_fd_ >= 0
                     ? "/proc/self/fd/" + QString::number(dir_fd_) + "/" + name + ".instance"
                     : path + "/" + name + ".instance";
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

SingleInstance::Role SingleInstance::claim(std::function<void()> on_second_launch) {
  if (lock_path_.isEmpty()) {
    vcam::log::get(log_target::DESKTOP)
        ->warn(
            "no private runtime folder (XDG_RUNTIME_DIR is unset or open to others, and the "
            "cache folder is unusable): running without the single-instance check");
    return Role::Primary;
  }
  lock_ = std::make_unique<QLockFile>(lock_path_);
  lock_->setStaleLockTime(0);  // only a dead holder's lock is taken over
  QDeadlineTimer deadline(CLAIM_WAIT_MS);
  while (!lock_->tryLock(0)) {
    if (signal_primary(socket_path_)) return Role::Secondary;
    if (deadline.hasExpired()) return Role::Unreachable;
    QThread::msleep(100);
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
      socket->setReadBufferSize(MAX_MESSAGE_BYTES);
      connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
        if (!socket->canReadLine()) {
          if (socket->bytesAvailable() >= MAX_MESSAGE_BYTES) socket->abort();
          return;
        }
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
