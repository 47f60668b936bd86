// Whether the camera device is there, read from the process's PipeWire session (session.hpp). The
// app asks it before it installs the camera; the relay before it opens a writer.
#pragma once

#include <string_view>
#include <vantorel/camera_contract.hpp>

namespace vcam {

// True when a camera device with exactly this UID is published right now, as far as the process's
// session knows (false until PipeWire has described its graph); any thread, never waits.
[[nodiscard]] bool device_present(std::string_view uid = camera_contract::DEVICE_UID);

// Starts the process's PipeWire session now (session.hpp), so that PipeWire has described its
// graph by the time the first picture asks for the device. Never waits.
void connect_pipewire();

}  // namespace vcam
