// What the relay's PipeWire target (`relay_pipewire`) adds: the camera writer over PipeWire and
// the platform's frame and audio sinks. Only that target defines them; the device check is the
// shared one (vcam/pipewire/device.hpp).
#pragma once

#include <memory>
#include <string_view>
#include <vantorel/camera_contract.hpp>

#include "relay/sink/audio_sink.hpp"
#include "relay/sink/camera_writer.hpp"
#include "relay/sink/frame_sink.hpp"
#include "vcam/expected.hpp"
#include "vcam/pipewire/device.hpp"

namespace vcam {

// Opens a writer on the input of the camera device `uid` (an `OpenWriter`), a stream of the
// process's PipeWire session (session.hpp). The device is looked up in the session's registry:
// `NotYet` until PipeWire has described its graph. Opening waits neither for PipeWire's answer nor
// for the writer to link.
[[nodiscard]] OpenedWriter open_pipewire_writer(std::string_view uid, std::int32_t width,
                                                std::int32_t height);

// The platform's frame sink: on Linux a new ExtensionSink over PipeWire writers, nothing opened
// yet.
[[nodiscard]] Expected<std::unique_ptr<FrameSink>> platform_sink();

// The platform's audio sink: the feed of "Vantorel Microphone", opened at the first push (on
// Linux a PipeWire stream linked to the daemon's feed node, never to anything else).
[[nodiscard]] std::shared_ptr<AudioSink> platform_audio_sink();

}  // namespace vcam
