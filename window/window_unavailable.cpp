#include <cstdio>

#include "window/window.h"

namespace vesk {

int run_gui(const Options&) {
    std::fputs("창을 열 수 없습니다. --headless 로 실행해 주세요.\n", stderr);
    return 1;
}

}  // namespace vesk
