// The progress window: the launcher's default front end.
#pragma once

#include "launch/options.h"

namespace vesk {

inline constexpr const char* APP = "Vesk";  // the window's title

// Shows the window and runs the launch sequence on a worker thread per attempt; returns 0 once
// the window has been closed, whatever the outcome. Returns 1 with a message on standard error
// that names --headless when no window can be shown at all (no display, Tcl/Tk missing on
// Linux). Linux: Tk (window.cpp); Windows: native controls (window_win32.cpp).
//
// Test hook: when the environment variable VESK_TEST_WINDOW_LOG names a file, the window
// appends to it what a test cannot read through the X server: the font family it chose
// ("font F"), every change of the status and detail lines ("status T", "detail T", line breaks
// written as \n), when the retry button appears or disappears ("retry shown", "retry hidden"),
// and the failure's "로그 보기" button ("log shown", "log hidden"; "show log PATH" when pressed),
// where the buttons stand whenever they appear or move ("close at X Y W H", "retry at X Y W H",
// "repair at X Y W H", "log at X Y W H"; the repair button appears and goes with the retry
// button),
// where the detail line stands and the size its text needs at that width
// ("detail-box X Y W H needs W H"), and the size of the window's inside ("window W H"); all in
// pixels from the top-left corner of the window's inside. The Windows window also logs its
// whole frame on the screen ("frame at X Y W H") and the work area of the monitor it is
// centred on ("work area X Y W H"). The pause button is logged like the retry button ("pause
// shown", "pause hidden", "pause at X Y W H"), its use as "paused" and "resumed"; the limit as
// the player sets it ("limit set N", bytes per second, 0 for none; "limit refused TEXT"), the Tk
// window's limit button and dialog ("limit at X Y W H", "limit dialog shown", "limit dialog
// closed"), the Windows window's limit menu when it opens ("limit menu shown"). Only tests set
// it.
//
// Test hook: VESK_TEST_HTTP_TIMEOUT_MS (launcher/app.cpp) shortens the HTTP time-out.
int run_gui(const Options& args);

}  // namespace vesk
