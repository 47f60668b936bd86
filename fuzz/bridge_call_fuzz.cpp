// A whole bridge call as a page sends it: the command's name, a NUL, then the argument text. The
// checks and then the command's body run against a host that only records; every call that passes
// the checks is answered exactly once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_table.hpp"
#include "tray/menu.hpp"

namespace {

class RecordingHost final : public desktop::CommandHost {
 public:
  desktop::DesktopStatus snapshot() override {
    return {"linux", "1.0.0", desktop::CameraDriver::Ready, std::nullopt, vcam::VcamStatus::idle()};
  }
  void install_driver() override {}
  void store_session(std::optional<desktop::tray::SessionState> session) override {
    (void)desktop::tray::build_menu(session, vcam::VcamStatus::idle());
  }
  void start_relay(std::string, std::string, desktop::Reply reply) override { reply(true, "null"); }
  void stop_relay(desktop::Reply reply) override { reply(true, "null"); }
  int listen(std::string) override { return ++listeners; }
  void unlisten(int) override {}
  int listeners = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view call(reinterpret_cast<const char*>(data), size);
  const auto nul = call.find('\0');
  const std::string_view name = call.substr(0, nul);
  const std::string_view args_text = nul == std::string_view::npos ? "" : call.substr(nul + 1);

  const auto* command = desktop::find_command(name);
  if (command == nullptr) return 0;
  auto args = desktop::parse_args(name, args_text);
  if (!args) return 0;
  if (!desktop::check_args(*command, *args)) return 0;
  RecordingHost host;
  int answers = 0;
  desktop::dispatch(*command, host, *args, [&answers](bool, const std::string&) { ++answers; });
  if (answers != 1) __builtin_trap();
  return 0;
}
