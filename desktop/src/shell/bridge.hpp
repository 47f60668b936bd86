// The bridge between the main window's page and the shell, published to the page over a
// QWebChannel in an isolated script world. The page's own scripts see only `window.vantorel`
// (invoke, listen) and talk to the isolated world through DOM events carrying JSON text; frames
// inside the page get neither.
//
// Every call is checked against the grant with the window's label and two origins, both of which
// must be granted: the one the calling document had when it attached and the one of the page the
// main frame shows when the call arrives. Then its raw argument text is read within bounds (size,
// nesting, no duplicate keys) and checked against the command table, before any command body runs.
// Replies and events travel as JSON text that the page parses; nothing sent into the page is ever
// evaluated as script.
//
// Each document of the main frame attaches with a random id of its own; calls, listeners and
// replies belong to that document, so nothing meant for one page reaches the next after a
// navigation.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "app/command_table.hpp"
#include "config/grant.hpp"

class QWebEnginePage;

namespace desktop {

// A page address's origin as the grant compares it.
[[nodiscard]] Origin origin_of(const QUrl& url);

class Bridge final : public QObject {
  Q_OBJECT

 public:
  // Checked calls run their command's body against `host`, which must outlive the bridge.
  Bridge(QWebEnginePage* page, std::string window_label, const Grant& grant, CommandHost& host);

  // Listeners of the current document (the `listen` and `unlisten` commands).
  [[nodiscard]] int add_listener(std::string event);
  void remove_listener(int id);

  // Sends `payload_json` to every listener of `event` in the current document, when the page the
  // main frame shows is still granted.
  void deliver(const std::string& event, const std::string& payload_json);

  // Invoked from the page (the isolated world's script).
  Q_INVOKABLE void attach(const QString& document);
  Q_INVOKABLE void call(const QString& document, int id, const QString& command,
                        const QString& args_json);

 signals:
  void settled(const QString& document, int id, bool ok, const QString& json);
  void delivered(const QString& document, int listener, const QString& event, const QString& json);

 private:
  [[nodiscard]] bool page_granted(std::string_view command) const;
  void settle(const QString& document, int id, bool ok, const std::string& json);

  QWebEnginePage* page_;
  std::string window_label_;
  const Grant& grant_;
  CommandHost& host_;
  QString document_;
  Origin document_origin_;  // of the page the current document was when it attached
  int next_listener_ = 1;
  std::map<int, std::string> listeners_;  // of the current document: id → event
};

}  // namespace desktop
