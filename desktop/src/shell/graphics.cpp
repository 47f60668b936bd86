/*
 * Finds out which OpenGL renderer the machine offers and, from its name, whether the web engine
 * should draw without the GPU. The answer reaches the engine through the
 * QTWEBENGINE_CHROMIUM_FLAGS environment variable, so fit_web_engine_to_graphics has to run after
 * the QApplication exists and before the engine starts.
 */
#include "shell/graphics.hpp"

#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "app/log_targets.hpp"
#include "vcam/log/log.hpp"

namespace desktop {
namespace {

// Renderer names of Mesa's and other software rasterizers.
constexpr std::array<std::string_view, 5> SOFTWARE_RENDERERS = {"llvmpipe", "softpipe", "swrast",
                                                                "software rasterizer", "lavapipe"};

std::string lower(std::string text) {
  // Goes through unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<std::string> gl_renderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  if (!context.create() || !context.makeCurrent(&surface)) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  // Copied while the context is current, since the string belongs to the GL implementation. A null
  // name leaves the result empty, just as a failed context does.
  if (name != nullptr) renderer = name;
  context.doneCurrent();
  return renderer;
}

bool draws_in_software(const std::optional<std::string>& renderer) {
  // No known renderer counts as software.
  if (!renderer) return true;
  const auto name = lower(*renderer);
  // A substring match, because drivers add details to the name: "llvmpipe (LLVM, 256 bits)" is
  // found by "llvmpipe".
  return std::any_of(SOFTWARE_RENDERERS.begin(), SOFTWARE_RENDERERS.end(),
                     [&name](std::string_view soft) { return name.find(soft) != name.npos; });
}

void fit_web_engine_to_graphics() {
  auto log = vcam::log::get(log_target::DESKTOP);
  log->info("Qt {}, web engine {} (Chromium {}, security fixes up to {}); windows through {}",
            qVersion(), qWebEngineVersion(), qWebEngineChromiumVersion(),
            qWebEngineChromiumSecurityPatchVersion(),
            QGuiApplication::platformName().toStdString());
  const auto renderer = gl_renderer();
  if (!draws_in_software(renderer)) {
    log->info("OpenGL renderer: {}", *renderer);
    return;
  }
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--disable-gpu")) {
    // Flags already in the environment are kept: "--a" becomes "--a --disable-gpu", while an empty
    // value gets no leading space.
    flags.append(flags.isEmpty() ? "" : " ").append("--disable-gpu");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  }
  log->info("OpenGL renderer: {}; no GPU acceleration, the web engine draws in software",
            renderer.value_or("none"));
}

}  // namespace desktop
