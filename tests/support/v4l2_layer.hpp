// How the README starts a program that reads V4L2 devices with "Vantorel Camera": PipeWire's V4L2
// layer (pw-v4l2) answers /dev/video0 from the camera's node, named by its serial, and bubblewrap
// puts a character device at /dev/video0, in a user namespace, for programs that check for one
// before they open it. No root: bubblewrap needs only unprivileged user namespaces.
#pragma once

#include <string>
#include <vector>

namespace testproc {

// The README's command line around `program`, run by sh.
inline std::vector<std::string> with_vantorel_camera(const std::vector<std::string>& program) {
  std::vector<std::string> argv{
      "sh", "-c",
      "PIPEWIRE_V4L2_TARGET=$(pw-cli info vantorel-camera | sed -n "
      "'s/.*object.serial = \"\\(.*\\)\"/\\1/p') "
      "exec bwrap --dev-bind / / --dev /dev --dev-bind /dev/null /dev/video0 "
      "--dev-bind-try /dev/dri /dev/dri --dev-bind-try /dev/snd /dev/snd "
      "--dev-bind-try /dev/shm /dev/shm -- pw-v4l2 \"$@\"",
      "sh"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

}  // namespace testproc
