// Activation of the camera daemon ("extension") that ships with the app.
//
// On Linux: make sure the bundled daemon runs. If a copy of this same build runs, that is success;
// a copy of another build is asked to stop and replaced; otherwise the daemon is started detached
// (its own session), so that it outlives the app. The outcome is reported once, through the
// executor the caller chooses (the shell passes its UI thread). `NeedsApproval` and `NeedsReboot`
// come only from macOS.
#pragma once

#include <asio/any_io_executor.hpp>
#include <filesystem>
#include <functional>
#include <string>

namespace vcam {

struct Activation {
  enum class Kind { Activated, NeedsApproval, NeedsReboot, Failed };
  Kind kind = Kind::Failed;
  std::string message;
};

void activate_extension(std::filesystem::path daemon, asio::any_io_executor executor,
                        std::function<void(Activation)> callback);

}  // namespace vcam
