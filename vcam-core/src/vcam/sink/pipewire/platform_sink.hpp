// What the PipeWire target (`vcam_sink_pipewire`) adds to the core: the camera writer over
// PipeWire, the device check, and the platform's frame and audio sinks. Only that target defines
// them.
#pragma once

#include <memory>
#include <string_view>
#include <vantorel/camera_contract.hpp>

#include "vcam/expected.hpp"
#include "vcam/sink/audio_sink.hpp"
#include "vcam/sink/camera_writer.hpp"
#include "vcam/sink/frame_sink.hpp"

namespace vcam {

// Opens a writer on the input of the camera device `uid` (an `OpenWriter`), a stream of the
// process's PipeWire session (session.hpp). The device is looked up in the session's registry:
// `NotYet` until PipeWire has described its graph. Opening waits neither for PipeWire's answer nor
// for the writer to link.
[[nodiscard]] OpenedWriter open_pipewire_writer(std::string_view uid, std::int32_t width,
                                                std::int32_t height);

// True when a camera device with exactly this UID is published right now, as far as the process's
// session knows (false until PipeWire has described its graph); any thread, never waits.
[[nodiscard]] bool device_present(std::string_view uid = camera_contract::DEVICE_UID);

// Starts the process's PipeWire session now (session.hpp), so that PipeWire has described its
// graph by the time the first picture asks for the device. Never waits.
void connect_pipewire();

// The platform's frame sink: on Linux a new ExtensionSink over PipeWire writers, nothing opened
// yet.
[[nodiscard]] Expected<std::unique_ptr<FrameSink>> platform_sink();

// The platform's audio sink: the feed of "Vantorel Microphone", opened at the first push (on
// Linux a PipeWire stream linked to the daemon's feed node, never to anything else).
[[nodiscard]] std::shared_ptr<AudioSink> platform_audio_sink();

}  // namespace vcam
