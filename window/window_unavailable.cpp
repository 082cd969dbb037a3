// The window front end of a build that has no window yet (Windows, until the native window
// arrives): it says so and points to console mode, as the Linux launcher does without a display.
#include <cstdio>

#include "platform/platform.h"
#include "window/window.h"

namespace vesk {

int run_gui(const Options& /*args*/) {
    platform::write_text(stderr,
                         "창을 열 수 없습니다: 이 빌드에는 아직 창이 없습니다\n"
                         "창 없이 실행하려면 --headless 를 붙여 주세요.\n");
    std::fflush(stderr);
    return 1;
}

}  // namespace vesk
