// What the machine's OpenGL is, for the web engine: on a machine without GPU acceleration (a
// software rasterizer such as llvmpipe, a virtual display, or no OpenGL at all) the engine's GPU
// path draws nothing, so it is told to draw in software there; machines with acceleration keep it.
#pragma once

#include <optional>
#include <string>

namespace desktop {

// The OpenGL renderer's name, or nothing when no OpenGL context can be made. Needs the
// QApplication; UI thread.
[[nodiscard]] std::optional<std::string> gl_renderer();

// Whether `renderer` (as gl_renderer gives it) draws in software.
[[nodiscard]] bool draws_in_software(const std::optional<std::string>& renderer);

// Before the web engine starts: adds --disable-gpu to the engine's Chromium flags when OpenGL
// draws in software, and logs the decision and the Qt and engine versions in use.
void fit_web_engine_to_graphics();

}  // namespace desktop
