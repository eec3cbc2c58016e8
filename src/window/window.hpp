// The desktop window, as seen from the process entry. This header is free
// of Qt so the entry compiles without it; everything Qt lives behind it.
#pragma once
#include <string>

#include "host/desktop_app.hpp"
#include "util/error.hpp"

namespace orx::window {

// True when a display server is named (DISPLAY or WAYLAND_DISPLAY) and, for
// a local one, its socket exists.
bool hasDisplay();

// What the web engine needs before any Qt object exists: the "orx" URL
// scheme, shared GL contexts and, when running as root (where Chromium's
// sandbox cannot work), QTWEBENGINE_DISABLE_SANDBOX=1. Idempotent.
void prepareProcess();

// Opens the window on the shell page and runs it until it is closed or
// requestClose is honoured. Calls app.setWindowContext once the window
// exists (start-up hook) and app.stop() when the window closes (shut-down
// hook). REQUIRES: called once per process, on the main thread.
Status runWindow(host::DesktopApp& app, const std::string& program);

// Thread-safe: asks the running window to close, as if the operator closed
// it. False when no window runs.
bool requestClose();

}  // namespace orx::window
