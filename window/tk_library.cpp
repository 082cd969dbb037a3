#include "window/tk_library.h"

#include <dlfcn.h>
#include <tk.h>

#include <type_traits>

namespace vesk {

namespace {

// The run-time names of the Debian packages libtcl8.6 and libtk8.6, with and without the
// development link.
constexpr const char* TCL_NAMES[] = {"libtcl8.6.so", "libtcl8.6.so.0"};
constexpr const char* TK_NAMES[] = {"libtk8.6.so", "libtk8.6.so.0"};

template <std::size_t N>
void* open_first(const char* const (&names)[N], std::string& why) {
    for (const char* name : names) {
        // Global, so that Tk and any package that Tk loads find Tcl's symbols.
        if (void* handle = dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return handle;
        why = dlerror();
    }
    return nullptr;
}

template <typename F>
bool resolve(void* handle, const char* name, F& fn, std::string& why) {
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (!fn) why = std::string("symbol ") + name + " not found";
    return fn != nullptr;
}

// Checks at compile time that the pointer types match the headers' prototypes.
static_assert(std::is_same_v<decltype(TclTk::Tk_Init), decltype(&::Tk_Init)>);
static_assert(std::is_same_v<decltype(TclTk::Tk_MainLoop), decltype(&::Tk_MainLoop)>);

bool load(TclTk& api, std::string& why) {
    void* tcl = open_first(TCL_NAMES, why);
    if (!tcl) return false;
    void* tk = open_first(TK_NAMES, why);
    if (!tk) return false;
    // The libraries stay loaded for the rest of the process.
    return resolve(tcl, "Tcl_FindExecutable", api.FindExecutable, why) &&
           resolve(tcl, "Tcl_CreateInterp", api.CreateInterp, why) &&
           resolve(tcl, "Tcl_Init", api.Init, why) && resolve(tcl, "Tcl_EvalEx", api.EvalEx, why) &&
           resolve(tcl, "Tcl_GetStringResult", api.GetStringResult, why) &&
           resolve(tcl, "Tcl_GetStringFromObj", api.GetStringFromObj, why) &&
           resolve(tcl, "Tcl_SetVar2Ex", api.SetVar2Ex, why) &&
           resolve(tcl, "Tcl_NewStringObj", api.NewStringObj, why) &&
           resolve(tcl, "Tcl_CreateObjCommand", api.CreateObjCommand, why) &&
           resolve(tcl, "Tcl_CreateTimerHandler", api.CreateTimerHandler, why) &&
           resolve(tk, "Tk_Init", api.Tk_Init, why) &&
           resolve(tk, "Tk_MainLoop", api.Tk_MainLoop, why);
}

}  // namespace

const TclTk* load_tcl_tk(std::string& why) {
    static TclTk api;
    static std::string failure;
    static const bool loaded = load(api, failure);
    if (!loaded) why = failure;
    return loaded ? &api : nullptr;
}

}  // namespace vesk
