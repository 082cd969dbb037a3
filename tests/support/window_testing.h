// The progress window under test, on Linux and (through Wine) Windows alike: an X server of the
// tests' own (Xvfb), clicks through the XTEST extension, the X tools that read a window
// (xwininfo, xprop) and take its picture (ImageMagick's import), and the window's test log
// (VESK_TEST_WINDOW_LOG, window/window.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_http_server.h"

namespace vesk::testing {

std::optional<std::filesystem::path> find_program(const std::string& name);
std::vector<std::string> split_lines(const std::string& text);
// Polls `condition` every 50 ms; its last answer after the time-out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Xvfb of 1280 x 1024 on a display number that it picks itself.
class Xvfb {
  public:
    static constexpr int WIDTH = 1280, HEIGHT = 1024;
    Xvfb();  // display() is empty when Xvfb is missing or did not start
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    static bool installed();
    const std::string& display() const { return display_; }

    // An X tool (xwininfo, xprop, import, ...) run against this display.
    ProcessResult tool(std::vector<std::string> argv) const;
    // xwininfo of the window with this title once it is viewable; what it said last otherwise.
    std::string window_info(const std::string& title) const;
    // A left click at (x, y) of the screen; a test failure when XTEST cannot be used.
    void click(int x, int y) const;
    // A key pressed and released, to the window under the pointer ("Return", "space"); keys
    // joined by "+" are held together ("Alt_L+space").
    void key(const std::string& name) const;
    // A picture of the window with this title, into the build folder's artifacts/ for people to
    // look at; nothing but a note on standard error when it cannot be taken.
    void screenshot(const std::string& title, const std::filesystem::path& file) const;
    // The same, of the window with this X id ("0x600001").
    void screenshot_window(const std::string& id, const std::filesystem::path& file) const;

  private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

// A number that xwininfo prints after `field` ("Absolute upper-left X:"); -1 when absent.
int info_number(const std::string& info, const std::string& field);

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    int need = 0;  // the width its text asks for, where the window says (Tk)
    bool operator==(const Box&) const = default;
};

// The window's test log.
class WindowLog {
  public:
    explicit WindowLog(std::filesystem::path file) : file_(std::move(file)) {}
    const std::filesystem::path& file() const { return file_; }

    std::vector<std::string> lines() const;  // whole lines only
    // The lines that begin with `prefix` ("status "), without it.
    std::vector<std::string> logged(const std::string& prefix) const;
    std::size_t count(const std::string& prefix) const { return logged(prefix).size(); }
    bool wait(const std::string& prefix, std::size_t count,
              std::chrono::milliseconds timeout) const;

    // The last line that begins with `prefix`, read again until it holds still (a move logs a
    // few lines at once); its numbers after the prefix.
    std::vector<int> settled(const std::string& prefix) const;
    // Where the button NAME ("close", "retry") stands now.
    Box button(const std::string& name) const;

  private:
    std::filesystem::path file_;
};

// A publication of three client files served on loopback (the tests slow the big one down).
struct WindowPublication {
    TestHttpServer server;
    std::map<std::string, std::string> files{
        {"readme.txt", "Vesk\n"},
        {"data/small.dat", std::string(70'000, 's')},
        {"data/big.dat", std::string(3'200'000, 'b')},
    };

    WindowPublication();
    std::int64_t total() const;
    // The bytes of version.json and manifest.json.
    std::int64_t documents() const { return documents_; }
    // The status line while these files download: "업데이트 받는 중… (3개 · 3.3MB)".
    std::string downloading_status() const;

  private:
    std::int64_t documents_ = 0;
};

// The longest failure texts the launcher writes come from a download that fails: the file's
// path, " 받기 실패", and the cause. A path of well over 160 Korean characters (spaces and
// folders among them), so that the text is cut to 160 characters of Korean.
std::string long_korean_path();
// Publishes `version` on `server`, listing one file at `path` that the server does not have.
void publish_missing_file(TestHttpServer& server, const std::string& version,
                          const std::string& path);

// How many characters a line of the log stands for: UTF-8 characters, a logged "\\n" as one.
std::size_t logged_chars(const std::string& logged_text);

// Checks that the detail line shows all of its text: it has the room its text needs at its
// width, lies within the window's margins (`scale` times 16 pixels) and above the buttons, which
// lie within the window too.
void expect_detail_shown_whole(const WindowLog& log, double scale = 1.0);

}  // namespace vesk::testing
