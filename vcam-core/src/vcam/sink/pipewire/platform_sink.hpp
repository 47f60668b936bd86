// What the PipeWire target (`vcam_sink_pipewire`) adds to the core: the extension client over
// PipeWire, the device check and the platform's frame sink. Only that target defines them.
#pragma once

#include <memory>

#include "vcam/expected.hpp"
#include "vcam/sink/extension_sink.hpp"
#include "vcam/sink/frame_sink.hpp"

namespace vcam {

// The extension client over PipeWire (the vtvc_ functions).
[[nodiscard]] std::shared_ptr<ExtensionClient> pipewire_extension_client();

// True when the camera daemon's device is published right now.
[[nodiscard]] bool device_present();

// The platform's frame sink: on Linux a new ExtensionSink over the PipeWire extension client,
// nothing opened yet.
[[nodiscard]] Expected<std::unique_ptr<FrameSink>> platform_sink();

}  // namespace vcam
