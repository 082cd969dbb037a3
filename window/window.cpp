// The progress window on Tk's themed widgets: a thin layer that builds the widgets and copies
// the ProgressModel's state onto them. Only the main thread runs this file; worker threads
// reach the window only through the EventQueue.
#include "window/window.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launch/client_settings.h"
#include "launch/launch.h"
#include "launch/paths.h"
#include "update/transfer_gate.h"
#include "window/font_family.h"
#include "window/progress_model.h"
#include "window/tk_library.h"

namespace vesk {

namespace {

constexpr int PUMP_MS = 100;
constexpr int CLOSE_DELAY_MS = 300;  // after `finish`, so that the full bar is seen
constexpr const char* TEST_LOG_ENV = "VESK_TEST_WINDOW_LOG";
constexpr const char* LIMIT_BUTTON_TEXT = "속도 제한…";
constexpr const char* LIMIT_TITLE = "받는 속도 제한";
constexpr const char* LIMIT_PROMPT = "초당 바이트 수(예: 2M, 500K). 비워 두면 제한 없음.";
constexpr const char* LIMIT_REFUSED = "예: 2M, 500K, 1G (K·M·G = 천·백만·십억 바이트)";

// The widgets, 470 x 170 pixels centred on the screen. The bar's length is the width less the
// frame's margins on both sides; the detail line wraps at the same length. Texts and fonts come
// from variables set before this runs.
constexpr const char* BUILD_SCRIPT = R"tcl(
wm title . $vesk_title
wm resizable . 0 0
wm geometry . 470x170+[expr {([winfo screenwidth .] - 470) / 2}]+[expr {([winfo screenheight .] - 170) / 2}]
font create VeskStatusFont -family $vesk_font -size 11 -weight bold
font create VeskDetailFont -family $vesk_font -size 9
ttk::frame .f -padding 16
pack .f -fill both -expand 1
ttk::label .f.status -textvariable vesk_status -font VeskStatusFont -anchor w
pack .f.status -anchor w
ttk::progressbar .f.bar -mode determinate -maximum 1000 -length 438 -variable vesk_bar
pack .f.bar -pady {10 4} -fill x
ttk::label .f.detail -textvariable vesk_detail -font VeskDetailFont -anchor w -justify left \
    -wraplength 438
pack .f.detail -anchor w
ttk::frame .f.row
pack .f.row -fill x -pady {10 0}
ttk::button .f.row.close -text 닫기 -command {destroy .}
pack .f.row.close -side right
ttk::button .f.row.retry -text {다시 시도} -command vesk_start
ttk::button .f.row.repair -text {검사 후 복구} -command vesk_repair
ttk::button .f.row.log -text {로그 보기} -command vesk_show_log
ttk::button .f.row.pause -text $vesk_pause_text -command vesk_pause
ttk::button .f.row.limit -text $vesk_limit_button -command vesk_limit_dialog
pack .f.row.limit -side left
# The limit's setting: a small dialog of one line. Empty: no limit. Return applies, Escape
# closes it unchanged.
proc vesk_limit_dialog {} {
    if {[winfo exists .limit]} { raise .limit; return }
    toplevel .limit
    wm title .limit $::vesk_limit_title
    wm resizable .limit 0 0
    wm transient .limit .
    ttk::frame .limit.f -padding 12
    pack .limit.f -fill both -expand 1
    ttk::label .limit.f.what -text $::vesk_limit_prompt -font VeskDetailFont
    grid .limit.f.what -row 0 -column 0 -columnspan 3 -sticky w
    ttk::entry .limit.f.value -width 12 -textvariable vesk_limit_value
    grid .limit.f.value -row 1 -column 0 -sticky we -pady {6 0}
    ttk::button .limit.f.apply -text 적용 -command {vesk_limit_apply $::vesk_limit_value}
    grid .limit.f.apply -row 1 -column 1 -padx {8 0} -pady {6 0}
    ttk::button .limit.f.none -text {제한 없음} -command {vesk_limit_apply {}}
    grid .limit.f.none -row 1 -column 2 -padx {8 0} -pady {6 0}
    ttk::label .limit.f.error -textvariable vesk_limit_error -font VeskDetailFont -foreground #b00020
    grid .limit.f.error -row 2 -column 0 -columnspan 3 -sticky w
    set ::vesk_limit_error {}
    bind .limit <Return> {vesk_limit_apply $::vesk_limit_value}
    bind .limit <Escape> {destroy .limit}
    wm geometry .limit +[expr {[winfo rootx .] + 40}]+[expr {[winfo rooty .] + 40}]
    .limit.f.value selection range 0 end
    .limit.f.value icursor end
    focus -force .limit.f.value
}
wm protocol . WM_DELETE_WINDOW {destroy .}
# A detail of several lines (a failure's text) makes the window taller by those lines, so that
# all of it shows; a detail of one line gives the window its usual height again.
proc vesk_fit {} {
    update idletasks
    set height [expr {170 + max(0, [winfo reqheight .] - $::vesk_usual_request)}]
    if {$height != $::vesk_height} {
        set ::vesk_height $height
        wm geometry . 470x$height
    }
}
)tcl";

// The height that the widgets ask for with a detail of one line, which vesk_fit compares with.
// Computing it shows the window: the test log's bindings are in place before.
constexpr const char* MEASURE_SCRIPT = R"tcl(
update idletasks
set vesk_usual_request [winfo reqheight .]
set vesk_height 170
)tcl";

