#include <vantorel/camera_contract.hpp>

#include "vcam/sink/pipewire/platform_sink.hpp"
#include "vcam/sink/pipewire/vtvc.h"

namespace vcam {
namespace {

class VtvcClient final : public ExtensionClient {
 public:
  vtvc_sink* open(const char* uid, std::int32_t width, std::int32_t height,
                  std::int32_t* out_code) override {
    return vtvc_sink_open(uid, width, height, out_code);
  }
  std::int32_t push(vtvc_sink* sink, const std::uint8_t* src, std::size_t stride) override {
    return vtvc_sink_push(sink, src, stride);
  }
  void close(vtvc_sink* sink) override { vtvc_sink_close(sink); }
};

}  // namespace

std::shared_ptr<ExtensionClient> pipewire_extension_client() {
  return std::make_shared<VtvcClient>();
}

bool device_present() {
  const std::string uid(camera_contract::DEVICE_UID);
  return vtvc_device_present(uid.c_str()) == 1;
}

Expected<std::unique_ptr<FrameSink>> platform_sink() {
  return std::unique_ptr<FrameSink>(std::make_unique<ExtensionSink>(
      pipewire_extension_client(), std::make_shared<rt::SteadyClock>()));
}

}  // namespace vcam
