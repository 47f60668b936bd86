// The one way work reaches the UI thread from the runtime's threads.
#pragma once

#include <QObject>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "vcam/runtime/suspend.hpp"

namespace desktop {

// Runs `work` on `context`'s thread (the UI thread, for the app's objects) and returns at once; the
// work is dropped when `context` is destroyed before it runs. Any thread, while `context` lives.
void post_to_ui(QObject* context, std::function<void()> work);

// Runs `start` on `context`'s thread and suspends the calling coroutine until the answer it was
// given is called (from the UI thread, typically by a dialog's signal); the coroutine resumes on
// its own executor with that value. When the answer is dropped unanswered (the dialog was
// destroyed), the coroutine is destroyed with it.
template <class T>
using UiAnswer = std::function<void(T)>;
template <class T, class Start>
asio::awaitable<T> ask_on_ui(QObject* context, Start start) {
  auto wait = vcam::rt::suspend_until<T>(
      [context, start = std::move(start)](vcam::rt::Resumer<T> resume) mutable {
        // Qt keeps copies of its slots: the one resumer is shared by them.
        auto shared = std::make_shared<vcam::rt::Resumer<T>>(std::move(resume));
        post_to_ui(context, [start = std::move(start), shared]() mutable {
          start(UiAnswer<T>([shared](T value) { (*shared)(std::move(value)); }));
        });
      });
  auto value = co_await std::move(wait);
  co_return value;
}

}  // namespace desktop
