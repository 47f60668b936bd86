// One running copy per user. The first launch takes a lock file and listens on a local socket in
// the user's private runtime folder (see user_dirs.hpp); a later launch finds the lock held, tells
// the running copy to come forward, waits for its answer and exits.
//
// Only a lock whose holder has died is ever taken over. A later launch that gets no answer keeps
// trying the lock for a while, so a launch right after a quit becomes the running copy once the
// old one is gone. A copy that holds the lock and does not answer for all that time (its UI thread
// busy, stopped) is still the running copy: the later launch fails instead of becoming a second
// one. Without a private folder there is no check at all, rather than one another user could
// answer.
//
// The socket is reached through the runtime directory's descriptor ("/proc/self/fd/N/…"), so its
// address stays short however deep the directory is (a Unix socket address holds 108 bytes).
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace desktop {

class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  // Unreachable: another copy runs but did not answer; this launch should end with a failure.
  enum class Role { Primary, Secondary, Unreachable };

  // `name` is the bundle identifier. As primary, `on_second_launch` runs on the UI thread for every
  // later launch (its arguments and working directory are ignored).
  explicit SingleInstance(const QString& name);
  ~SingleInstance() override;
  [[nodiscard]] Role claim(std::function<void()> on_second_launch);

 private:
  int dir_fd_ = -1;  // the runtime folder, kept open for the socket's short address
  QString socket_path_;
  QString lock_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void()> on_second_launch_;
};

}  // namespace desktop
