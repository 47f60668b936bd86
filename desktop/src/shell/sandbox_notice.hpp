// Tells the user, once, that the web view runs without its sandbox: why, what it means, and how to
// restore it (with the approval's button where polkit can ask). Shown again only for another
// reason than the last one shown (`<config_home>/io.vantorel.desktop/web-sandbox-notice`).
#pragma once

namespace desktop {

class App;

// After the main window exists; does nothing while the web view runs with its sandbox, or as root.
void notice_web_sandbox(App& app);

}  // namespace desktop
