// The progress window on Windows: native controls (common controls 6, through the manifest) that
// copy the ProgressModel's state, as window.cpp does with Tk, and the same layout in pixels at
// 96 DPI, scaled by the window's DPI. Only the main thread runs this file; worker threads reach
// the window only through the EventQueue.
#include <windows.h>
// windows.h first: the common controls' header builds on it.
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "launch/client_settings.h"
#include "launch/launch.h"
#include "platform/platform.h"
#include "platform/windows_error.h"
#include "update/transfer_gate.h"
#include "window/font_family.h"
#include "window/progress_model.h"
#include "window/resources.h"
#include "window/window.h"

namespace vesk {

namespace {

constexpr UINT PUMP_MS = 100;
constexpr UINT CLOSE_DELAY_MS = 300;  // after `finish`, so that the full bar is seen
constexpr const wchar_t* TEST_LOG_ENV = L"VESK_TEST_WINDOW_LOG";
constexpr const wchar_t* CLASS_NAME = L"VeskProgressWindow";

// The layout in pixels at 96 DPI, the Tk window's: 470 x 170, a margin of 16 on every side, the
// bar 10 below the status line and 4 above the detail line, the buttons 10 below that.
constexpr int WIDTH = 470;
constexpr int HEIGHT = 170;
constexpr int MARGIN = 16;
constexpr int BAR_ABOVE = 10;
constexpr int BAR_BELOW = 4;
constexpr int BAR_THICKNESS = 19;
constexpr int ROW_ABOVE = 10;
constexpr int BUTTON_MIN_WIDTH = 92;
constexpr int BUTTON_TEXT_PADDING = 24;
constexpr int BUTTON_HEIGHT = 28;
constexpr int BUTTON_GAP = 8;
constexpr int STATUS_POINTS = 11;
constexpr int DETAIL_POINTS = 9;

// Fixed size: no thick frame, no maximise box.
constexpr DWORD STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD EX_STYLE = 0;
// The detail line wraps as a multi-line edit control does, which also breaks a word longer
// than the line; measured with the same flags the control draws with.
constexpr UINT DETAIL_TEXT_FLAGS = DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX | DT_EXPANDTABS;

enum : int { ID_CLOSE = 101, ID_RETRY = 102, ID_REPAIR = 103, ID_SHOW_LOG = 104, ID_PAUSE = 105 };
// The limit's choices on the window's system menu: commands of the system menu keep their low
// four bits clear.
constexpr UINT ID_LIMIT_FIRST = 0x0100;
constexpr std::int64_t LIMIT_CHOICES[] = {0, 500'000, 1'000'000, 2'000'000, 5'000'000, 10'000'000};
constexpr const wchar_t* LIMIT_MENU_TEXT = L"받는 속도 제한";
enum : UINT_PTR { PUMP_TIMER = 1, CLOSE_TIMER = 2 };

struct GdiDelete {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};
using Font = std::unique_ptr<std::remove_pointer_t<HFONT>, GdiDelete>;

struct IconDestroy {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using Icon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDestroy>;

// Windows 10's per-monitor DPI calls, looked up when first needed so that the launcher still
// starts on a system without them (the system DPI serves there).
template <typename Function>
Function user32_function(const char* name) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    const FARPROC found = user32 ? GetProcAddress(user32, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

UINT dpi_of(HWND window) {
    static const auto get = user32_function<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
    if (get) return get(window);
    HDC dc = GetDC(window);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
    if (dc) ReleaseDC(window, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The outer size of a window whose client area is `width` x `height` at `dpi`.
SIZE frame_size(int width, int height, UINT dpi) {
    static const auto adjust = user32_function<BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT)>(
        "AdjustWindowRectExForDpi");
    RECT r{0, 0, width, height};
    if (!adjust || !adjust(&r, STYLE, FALSE, EX_STYLE, dpi))
        AdjustWindowRectEx(&r, STYLE, FALSE, EX_STYLE);
    return {r.right - r.left, r.bottom - r.top};
}

int system_metric(int index, UINT dpi) {
    static const auto get = user32_function<int(WINAPI*)(int, UINT)>("GetSystemMetricsForDpi");
    return get ? get(index, dpi) : GetSystemMetrics(index);
}

Font make_font(const std::string& family, int points, bool bold, UINT dpi) {
    LOGFONTW f{};
    f.lfHeight = -MulDiv(points, static_cast<int>(dpi), 72);
    f.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    f.lfCharSet = DEFAULT_CHARSET;
    f.lfQuality = CLEARTYPE_QUALITY;
    const std::wstring name = platform::widen(family);
    name.copy(f.lfFaceName, LF_FACESIZE - 1);
    return Font(CreateFontIndirectW(&f));
}

std::wstring text_of(HWND control) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// A control shows a line break only as CR LF.
std::wstring control_text(const std::string& utf8) {
    std::wstring text;
    for (wchar_t c : platform::widen(utf8)) {
        if (c == L'\n') text += L'\r';
        text += c;
    }
    return text;
}

int cannot_show(const std::string& why) {
    platform::attach_console();
    platform::write_text(stderr, "창을 열 수 없습니다: " + why +
                                     "\n창 없이 실행하려면 --headless 를 붙여 주세요.\n");
    std::fflush(stderr);
    return 1;
}

class Window {
  public:
    explicit Window(const Options& args) : queue_(std::make_shared<EventQueue>()) {
        if (const wchar_t* log = _wgetenv(TEST_LOG_ENV)) test_log_ = log;
        Options with_gate = args;
        with_gate.gate = gate_;
        args_ = std::make_shared<const Options>(std::move(with_gate));
        limit_ = args.max_rate > 0
                     ? args.max_rate
                     : read_client_settings(platform::path_from_utf8(args.client_dir)).max_rate;
        model_.set_limit(limit_);
    }

    ~Window() {
        if (hwnd_) DestroyWindow(hwnd_);  // a window left by a failed build
        if (registered_) UnregisterClassW(CLASS_NAME, GetModuleHandleW(nullptr));
    }

    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Builds the window and shows it; false with the system's reason when it cannot.
    bool build(std::string& why) {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Window::procedure;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
        wc.lpszClassName = CLASS_NAME;
        if (!RegisterClassExW(&wc)) return failed(why);
        registered_ = true;

        family_ = hangul_font_family(installed_hangul_families());
        // Made hidden where the DPI is known, laid out for it, then centred and shown.
        if (!CreateWindowExW(EX_STYLE, CLASS_NAME, platform::widen(APP).c_str(), STYLE, 0, 0, WIDTH,
                             HEIGHT, nullptr, nullptr, instance, this))
            return failed(why);
        status_ = control(WC_STATICW, L"", SS_LEFTNOWORDWRAP | SS_NOPREFIX | SS_ENDELLIPSIS, 0);
        bar_ = control(PROGRESS_CLASSW, L"", 0, 0);
        detail_ = control(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, 0);
        close_ = control(WC_BUTTONW, L"닫기", BS_PUSHBUTTON | WS_TABSTOP, ID_CLOSE);
        retry_ = control(WC_BUTTONW, L"다시 시도", BS_PUSHBUTTON | WS_TABSTOP, ID_RETRY);
        repair_ = control(WC_BUTTONW, L"검사 후 복구", BS_PUSHBUTTON | WS_TABSTOP, ID_REPAIR);
        show_log_ = control(WC_BUTTONW, L"로그 보기", BS_PUSHBUTTON | WS_TABSTOP, ID_SHOW_LOG);
        pause_ = control(WC_BUTTONW, platform::widen(PAUSE_TEXT).c_str(),
                         BS_PUSHBUTTON | WS_TABSTOP, ID_PAUSE);
        if (!status_ || !bar_ || !detail_ || !close_ || !retry_ || !repair_ || !show_log_ ||
            !pause_)
            return failed(why);
        ShowWindow(retry_, SW_HIDE);
        ShowWindow(repair_, SW_HIDE);
        ShowWindow(show_log_, SW_HIDE);
        ShowWindow(pause_, SW_HIDE);
        add_limit_menu();
        SendMessageW(bar_, PBM_SETRANGE32, 0, BAR_MAX);

        dpi_ = dpi_of(hwnd_);
        use_dpi();
        centre();
        log("font " + family_);
        ShowWindow(hwnd_, SW_SHOWNORMAL);
        SetFocus(close_);
        return true;
    }

    // An attempt with the window's options; `repair`: one that checks every file (the failure
    // state's repair button).
    void start(bool repair = false) {
        // A new attempt is never held by the last one's pause.
        gate_->resume();
        model_.set_paused(false);
        model_.begin_attempt();
        apply();
        std::shared_ptr<const Options> args = args_;
        if (repair) args = with_repair(*args_);
        // Detached: closing the window must not wait for a running attempt. The thread owns
        // what it uses, so it may outlive this window.
        std::thread([args, queue = queue_] { runner(work, *args, *queue); }).detach();
    }

    void pump() {
        if (model_.finished()) return;
        // The controls change once per call; the test log sees every step.
        std::function<void()> log_each;
        if (!test_log_.empty()) log_each = [this] { log_changes(); };
        const bool go_on = model_.pump(*queue_, log_each);
        apply();
        if (!go_on) {
            KillTimer(hwnd_, PUMP_TIMER);
            SetTimer(hwnd_, CLOSE_TIMER, CLOSE_DELAY_MS, nullptr);
        }
    }

    void start_pumping() { SetTimer(hwnd_, PUMP_TIMER, PUMP_MS, nullptr); }

    HWND handle() const { return hwnd_; }

  private:
    bool failed(std::string& why) {
        why = platform::windows_error(GetLastError()).message();
        return false;
    }

    HWND control(const wchar_t* kind, const wchar_t* text, DWORD style, int id) {
        return CreateWindowExW(0, kind, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                               GetModuleHandleW(nullptr), nullptr);
    }

    int scaled(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }

    // Fonts and icons for the current DPI, then the layout.
    void use_dpi() {
        Font status = make_font(family_, STATUS_POINTS, true, dpi_);
        Font detail = make_font(family_, DETAIL_POINTS, false, dpi_);
        // The controls take the new fonts before the old ones are deleted.
        SendMessageW(status_, WM_SETFONT, reinterpret_cast<WPARAM>(status.get()), TRUE);
        for (HWND c : {detail_, close_, retry_, repair_, show_log_, pause_})
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(detail.get()), TRUE);
        status_font_ = std::move(status);
        detail_font_ = std::move(detail);
        set_icons();
        layout();
    }

    // The icon compiled into the executable, at the sizes this DPI asks for. Without it the
    // window keeps the system's default icon.
    void set_icons() {
        auto load = [&](int metric) {
            const int size = system_metric(metric, dpi_);
            return Icon(
                static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_VESK),
                                              IMAGE_ICON, size, size, LR_DEFAULTCOLOR)));
        };
        Icon big = load(SM_CXICON), small = load(SM_CXSMICON);
        SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big.get()));
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small.get()));
        big_icon_ = std::move(big);
        small_icon_ = std::move(small);
    }

    // The size that `text` takes in `font` when wrapped to `width`.
    SIZE measure(HFONT font, const std::wstring& text, int width) const {
        RECT r{0, 0, width, 0};
        HDC dc = GetDC(hwnd_);
        if (!dc) return {0, 0};
        const HGDIOBJ old = SelectObject(dc, font);
        DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &r, DT_CALCRECT | DETAIL_TEXT_FLAGS);
        SelectObject(dc, old);
        ReleaseDC(hwnd_, dc);
        return {r.right - r.left, r.bottom - r.top};
    }

    int button_width(HWND button) const {
        return std::max(scaled(BUTTON_MIN_WIDTH),
                        static_cast<int>(measure(detail_font_.get(), text_of(button), 10000).cx) +
                            scaled(BUTTON_TEXT_PADDING));
    }

    // Places the controls for the current DPI and detail text. A detail of several lines (a
    // failure's text) makes the window taller by those lines, so that all of it shows; a
    // detail of one line gives the window its usual height again.
    void layout() {
        const int width = scaled(WIDTH), inner = width - 2 * scaled(MARGIN);
        const int status_height = measure(status_font_.get(), L"가", inner).cy;
        const int line = measure(detail_font_.get(), L"가", inner).cy;
        const int detail_height = std::max(
            line, static_cast<int>(measure(detail_font_.get(), text_of(detail_), inner).cy));

        int y = scaled(MARGIN);
        place(status_, scaled(MARGIN), y, inner, status_height);
        y += status_height + scaled(BAR_ABOVE);
        place(bar_, scaled(MARGIN), y, inner, scaled(BAR_THICKNESS));
        y += scaled(BAR_THICKNESS) + scaled(BAR_BELOW);
        place(detail_, scaled(MARGIN), y, inner, detail_height);
        y += detail_height + scaled(ROW_ABOVE);
        // The buttons stand at the row's right end; the retry button, when shown, 8 pixels
        // left of the close button, the repair button 8 pixels left of the retry button, and the
        // log's button 8 pixels left of that.
        const int close_width = button_width(close_), retry_width = button_width(retry_);
        const int close_x = width - scaled(MARGIN) - close_width;
        const int retry_x = close_x - scaled(BUTTON_GAP) - retry_width;
        const int show_log_width = button_width(show_log_);
        place(close_, close_x, y, close_width, scaled(BUTTON_HEIGHT));
        place(retry_, retry_x, y, retry_width, scaled(BUTTON_HEIGHT));
        const int repair_width = button_width(repair_);
        const int repair_x = retry_x - scaled(BUTTON_GAP) - repair_width;
        place(repair_, repair_x, y, repair_width, scaled(BUTTON_HEIGHT));
        place(show_log_, repair_x - scaled(BUTTON_GAP) - show_log_width, y, show_log_width,
              scaled(BUTTON_HEIGHT));
        // The pause button, shown only while files come, where the retry button stands.
        const int pause_width = std::max(button_width(pause_), pause_width_at_least());
        place(pause_, close_x - scaled(BUTTON_GAP) - pause_width, y, pause_width,
              scaled(BUTTON_HEIGHT));

        const int height = std::max(scaled(HEIGHT) + detail_height - line,
                                    y + scaled(BUTTON_HEIGHT) + scaled(MARGIN));
        RECT client{};
        GetClientRect(hwnd_, &client);
        if (client.right != width || client.bottom != height) {
            const SIZE frame = frame_size(width, height, dpi_);
            SetWindowPos(hwnd_, nullptr, 0, 0, frame.cx, frame.cy,
                         SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        }
        log_layout();
    }

    void place(HWND control, int x, int y, int width, int height) {
        SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // Centred on the work area of the monitor that holds the window (the primary one, where
    // it is made).
    void centre() {
        RECT frame{};
        GetWindowRect(hwnd_, &frame);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        if (!GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
        const RECT& area = monitor.rcWork;
        log("work area " + box(area));
        const int x = area.left + (area.right - area.left - (frame.right - frame.left)) / 2;
        const int y = area.top + (area.bottom - area.top - (frame.bottom - frame.top)) / 2;
        SetWindowPos(hwnd_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // Moved to a monitor of another DPI: the system suggests where the window goes; the size
    // comes from the layout at the new DPI.
    void dpi_changed(UINT dpi, const RECT& suggested) {
        dpi_ = dpi;
        SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        use_dpi();
    }

    // Visual styles move the bar towards a new value over about a second; a step back is shown
    // at once, so the bar steps past the value and back (else the full bar of a finished run
    // would close with the window before it is drawn).
    void set_bar(int value) {
        if (value < BAR_MAX) {
            SendMessageW(bar_, PBM_SETPOS, value + 1, 0);
            SendMessageW(bar_, PBM_SETPOS, value, 0);
            return;
        }
        SendMessageW(bar_, PBM_SETRANGE32, 0, BAR_MAX + 1);
        SendMessageW(bar_, PBM_SETPOS, BAR_MAX + 1, 0);
        SendMessageW(bar_, PBM_SETPOS, BAR_MAX, 0);
        SendMessageW(bar_, PBM_SETRANGE32, 0, BAR_MAX);
    }

    // Copies what changed in the model onto the controls.
    void apply() {
        log_changes();
        if (!shown_ || model_.status() != shown_->status)
            SetWindowTextW(status_, control_text(model_.status()).c_str());
        if (!shown_ || model_.detail() != shown_->detail) {
            SetWindowTextW(detail_, control_text(model_.detail()).c_str());
            layout();
        }
        if (!shown_ || model_.bar() != shown_->bar) set_bar(model_.bar());
        if (shown_ && model_.retry_shown() != shown_->retry) {
            if (model_.retry_shown()) {
                ShowWindow(retry_, SW_SHOWNA);
                ShowWindow(repair_, SW_SHOWNA);
                log("retry shown");
                // The failure state offers the log, when there is one.
                if (!support_log_path().empty()) {
                    ShowWindow(show_log_, SW_SHOWNA);
                    log("log shown");
                }
                logged_buttons_.clear();
                log_layout();
            } else {
                // A hidden button keeps the keyboard focus unless it is moved.
                if (GetFocus() == retry_ || GetFocus() == repair_ || GetFocus() == show_log_)
                    SetFocus(close_);
                ShowWindow(retry_, SW_HIDE);
                ShowWindow(repair_, SW_HIDE);
                log("retry hidden");
                if (IsWindowVisible(show_log_)) {
                    ShowWindow(show_log_, SW_HIDE);
                    log("log hidden");
                }
            }
        }
        if (shown_ && model_.pause_shown() != shown_->pause) {
            if (model_.pause_shown()) {
                ShowWindow(pause_, SW_SHOWNA);
                log("pause shown");
                logged_buttons_.clear();
                log_layout();
            } else {
                if (GetFocus() == pause_) SetFocus(close_);
                ShowWindow(pause_, SW_HIDE);
                log("pause hidden");
            }
        }
        if (shown_ && model_.paused() != shown_->paused)
            SetWindowTextW(pause_,
                           platform::widen(model_.paused() ? RESUME_TEXT : PAUSE_TEXT).c_str());
        shown_ = Shown{model_.status(),      model_.detail(),      model_.bar(),
                       model_.retry_shown(), model_.pause_shown(), model_.paused()};
    }

    // Both texts fit the button, so that it keeps its size and place when its text changes.
    int pause_width_at_least() const {
        int width = 0;
        for (const char* text : {PAUSE_TEXT, RESUME_TEXT})
            width = std::max(
                width,
                static_cast<int>(measure(detail_font_.get(), platform::widen(text), 10000).cx) +
                    scaled(BUTTON_TEXT_PADDING));
        return width;
    }

    // "받는 속도 제한" on the window's system menu: a choice of limits, the current one checked.
    void add_limit_menu() {
        const HMENU system = GetSystemMenu(hwnd_, FALSE);
        limit_menu_ = CreatePopupMenu();
        if (!system || !limit_menu_) return;
        for (std::size_t i = 0; i < std::size(LIMIT_CHOICES); ++i) {
            const std::wstring text =
                LIMIT_CHOICES[i] == 0 ? L"제한 없음" : platform::widen(fmt_rate(LIMIT_CHOICES[i]));
            AppendMenuW(limit_menu_, MF_STRING, ID_LIMIT_FIRST + 16 * i, text.c_str());
        }
        AppendMenuW(system, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(system, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(limit_menu_),
                    LIMIT_MENU_TEXT);
        check_limit();
    }

    void check_limit() {
        for (std::size_t i = 0; i < std::size(LIMIT_CHOICES); ++i)
            CheckMenuItem(limit_menu_, ID_LIMIT_FIRST + 16 * static_cast<UINT>(i),
                          MF_BYCOMMAND | (LIMIT_CHOICES[i] == limit_ ? MF_CHECKED : MF_UNCHECKED));
    }

    // A choice from the menu: for this attempt at once, remembered for the client folder.
    void set_limit(std::int64_t limit) {
        limit_ = limit;
        LimitChoice choice = choose_limit(limit, *args_, model_);
        args_ = std::move(choice.args);
        if (!choice.not_saved.empty()) log("limit not saved " + choice.not_saved);
        check_limit();
        log("limit set " + std::to_string(limit));
        apply();
    }

    // The pause button: pauses, or resumes, every download of the attempt.
    void toggle_pause() {
        if (!model_.pause_shown()) return;
        const bool pause = !model_.paused();
        if (pause)
            gate_->pause();
        else
            gate_->resume();
        model_.set_paused(pause);
        log(pause ? "paused" : "resumed");
        apply();
    }

    // A choice of the limit menu; false for any other command. The system menu's choices come
    // as WM_SYSCOMMAND; they are taken as WM_COMMAND too, whichever a system sends for a
    // submenu of it.
    bool limit_command(UINT command) {
        if (command < ID_LIMIT_FIRST || command >= ID_LIMIT_FIRST + 16 * std::size(LIMIT_CHOICES) ||
            (command - ID_LIMIT_FIRST) % 16 != 0)
            return false;
        set_limit(LIMIT_CHOICES[(command - ID_LIMIT_FIRST) / 16]);
        return true;
    }

    // The session ends: Windows may end the process at any moment once this message has been
    // answered, so the launcher ends first, as "닫기" ends it (the window goes, the downloads
    // are abandoned with their pieces kept), without waiting for the message loop.
    [[noreturn]] void end_session() {
        log("session ends");
        DestroyWindow(hwnd_);
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(0);
    }

    void on_command(int id) {
        if (limit_command(static_cast<UINT>(id))) return;
        if (id == ID_CLOSE) DestroyWindow(hwnd_);
        if (id == ID_PAUSE) toggle_pause();
        // A hidden button can still be pressed from the keyboard: only a shown one starts an
        // attempt, so two never run at once.
        if (id == ID_RETRY && model_.retry_shown()) start();
        if (id == ID_REPAIR && model_.retry_shown()) start(true);
        if (id == ID_SHOW_LOG && model_.retry_shown()) show_log();
    }

    // "로그 보기": Explorer with the log selected. When it cannot start, the status line says
    // where the log is instead.
    void show_log() {
        const std::filesystem::path path = support_log_path();
        if (path.empty()) return;
        log("show log " + platform::utf8_of(path));
        try {
            platform::show_in_file_manager(path);
        } catch (const std::exception& e) {
            SetWindowTextW(status_, control_text("로그: " + platform::utf8_of(path)).c_str());
            log(std::string("show log failed ") + e.what());
        }
    }

    LRESULT on_message(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
        switch (message) {
            case WM_COMMAND:
                if (HIWORD(wp) == BN_CLICKED) on_command(LOWORD(wp));
                return 0;
            case WM_SYSCOMMAND:
                if (limit_command(static_cast<UINT>(wp & 0xFFF0))) return 0;
                break;
            case WM_INITMENUPOPUP:
                if (reinterpret_cast<HMENU>(wp) == limit_menu_) log("limit menu shown");
                break;
            case WM_TIMER:
                if (wp == PUMP_TIMER) pump();
                if (wp == CLOSE_TIMER) DestroyWindow(hwnd_);
                return 0;
            case WM_DPICHANGED:
                dpi_changed(HIWORD(wp), *reinterpret_cast<const RECT*>(lp));
                return 0;
            case WM_WINDOWPOSCHANGED:
                log_frame();
                break;
            case WM_QUERYENDSESSION:
                // Never holds up a logoff or a shutdown: an update cut short resumes from its
                // pieces, and every file is replaced whole or not at all.
                log("session may end");
                return TRUE;
            case WM_ENDSESSION:
                if (wp) end_session();
                return 0;
            case WM_DESTROY:
                KillTimer(hwnd_, PUMP_TIMER);
                KillTimer(hwnd_, CLOSE_TIMER);
                PostQuitMessage(0);
                return 0;
            case WM_NCDESTROY:
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                hwnd_ = nullptr;
                break;
        }
        return DefWindowProcW(hwnd, message, wp, lp);
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wp, LPARAM lp) {
        if (message == WM_NCCREATE) {
            auto* self = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
            self->hwnd_ = hwnd;
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        }
        auto* self = reinterpret_cast<Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (!self || !self->hwnd_) return DefWindowProcW(hwnd, message, wp, lp);
        return self->on_message(hwnd, message, wp, lp);
    }

    // ---- the test log (window/window.h) ------------------------------------------------------

    void log_changes() {
        if (test_log_.empty()) return;
        if (!logged_ || model_.status() != logged_->status) log("status " + model_.status());
        if (!logged_ || model_.detail() != logged_->detail) log("detail " + model_.detail());
        logged_ = Shown{model_.status(),      model_.detail(),      model_.bar(),
                        model_.retry_shown(), model_.pause_shown(), model_.paused()};
    }

    static std::string box(const RECT& r) {
        return std::to_string(r.left) + " " + std::to_string(r.top) + " " +
               std::to_string(r.right - r.left) + " " + std::to_string(r.bottom - r.top);
    }

    // A control's rectangle in the window's client area.
    RECT where(HWND control) const {
        RECT r{};
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    // The buttons that are shown and the detail line, each when it has moved, and what the
    // detail's text needs at the line's width.
    void log_layout() {
        if (test_log_.empty()) return;
        for (auto [name, button] :
             {std::pair{"close", close_}, std::pair{"retry", retry_}, std::pair{"repair", repair_},
              std::pair{"log", show_log_}, std::pair{"pause", pause_}}) {
            if (!IsWindowVisible(button)) continue;
            const std::string line = std::string(name) + " at " + box(where(button));
            if (logged_buttons_[name] != line) log(logged_buttons_[name] = line);
        }
        const RECT r = where(detail_);
        const SIZE needs = measure(reinterpret_cast<HFONT>(SendMessageW(detail_, WM_GETFONT, 0, 0)),
                                   text_of(detail_), r.right - r.left);
        const std::string line = "detail-box " + box(r) + " needs " + std::to_string(needs.cx) +
                                 " " + std::to_string(needs.cy);
        if (line != logged_detail_) log(logged_detail_ = line);
    }

    void log_frame() {
        if (test_log_.empty()) return;
        RECT frame{}, client{};
        GetWindowRect(hwnd_, &frame);
        GetClientRect(hwnd_, &client);
        const std::string size =
            "window " + std::to_string(client.right) + " " + std::to_string(client.bottom);
        if (size != logged_size_) log(logged_size_ = size);
        const std::string at = "frame at " + box(frame);
        if (at != logged_frame_) log(logged_frame_ = at);
    }

    void log(std::string line) {
        if (test_log_.empty()) return;
        for (std::size_t i = 0; (i = line.find('\n', i)) != std::string::npos;)
            line.replace(i, 1, "\\n");
        std::ofstream(std::filesystem::path(test_log_), std::ios::app | std::ios::binary)
            << line << '\n';
    }

    struct Shown {
        std::string status;
        std::string detail;
        int bar;
        bool retry;
        bool pause;
        bool paused;
    };

    // The downloads' gate, shared with every attempt's workers: the pause and the limit.
    std::shared_ptr<TransferGate> gate_ = std::make_shared<TransferGate>();
    std::int64_t limit_ = 0;
    HMENU limit_menu_ = nullptr;           // owned by the system menu once appended
    std::shared_ptr<const Options> args_;  // shared with workers, which may outlive the window
    std::shared_ptr<EventQueue> queue_;
    ProgressModel model_;
    std::optional<Shown> shown_;   // what the controls show; nothing before the first apply
    std::optional<Shown> logged_;  // what the test log last recorded
    std::wstring test_log_;
    std::map<std::string, std::string> logged_buttons_;
    std::string logged_detail_, logged_size_, logged_frame_;

    bool registered_ = false;
    std::string family_;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    Font status_font_, detail_font_;
    Icon big_icon_, small_icon_;
    HWND hwnd_ = nullptr;
    HWND status_ = nullptr, bar_ = nullptr, detail_ = nullptr, close_ = nullptr, retry_ = nullptr,
         repair_ = nullptr, show_log_ = nullptr, pause_ = nullptr;
};

}  // namespace

int run_gui(const Options& args) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    if (!InitCommonControlsEx(&controls)) return cannot_show("common controls 6 are missing");

    Window window(args);
    std::string why;
    if (!window.build(why)) return cannot_show(why);
    window.start();
    window.start_pumping();
    window.pump();
    MSG message;
    // Until the window has been destroyed; the dialog keys (Tab, Space, Enter) work on it.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (window.handle() && IsDialogMessageW(window.handle(), &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

}  // namespace vesk