// Where the buttons and the detail line stand within the window, and the window's size, for the
// test log: again whenever one appears, moves or changes (a failure text of two lines moves the
// button row down and makes the window taller).
constexpr const char* TEST_LOG_SCRIPT = R"tcl(
proc vesk_where {w} {
    list [expr {[winfo rootx $w] - [winfo rootx .]}] [expr {[winfo rooty $w] - [winfo rooty .]}] \
        [winfo width $w] [winfo height $w]
}
proc vesk_log_buttons {} {
    foreach {name w} {close .f.row.close retry .f.row.retry repair .f.row.repair log .f.row.log pause .f.row.pause limit .f.row.limit} {
        if {[winfo ismapped $w]} {
            vesk_test_log "$name at [vesk_where $w] needs [winfo reqwidth $w]"
        }
    }
}
foreach w {.f.row .f.row.close .f.row.retry .f.row.repair .f.row.log .f.row.pause .f.row.limit} {
    bind $w <Configure> vesk_log_buttons
}
bind .f.row.close <Map> vesk_log_buttons
bind .f.row.pause <Map> {vesk_test_log "pause shown"; vesk_log_buttons}
bind .f.row.pause <Unmap> {vesk_test_log "pause hidden"}
bind Toplevel <Map> {if {"%W" eq ".limit"} {vesk_test_log "limit dialog shown"}}
bind Toplevel <Destroy> {if {"%W" eq ".limit"} {vesk_test_log "limit dialog closed"}}
bind .f.row.retry <Map> {vesk_test_log "retry shown"; vesk_log_buttons}
bind .f.row.repair <Map> vesk_log_buttons
bind .f.row.retry <Unmap> {vesk_test_log "retry hidden"}
bind .f.row.log <Map> {vesk_test_log "log shown"; vesk_log_buttons}
bind .f.row.log <Unmap> {vesk_test_log "log hidden"}
proc vesk_log_detail {} {
    set w .f.detail
    vesk_test_log "detail-box [vesk_where $w] needs [winfo reqwidth $w] [winfo reqheight $w]"
}
bind .f.detail <Configure> vesk_log_detail
bind . <Configure> {if {"%W" eq "."} {vesk_test_log "window %w %h"}}
)tcl";

