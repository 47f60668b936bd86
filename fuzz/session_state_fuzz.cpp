// The session record a page hands to tray_update, read and turned into the tray's menu.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tray/menu.hpp"
#include "tray/session_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace desktop::tray;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = parse_session_state(text);
  if (!session) return 0;
  for (const auto& vcam : {vcam::VcamStatus::idle(), vcam::VcamStatus::streaming(1920, 1080),
                           vcam::VcamStatus::error("x")}) {
    const auto menu = build_menu(*session, vcam);
    if (menu.empty()) __builtin_trap();  // the head lines are always there
  }
  if (*session) {
    (void)session_line(**session);
    (void)(*session)->persona_capable();
  }
  return 0;
}
