/*
 * Builds the Linux frame sink by handing ExtensionSink the PipeWire opener and a steady clock.
 */
#include "relay/pipewire/platform_sink.hpp"
#include "relay/sink/extension_sink.hpp"

namespace vcam {

Expected<std::unique_ptr<FrameSink>> platform_sink() {
  return std::unique_ptr<FrameSink>(
      std::make_unique<ExtensionSink>(open_pipewire_writer, std::make_shared<rt::SteadyClock>()));
}

}  // namespace vcam
