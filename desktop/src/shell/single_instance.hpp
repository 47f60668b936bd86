// One running copy per user. The first launch takes a lock file and listens on a local socket in
// the user's runtime directory; a later launch finds the lock held, tells the running copy to come
// forward and exits.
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
  enum class Role { Primary, Secondary };

  // `name` is the bundle identifier. As primary, `on_second_launch` runs on the UI thread for every
  // later launch (its arguments and working directory are ignored).
  explicit SingleInstance(const QString& name);
  [[nodiscard]] Role claim(std::function<void()> on_second_launch);

 private:
  QString socket_path_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer server_;
  std::function<void()> on_second_launch_;
};

}  // namespace desktop
