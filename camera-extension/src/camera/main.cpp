// io.vantorel.desktop.camera: publishes "Vantorel Camera" on PipeWire and republishes the newest
// picture from the desktop app, or the placeholder, at 30 frames per second; beside it "Vantorel
// Microphone", an audio source call apps can pick. One instance per user (a lock in the runtime
// directory). Runs until it is signalled.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vantorel/own_pipewire.hpp>

#include "camera/camera_daemon.hpp"

namespace {

constexpr int EXIT_SETUP_FAILED = 1;
constexpr int EXIT_ALREADY_RUNNING = 3;

void on_signal(void* loop, int) {
  pw_main_loop_quit(static_cast<pw_main_loop*>(loop));
}

}  // namespace

int main() {
  own_pipewire::pin_remote();
  const auto lock_path = camera_contract::daemon_lock_path();
  if (!lock_path) {
    std::fprintf(stderr,
                 "io.vantorel.desktop.camera: no private runtime folder (XDG_RUNTIME_DIR is unset "
                 "or open to others, and the cache folder is unusable)\n");
    return EXIT_SETUP_FAILED;
  }
  const int lock = user_dirs::open_own_file(*lock_path, O_RDWR | O_CREAT);
  if (lock < 0) {
    std::fprintf(stderr, "io.vantorel.desktop.camera: cannot use %s as its lock: %s\n",
                 lock_path->c_str(), std::strerror(errno));
    return EXIT_SETUP_FAILED;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (flock(lock, LOCK_EX | LOCK_NB) != 0 || fcntl(lock, F_SETLK, &whole) != 0) {
    std::fprintf(stderr, "io.vantorel.desktop.camera: already running (%s is locked)\n",
                 lock_path->c_str());
    return EXIT_ALREADY_RUNNING;
  }
  // Whoever needs to replace this copy reads its process id here.
  if (ftruncate(lock, 0) == 0) dprintf(lock, "%d\n", getpid());

  pw_init(nullptr, nullptr);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  int status = 0;
  try {
    camera::CameraDaemon daemon(
        pw_main_loop_get_loop(loop),
        camera::make_placeholder(camera_contract::OUTPUT_WIDTH, camera_contract::OUTPUT_HEIGHT));
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGINT, on_signal, loop);
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGTERM, on_signal, loop);
    pw_main_loop_run(loop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    status = EXIT_SETUP_FAILED;
  }
  pw_main_loop_destroy(loop);
  pw_deinit();
  return status;
}
