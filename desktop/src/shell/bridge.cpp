/*
 * Checks what a page asks of the shell and carries replies and events back to it as signals. The
 * page calls attach first: that sets the document id and origin which later traffic is tested
 * against. A call then passes the grant, the command lookup, argument parsing and the table check
 * in that order; the first of these to fail answers with ok false and a JSON string, and dispatch
 * runs only after all of them.
 */
#include "shell/bridge.hpp"

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>

#include "app/log_targets.hpp"
#include "vcam/json/text.hpp"
#include "vcam/log/log.hpp"

namespace desktop {

Origin origin_of(const QUrl& url) {
  Origin origin{url.scheme().toLower().toStdString(), url.host().toLower().toStdString(), {}};
  // QUrl gives -1 when the address names no port; the origin then has none, rather than the
  // scheme's default. An address written with :8443 gives 8443.
  if (url.port() != -1) origin.port = url.port();
  return origin;
}

namespace {

std::string json_text(std::string_view message) {
  // Quotes and escapes the plain message, since settle carries JSON text and a bare sentence would
  // not parse.
  return vcam::json::text(nlohmann::json(message));
}

}  // namespace

Bridge::Bridge(QWebEnginePage* page, std::string window_label, const Grant& grant,
               CommandHost& host)
    : QObject(page),
      page_(page),
      window_label_(std::move(window_label)),
      grant_(grant),
      host_(host) {}

bool Bridge::page_granted(std::string_view command) const {
  return grant_.allows_document(window_label_, document_origin_, origin_of(page_->url()), command);
}

void Bridge::attach(const QString& document) {
  document_ = document;
  document_origin_ = origin_of(page_->url());
  listeners_.clear();
}

void Bridge::settle(const QString& document, int id, bool ok, const std::string& json) {
  if (document != document_) return;  // the page has moved on
  emit settled(document, id, ok, QString::fromStdString(json));
}

void Bridge::call(const QString& document, int id, const QString& command_name,
                  const QString& args_json) {
  // Dropped without an answer: the document that waited for it is no longer the current one.
  if (document != document_) return;
  const std::string name = command_name.toStdString();
  if (!page_granted(name)) {
    vcam::log::get(log_target::DESKTOP)
        ->warn("refused command {} from {}", name,
               page_->url()
                   .toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment)
                   .toStdString());
    settle(document, id, false, json_text("command " + name + " is not allowed on this page"));
    return;
  }
  const CommandInfo* command = find_command(name);
  if (!command) {
    settle(document, id, false, json_text("unknown command " + name));
    return;
  }
  auto parsed = parse_args(name, args_json.toStdString());
  if (!parsed) {
    settle(document, id, false, json_text(parsed.error().message));
    return;
  }
  const nlohmann::json& args = *parsed;
  if (auto checked = check_args(*command, args); !checked) {
    settle(document, id, false, json_text(checked.error().message));
    return;
  }

  // The reply may come after the page, and the bridge it owns, are gone, so the callback holds a
  // QPointer. The document id is copied, which lets settle drop a reply that outlived a
  // navigation.
  dispatch(*command, host_, args,
           [self = QPointer<Bridge>(this), document, id](bool ok, std::string json) {
             if (self) self->settle(document, id, ok, json);
           });
}

int Bridge::add_listener(std::string event) {
  // Attach clears the listeners but not this counter, so an id from an earlier document is not
  // given out again.
  const int listener = next_listener_++;
  listeners_[listener] = std::move(event);
  return listener;
}

void Bridge::remove_listener(int id) {
  listeners_.erase(id);
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
  if (document_.isEmpty() || !page_granted("listen")) return;
  const auto name = QString::fromStdString(event);
  const auto payload = QString::fromStdString(payload_json);
  for (const auto& [listener, listened] : listeners_) {
    if (listened == event) emit delivered(document_, listener, name, payload);
  }
}

}  // namespace desktop
