// The progress window: the launcher's default front end.
#pragma once

#include "launcher/options.h"

namespace vesk {

// Shows the window and runs the launch sequence on a worker thread per attempt; returns 0 once
// the window has been closed. Returns 1 with a message on standard error when no window can
// be shown at all.
int run_gui(const Options& args);

}  // namespace vesk
