#include "tests/support/window_testing.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/sha256.h"

namespace vesk::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path p = fs::path(dir) / name;
        if (!dir.empty() && access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

namespace {

// Mouse clicks through XTEST. libX11 and libXtst come with x11-utils; only the few calls
// needed are declared here, so the tests link no X library.
class XTest {
  public:
    XTest() {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) return;
        open_ = reinterpret_cast<OpenDisplay>(dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<CloseDisplay>(dlsym(x11_, "XCloseDisplay"));
        sync_ = reinterpret_cast<Sync>(dlsym(x11_, "XSync"));
        motion_ = reinterpret_cast<FakeMotion>(dlsym(xtst_, "XTestFakeMotionEvent"));
        button_ = reinterpret_cast<FakeButton>(dlsym(xtst_, "XTestFakeButtonEvent"));
        key_ = reinterpret_cast<FakeKey>(dlsym(xtst_, "XTestFakeKeyEvent"));
        keysym_ = reinterpret_cast<StringToKeysym>(dlsym(x11_, "XStringToKeysym"));
        keycode_ = reinterpret_cast<KeysymToKeycode>(dlsym(x11_, "XKeysymToKeycode"));
    }
    ~XTest() {
        if (xtst_) dlclose(xtst_);
        if (x11_) dlclose(x11_);
    }
    XTest(const XTest&) = delete;
    XTest& operator=(const XTest&) = delete;

    void click(const std::string& display, int x, int y) {
        ASSERT_TRUE(open_ && close_ && sync_ && motion_ && button_) << "no libX11 or libXtst";
        void* d = open_(display.c_str());
        ASSERT_NE(d, nullptr) << "cannot open display " << display;
        motion_(d, 0, x, y, 0);
        sync_(d, 0);
        button_(d, 1, 1, 50);
        button_(d, 1, 0, 50);
        sync_(d, 0);
        close_(d);
    }

    // A press and release of the key named as X names it ("Return", "space"); keys joined by
    // "+" are pressed in order and released the other way ("Alt_L+space").
    void key(const std::string& display, const std::string& name) {
        ASSERT_TRUE(open_ && close_ && sync_ && key_ && keysym_ && keycode_)
            << "no libX11 or libXtst";
        void* d = open_(display.c_str());
        ASSERT_NE(d, nullptr) << "cannot open display " << display;
        std::vector<unsigned> codes;
        for (std::size_t from = 0;;) {
            const std::size_t plus = name.find('+', from);
            const std::string one = name.substr(from, plus - from);
            const unsigned code = keycode_(d, keysym_(one.c_str()));
            if (code == 0) {
                close_(d);
                FAIL() << "no key " << one << " on display " << display;
            }
            codes.push_back(code);
            if (plus == std::string::npos) break;
            from = plus + 1;
        }
        for (unsigned code : codes)
            key_(d, code, 1, 0);
        for (auto code = codes.rbegin(); code != codes.rend(); ++code)
            key_(d, *code, 0, 50);
        sync_(d, 0);
        close_(d);
    }

  private:
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    using Sync = int (*)(void*, int);
    using FakeMotion = int (*)(void*, int, int, int, unsigned long);
    using FakeButton = int (*)(void*, unsigned, int, unsigned long);
    using FakeKey = int (*)(void*, unsigned, int, unsigned long);
    using StringToKeysym = unsigned long (*)(const char*);
    using KeysymToKeycode = unsigned char (*)(void*, unsigned long);
    void* x11_ = nullptr;
    void* xtst_ = nullptr;
    OpenDisplay open_ = nullptr;
    CloseDisplay close_ = nullptr;
    Sync sync_ = nullptr;
    FakeMotion motion_ = nullptr;
    FakeButton button_ = nullptr;
    FakeKey key_ = nullptr;
    StringToKeysym keysym_ = nullptr;
    KeysymToKeycode keycode_ = nullptr;
};

}  // namespace

bool Xvfb::installed() {
    return find_program("Xvfb").has_value();
}

Xvfb::Xvfb() {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) return;
    dir_ = std::make_unique<TempDir>("vesk-xvfb-");
    const fs::path out = *dir_ / "xvfb.out";
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{xvfb->string(), "-displayfd", "1", "-screen", "0",
                                 std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + "x24",
                                 "-nolisten", "tcp"},
        ProcessOptions{}, out);
    // Xvfb writes its display number to the descriptor once it accepts clients.
    eventually(
        [&] {
            if (!fs::exists(out)) return false;
            for (const auto& line : split_lines(read_text(out)))
                if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
                    display_ = ":" + line;
            return !display_.empty() || !server_->running();
        },
        30s);
}

Xvfb::~Xvfb() = default;  // the server first, then its folder

ProcessResult Xvfb::tool(std::vector<std::string> argv) const {
    const auto program = find_program(argv[0]);
    if (!program) return {127, 0, "", argv[0] + " is not installed"};
    argv[0] = program->string();
    argv.insert(argv.begin() + 1, {"-display", display_});
    return run_process(argv);
}

std::string Xvfb::window_info(const std::string& title) const {
    std::string info;
    eventually(
        [&] {
            info = tool({"xwininfo", "-name", title}).out;
            return info.find("Map State: IsViewable") != std::string::npos;
        },
        30s);
    return info;
}

void Xvfb::click(int x, int y) const {
    XTest().click(display_, x, y);
}

void Xvfb::key(const std::string& name) const {
    XTest().key(display_, name);
}

