/*
 * Pairs the PipeWire opener with a real steady clock, by which the sink spaces its open attempts.
 */
#include "vcam/sink/extension_sink.hpp"
#include "vcam/sink/pipewire/platform_sink.hpp"

namespace vcam {

Expected<std::unique_ptr<FrameSink>> platform_sink() {
  return std::unique_ptr<FrameSink>(
      std::make_unique<ExtensionSink>(open_pipewire_writer, std::make_shared<rt::SteadyClock>()));
}

}  // namespace vcam