int cannot_show(const std::string& why) {
    std::fprintf(stderr,
                 "창을 열 수 없습니다: %s\n"
                 "창 없이 실행하려면 --headless 를 붙여 주세요.\n",
                 why.c_str());
    return 1;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A limit as the dialog's field shows it: "2M", "500K", digits; empty for none.
std::string rate_option_text(std::int64_t rate) {
    if (rate <= 0) return {};
    for (const auto& [unit, suffix] :
         {std::pair<std::int64_t, const char*>{1'000'000'000, "G"}, {1'000'000, "M"}, {1'000, "K"}})
        if (rate % unit == 0) return std::to_string(rate / unit) + suffix;
    return std::to_string(rate);
}

class Window {
  public:
    Window(const TclTk& tk, Tcl_Interp* interp, const Options& args)
        : tk_(tk), interp_(interp), queue_(std::make_shared<EventQueue>()) {
        if (const char* log = std::getenv(TEST_LOG_ENV)) test_log_ = log;
        Options with_gate = args;
        with_gate.gate = gate_;
        args_ = std::make_shared<const Options>(std::move(with_gate));
        limit_ = args.max_rate > 0
                     ? args.max_rate
                     : read_client_settings(platform::path_from_utf8(args.client_dir)).max_rate;
        model_.set_limit(limit_);
    }

    // Builds the widgets; throws with Tcl's message when that fails.
    void build() {
        set_var("vesk_title", APP);
        eval("join [font families] \\n");
        const std::string font = window_font_family(lines_of(tk_.GetStringResult(interp_)));
        set_var("vesk_font", font);
        set_var("vesk_pause_text", PAUSE_TEXT);
        set_var("vesk_limit_button", LIMIT_BUTTON_TEXT);
        set_var("vesk_limit_title", LIMIT_TITLE);
        set_var("vesk_limit_prompt", LIMIT_PROMPT);
        set_var("vesk_limit_value", rate_option_text(limit_));
        apply();
        tk_.CreateObjCommand(interp_, "vesk_start", &Window::start_command, this, nullptr);
        tk_.CreateObjCommand(interp_, "vesk_repair", &Window::repair_command, this, nullptr);
        tk_.CreateObjCommand(interp_, "vesk_show_log", &Window::show_log_command, this, nullptr);
        tk_.CreateObjCommand(interp_, "vesk_pause", &Window::pause_command, this, nullptr);
        tk_.CreateObjCommand(interp_, "vesk_limit_apply", &Window::limit_command, this, nullptr);
        eval(BUILD_SCRIPT);
        set_icon();
        if (!test_log_.empty()) {
            tk_.CreateObjCommand(interp_, "vesk_test_log", &Window::test_log_command, this,
                                 nullptr);
            eval(TEST_LOG_SCRIPT);
            log("font " + font);
        }
        eval(MEASURE_SCRIPT);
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
        // The widgets change once per call; the test log sees every step.
        std::function<void()> log_each;
        if (!test_log_.empty()) log_each = [this] { log_changes(); };
        const bool go_on = model_.pump(*queue_, log_each);
        apply();
        if (go_on)
            tk_.CreateTimerHandler(PUMP_MS, &Window::pump_timer, this);
        else
            tk_.CreateTimerHandler(CLOSE_DELAY_MS, &Window::close_timer, this);
    }

  private:
    void eval(const char* script) {
        if (tk_.EvalEx(interp_, script, -1, TCL_EVAL_GLOBAL) != TCL_OK)
            throw std::runtime_error(tk_.GetStringResult(interp_));
    }

    void set_var(const char* name, const std::string& value) {
        tk_.SetVar2Ex(interp_, name, nullptr,
                      tk_.NewStringObj(value.data(), static_cast<int>(value.size())),
                      TCL_GLOBAL_ONLY);
    }

    // The .ico where the toolkit takes one (Windows); else the same art from the PNG. Any
    // failure leaves the default icon.
    void set_icon() {
        set_var("vesk_icon_ico", platform::utf8_of(resource("vesk.ico")));
        set_var("vesk_icon_png", platform::utf8_of(resource("vesk.png")));
        if (tk_.EvalEx(interp_, "wm iconbitmap . $vesk_icon_ico", -1, TCL_EVAL_GLOBAL) == TCL_OK)
            return;
        tk_.EvalEx(interp_,
                   "wm iconphoto . -default [image create photo vesk_icon -file $vesk_icon_png]",
                   -1, TCL_EVAL_GLOBAL);
    }

    // Copies what changed in the model onto the widgets.
    void apply() {
        log_changes();
        if (!shown_ || model_.status() != shown_->status) set_var("vesk_status", model_.status());
        if (!shown_ || model_.detail() != shown_->detail) {
            set_var("vesk_detail", model_.detail());
            if (shown_) {
                tk_.EvalEx(interp_, "vesk_fit", -1, TCL_EVAL_GLOBAL);
                if (!test_log_.empty()) tk_.EvalEx(interp_, "vesk_log_detail", -1, TCL_EVAL_GLOBAL);
            }
        }
        if (!shown_ || model_.bar() != shown_->bar)
            set_var("vesk_bar", std::to_string(model_.bar()));
        if (shown_ && model_.retry_shown() != shown_->retry) {
            // Right of the row, after the close button: it stands 8 pixels to its left, the repair
            // button 8 pixels left of it, and the log's button, in the failure state when there
            // is a log, 8 pixels left of that. The limit's button leaves the row to them: it
            // comes back with the next attempt's downloads.
            tk_.EvalEx(interp_,
                       model_.retry_shown() ? "pack forget .f.row.limit\n"
                                              "pack .f.row.retry -side right -padx {0 8}\n"
                                              "pack .f.row.repair -side right -padx {0 8}"
                                            : "pack forget .f.row.retry .f.row.repair .f.row.log\n"
                                              "pack .f.row.limit -side left",
                       -1, TCL_EVAL_GLOBAL);
            if (model_.retry_shown() && !support_log_path().empty())
                tk_.EvalEx(interp_, "pack .f.row.log -side right -padx {0 8}", -1, TCL_EVAL_GLOBAL);
        }
        if (shown_ && model_.pause_shown() != shown_->pause) {
            // Where the retry button stands, which it never shares the row with.
            tk_.EvalEx(interp_,
                       model_.pause_shown() ? "pack .f.row.pause -side right -padx {0 8}"
                                            : "pack forget .f.row.pause",
                       -1, TCL_EVAL_GLOBAL);
        }
        if (!shown_ || model_.paused() != shown_->paused) {
            set_var("vesk_pause_text", model_.paused() ? RESUME_TEXT : PAUSE_TEXT);
            tk_.EvalEx(interp_, ".f.row.pause configure -text $vesk_pause_text", -1,
                       TCL_EVAL_GLOBAL);
        }
        shown_ = Shown{model_.status(),      model_.detail(),      model_.bar(),
                       model_.retry_shown(), model_.pause_shown(), model_.paused()};
    }

    void log_changes() {
        if (test_log_.empty()) return;
        if (!logged_ || model_.status() != logged_->status) log("status " + model_.status());
        if (!logged_ || model_.detail() != logged_->detail) log("detail " + model_.detail());
        logged_ = Shown{model_.status(),      model_.detail(),      model_.bar(),
                        model_.retry_shown(), model_.pause_shown(), model_.paused()};
    }

    void log(std::string line) {
        if (test_log_.empty()) return;
        for (std::size_t i = 0; (i = line.find('\n', i)) != std::string::npos;)
            line.replace(i, 1, "\\n");
        std::ofstream(test_log_, std::ios::app) << line << '\n';
    }

    // The retry button's action. A hidden button can still hold the keyboard focus and be
    // pressed with the space bar: only a shown one starts an attempt, so two never run at once.
    static int start_command(ClientData self, Tcl_Interp*, int, Tcl_Obj* const*) {
        auto* window = static_cast<Window*>(self);
        if (window->model_.retry_shown()) window->start();
        return TCL_OK;
    }

    // The repair button's action; shown with the retry button, and like it only when shown.
    static int repair_command(ClientData self, Tcl_Interp*, int, Tcl_Obj* const*) {
        auto* window = static_cast<Window*>(self);
        if (window->model_.retry_shown()) window->start(true);
        return TCL_OK;
    }

    // "로그 보기": the log's folder in the file manager. A failure to start one is shown where
    // the player looks, on the detail line's place in the status.
    static int show_log_command(ClientData self, Tcl_Interp*, int, Tcl_Obj* const*) {
        auto* window = static_cast<Window*>(self);
        const std::filesystem::path log = support_log_path();
        if (!window->model_.retry_shown() || log.empty()) return TCL_OK;
        window->log("show log " + platform::utf8_of(log));
        try {
            platform::show_in_file_manager(log);
        } catch (const std::exception& e) {
            window->set_var("vesk_status", std::string("로그: ") + platform::utf8_of(log));
            window->log(std::string("show log failed ") + e.what());
        }
        return TCL_OK;
    }

    // The pause button's action: pauses, or resumes, every download of the attempt.
    static int pause_command(ClientData self, Tcl_Interp*, int, Tcl_Obj* const*) {
        auto* window = static_cast<Window*>(self);
        if (!window->model_.pause_shown()) return TCL_OK;
        const bool pause = !window->model_.paused();
        if (pause)
            window->gate_->pause();
        else
            window->gate_->resume();
        window->model_.set_paused(pause);
        window->log(pause ? "paused" : "resumed");
        window->apply();
        return TCL_OK;
    }

    // The limit dialog's action: the value in its field (empty: no limit) for this attempt at
    // once, remembered for the client folder; a value that is no rate is refused in the dialog.
    static int limit_command(ClientData self, Tcl_Interp*, int objc, Tcl_Obj* const* objv) {
        auto* window = static_cast<Window*>(self);
        if (objc != 2) return TCL_OK;
        int size = 0;
        const char* text = window->tk_.GetStringFromObj(objv[1], &size);
        window->set_limit(std::string(text, static_cast<std::size_t>(size)));
        return TCL_OK;
    }

    void set_limit(std::string text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
            text.erase(0, 1);
        std::int64_t limit = 0;
        if (!text.empty()) {
            const std::optional<std::int64_t> rate = parse_rate(text);
            if (!rate) {
                set_var("vesk_limit_error", LIMIT_REFUSED);
                log("limit refused " + text);
                return;
            }
            limit = *rate;
        }
        limit_ = limit;
        LimitChoice choice = choose_limit(limit, *args_, model_);
        args_ = std::move(choice.args);
        if (!choice.not_saved.empty()) log("limit not saved " + choice.not_saved);
        set_var("vesk_limit_value", rate_option_text(limit));
        log("limit set " + std::to_string(limit));
        eval("destroy .limit");
        apply();
    }

    static int test_log_command(ClientData self, Tcl_Interp*, int objc, Tcl_Obj* const* objv) {
        auto* window = static_cast<Window*>(self);
        if (objc == 2) {
            int size = 0;
            const char* text = window->tk_.GetStringFromObj(objv[1], &size);
            window->log(std::string(text, static_cast<std::size_t>(size)));
        }
        return TCL_OK;
    }

    static void pump_timer(ClientData self) { static_cast<Window*>(self)->pump(); }

    static void close_timer(ClientData self) {
        auto* window = static_cast<Window*>(self);
        window->tk_.EvalEx(window->interp_, "destroy .", -1, TCL_EVAL_GLOBAL);
    }

    struct Shown {
        std::string status;
        std::string detail;
        int bar;
        bool retry;
        bool pause;
        bool paused;
    };

    const TclTk& tk_;
    Tcl_Interp* interp_;
    // The downloads' gate, shared with every attempt's workers: the pause and the limit.
    std::shared_ptr<TransferGate> gate_ = std::make_shared<TransferGate>();
    std::int64_t limit_ = 0;
    std::shared_ptr<const Options> args_;  // shared with workers, which may outlive the window
    std::shared_ptr<EventQueue> queue_;
    ProgressModel model_;
    std::optional<Shown> shown_;   // what the widgets show; nothing before the first apply
    std::optional<Shown> logged_;  // what the test log last recorded
    std::string test_log_;
};

}  // namespace

int run_gui(const Options& args) {
    std::string why;
    const TclTk* tk = load_tcl_tk(why);
    if (!tk) return cannot_show(why);

    tk->FindExecutable(nullptr);  // sets up Tcl's encodings before the first interpreter
    Tcl_Interp* interp = tk->CreateInterp();
    // Tk names the application, and so the window's class, after argv0.
    tk->SetVar2Ex(interp, "argv0", nullptr, tk->NewStringObj("vesk", -1), TCL_GLOBAL_ONLY);
    if (tk->Init(interp) != TCL_OK || tk->Tk_Init(interp) != TCL_OK)
        return cannot_show(tk->GetStringResult(interp));

    // Tk's callbacks refer to the window only while the event loop runs; worker threads never
    // see it.
    Window window(*tk, interp, args);
    try {
        window.build();
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        tk->EvalEx(interp, "destroy .", -1, TCL_EVAL_GLOBAL);
        return cannot_show(reason);
    }
    window.start();
    window.pump();
    tk->Tk_MainLoop();  // until the window has been destroyed
    return 0;
}

}  // namespace vesk