void Xvfb::screenshot(const std::string& title, const fs::path& file) const {
    const std::string info = window_info(title);
    const auto at = info.find("Window id: ");
    if (at == std::string::npos) return;
    std::string id;
    std::istringstream(info.substr(at + 11)) >> id;
    screenshot_window(id, file);
}

void Xvfb::screenshot_window(const std::string& id, const fs::path& file) const {
    fs::create_directories(file.parent_path());
    const auto r = tool({"import", "-window", id, file.string()});
    if (r.exit_code != 0) std::cerr << "no screenshot: " << r.err << "\n";
}

int info_number(const std::string& info, const std::string& field) {
    const auto at = info.find(field);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + field.size());
}

std::vector<std::string> WindowLog::lines() const {
    if (!fs::exists(file_)) return {};
    std::string text = read_text(file_);
    text.erase(text.rfind('\n') + 1);  // a line still being written is not yet there
    return split_lines(text);
}

std::vector<std::string> WindowLog::logged(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : lines())
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
}

bool WindowLog::wait(const std::string& prefix, std::size_t n,
                     std::chrono::milliseconds timeout) const {
    return eventually([&] { return count(prefix) >= n; }, timeout);
}

std::vector<int> WindowLog::settled(const std::string& prefix) const {
    auto last = [&] {
        const auto found = logged(prefix);
        return found.empty() ? std::string() : found.back();
    };
    std::string line = last();
    for (int tries = 0; tries < 50; ++tries) {
        std::this_thread::sleep_for(200ms);
        const std::string again = last();
        if (again == line) break;
        line = again;
    }
    std::vector<int> numbers;
    std::istringstream words(line);
    for (std::string word; words >> word;)
        if (word.find_first_not_of("-0123456789") == std::string::npos)
            numbers.push_back(std::atoi(word.c_str()));
    return numbers;
}

Box WindowLog::button(const std::string& name) const {
    const auto n = settled(name + " at ");
    if (n.size() < 4) return {};
    return {n[0], n[1], n[2], n[3], n.size() > 4 ? n[4] : 0};
}

WindowPublication::WindowPublication() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, body] : files) {
        list.push_back(
            {{"p", path}, {"s", body.size()}, {"h", platform::sha256_hex(body)}, {"m", "a"}});
        server.put("/" + path, body);
    }
    const std::string version = nlohmann::json{{"format", 1}, {"version", "7"}}.dump();
    const std::string manifest =
        nlohmann::json{{"format", 1}, {"version", "7"}, {"files", list}}.dump();
    server.put("/version.json", version);
    server.put("/manifest.json", manifest);
    documents_ = static_cast<std::int64_t>(version.size() + manifest.size());
}

std::int64_t WindowPublication::total() const {
    std::int64_t n = 0;
    for (const auto& [path, body] : files)
        n += static_cast<std::int64_t>(body.size());
    return n;
}

std::string WindowPublication::downloading_status() const {
    char mb[32];
    std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(total()) / 1e6);
    return "업데이트 받는 중… (" + std::to_string(files.size()) + "개 · " + mb + "MB)";
}

std::string long_korean_path() {
    return "게임 데이터/지역별 배경 음악과 효과음 모음/첫 번째 대륙 북쪽 산맥의 마을들/"
           "눈 내리는 밤에 들리는 종소리와 바람 소리/오래된 성당 지하 묘지에서 울리는 노래/"
           "바닷가 등대지기가 남긴 일기와 편지 묶음/해가 지는 언덕 위 풍차 마을의 축제 음악/"
           "마지막 장면에서 흐르는 긴 노래의 전체 판 녹음.ogg";
}

void publish_missing_file(TestHttpServer& server, const std::string& version,
                          const std::string& path) {
    const nlohmann::json file{{"p", path}, {"s", 1000}, {"h", std::string(64, 'a')}, {"m", "a"}};
    server.put("/version.json", nlohmann::json{{"format", 1}, {"version", version}}.dump());
    server.put("/manifest.json",
               nlohmann::json{{"format", 1}, {"version", version}, {"files", {file}}}.dump());
}

std::size_t logged_chars(const std::string& logged_text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < logged_text.size(); ++i) {
        if (logged_text.compare(i, 2, "\\n") == 0) ++i;
        // Every byte but a continuation byte (10xxxxxx) begins a character.
        if ((static_cast<unsigned char>(logged_text[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
}

void expect_detail_shown_whole(const WindowLog& log, double scale) {
    auto px = [&](int pixels) { return static_cast<int>(pixels * scale + 0.5); };
    const auto detail = log.settled("detail-box ");  // x y w h, then the size its text needs
    const auto window = log.settled("window ");
    ASSERT_EQ(detail.size(), 6u) << "no detail line in the log";
    ASSERT_EQ(window.size(), 2u) << "no window size in the log";
    const Box box{detail[0], detail[1], detail[2], detail[3]};
    const Box close = log.button("close");
    EXPECT_LE(detail[4], box.w) << "the text is wider than its line";
    EXPECT_LE(detail[5], box.h) << "the text has more lines than its line shows";
    EXPECT_GE(box.x, px(16));
    EXPECT_LE(box.x + box.w, window[0] - px(16)) << "the line runs past the window's margin";
    EXPECT_LE(box.y + box.h + px(10), close.y) << "the buttons cover the text";
    EXPECT_GT(close.h, 0);
    EXPECT_LE(close.y + close.h, window[1]) << "the buttons fall off the window";
}

}  // namespace vesk::testing
