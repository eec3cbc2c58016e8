// Running without a window: the first-run questions of the shell page are
// asked on the terminal, or taken from the environment when there is none.
#pragma once
#include <cstdio>

#include "host/desktop_app.hpp"

namespace orx::host {

// Walks the first run (relay credentials, then the administrator account)
// through the bridge methods. Returns 0 when the station is running, or the
// process exit status after a failure it printed.
int runFirstRun(DesktopApp& app, std::FILE* in, bool interactive);

// Restores terminal echo if a password prompt switched it off.
void restoreTerminal();

}  // namespace orx::host
