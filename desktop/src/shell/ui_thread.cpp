/*
 * Hands callables to a Qt object's event loop.
 */
#include "shell/ui_thread.hpp"

namespace desktop {

void post_to_ui(QObject* context, std::function<void()> work) {
  // Queued: never runs inline, even on `context`'s thread.
  QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

}  // namespace desktop
