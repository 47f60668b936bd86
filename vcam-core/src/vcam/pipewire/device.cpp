/*
 * Two thin calls on the shared session: a failed start is only logged, and no session means no
 * device.
 */
#include "vcam/pipewire/device.hpp"

#include <string>

#include "vcam/log/log.hpp"
#include "vcam/pipewire/session.hpp"

namespace vcam {

void connect_pipewire() {
  std::string why;
  if (!pipewire_session(&why)) log::get(log::SINK_PIPEWIRE)->warn("vcam: {}", why);
}

bool device_present(std::string_view uid) {
  auto session = pipewire_session();
  return session && !session->device(uid).empty();
}

}  // namespace vcam
