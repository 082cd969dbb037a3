// Identifiers of the resources compiled into VeskLauncher.exe (VeskLauncher.rc.in).
#pragma once

namespace vesk {

inline constexpr int IDI_VESK = 1;  // the window's icon

}  // namespace vesk
