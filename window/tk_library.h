// Tcl/Tk 8.6, loaded at run time when the window is chosen: the launcher executables do not
// link them, so console mode (--headless) runs on a machine without them. tcl.h serves only for
// types; every function is resolved from the loaded libraries.
#pragma once

#include <tcl.h>

#include <string>

namespace vesk {

// The handful of Tcl/Tk functions the window uses.
struct TclTk {
    decltype(&::Tcl_FindExecutable) FindExecutable;
    decltype(&::Tcl_CreateInterp) CreateInterp;
    decltype(&::Tcl_Init) Init;
    decltype(&::Tcl_EvalEx) EvalEx;
    decltype(&::Tcl_GetStringResult) GetStringResult;
    decltype(&::Tcl_GetStringFromObj) GetStringFromObj;
    decltype(&::Tcl_SetVar2Ex) SetVar2Ex;
    decltype(&::Tcl_NewStringObj) NewStringObj;
    decltype(&::Tcl_CreateObjCommand) CreateObjCommand;
    decltype(&::Tcl_CreateTimerHandler) CreateTimerHandler;
    int (*Tk_Init)(Tcl_Interp*);
    void (*Tk_MainLoop)();
};

// Loads libtcl8.6 and libtk8.6 (once per process) and resolves the functions. Returns nullptr
// with the reason in `why` when they cannot be loaded. Main thread only.
const TclTk* load_tcl_tk(std::string& why);

}  // namespace vesk
