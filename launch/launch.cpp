#include "launch/launch.h"

#include <memory>
#include <mutex>
#include <optional>

#include "launch/client_settings.h"
#include "launch/identity.h"
#include "launch/support_log.h"
#include "settings/settings.h"
#include "token/launch_token.h"
#include "update/errors.h"
#include "update/self_update.h"
#include "update/transfer_gate.h"
#include "update/updater.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {
const PrivateSettings& require_settings() {
    const PrivateSettings* settings = private_settings();
    if (!settings) throw LauncherError("런처 설정(vesk_launcher_private)이 빠져 있습니다.");
    return *settings;
}

// The support log of this process: opened by the first run for a client folder, and taken up
// again by the later attempts of the same window.
std::mutex log_lock;
std::shared_ptr<SupportLog> process_log;
fs::path process_log_folder;

std::string command_line_text(const std::vector<std::string>& args) {
    std::string out = PROGRAM_NAME;
    for (const std::string& arg : args) {
        out += ' ';
        if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
            out += arg;
        else
            out += quote_for_message(arg);
    }
    return out;
}

std::shared_ptr<SupportLog> log_for_run(const Options& args, const fs::path& client_dir) {
    std::lock_guard guard(log_lock);
    if (process_log && process_log_folder == client_dir) {
        process_log->line("다시 시도합니다");
        return process_log;
    }
    // The launcher writes into a client folder only to update it: a run that leaves the folder
    // as it is (--no-update, the marker files) logs in the fallback folder.
    const bool updates = !args.no_update &&
                         !platform::entry_exists(client_dir / UNPUBLISHED_MARK) &&
                         !platform::entry_exists(client_dir / MASTER_MARK);
    process_log = std::make_shared<SupportLog>(
        LogPlaces{updates ? client_dir : fs::path(), default_log_fallback()});
    process_log_folder = client_dir;
    SupportLog& log = *process_log;
#ifdef _WIN32
    constexpr const char* kSystem = "Windows";
#else
    constexpr const char* kSystem = "Linux";
#endif
    log.line(std::string("Vesk 런처 ") + VESK_LAUNCHER_VERSION + " (소스 " + VESK_SOURCE_COMMIT +
             ", " + (running_packaged() ? "패키지" : "개발용") + ", " + kSystem + ")");
    log.line("명령줄 " + command_line_text(launcher_arguments()));
    log.line("클라이언트 폴더 " + platform::utf8_of(client_dir));
    if (log.in_fallback())
        log.line(
            std::string(updates ? "클라이언트 폴더에 쓸 수 없어" : "업데이트하지 않는 실행이라") +
            " 로그를 여기에 씁니다: " + platform::utf8_of(log.path()));
    if (const PrivateSettings* settings = private_settings()) {
        const std::vector<std::string>& bases =
            args.base.empty() ? settings->update_bases : args.base;
        std::string listed;
        for (const std::string& base : bases)
            listed += (listed.empty() ? "" : ", ") + base;
        log.line("업데이트 주소 " + listed);
    }
    return process_log;
}

WorkResult run_steps(const Options& args, const fs::path& client_dir, const Post& post,
                     const Note& note);
}  // namespace

fs::path support_log_path() {
    std::lock_guard guard(log_lock);
    return process_log ? process_log->path() : fs::path();
}

WorkResult work(const Options& args, const Post& post) {
    const fs::path client_dir = platform::path_from_utf8(args.client_dir);
    // Shared with the downloads' threads, which a closed window may leave running.
    const std::shared_ptr<SupportLog> log = log_for_run(args, client_dir);
    struct Closer {
        SupportLog& log;
        ~Closer() { log.close(); }
    } closer{*log};
    const Post logged = [log, &post](const Event& e) {
        log->event(e);
        post(e);
    };
    const Note note = [log](const std::string& line) { log->line(line); };
    try {
        const WorkResult result = run_steps(args, client_dir, logged, note);
        log->final_line("결과 " + std::string(to_string(result)));
        return result;
    } catch (const std::exception& e) {
        // The text as the player reads it.
        log->final_line(std::string("실패 ") + e.what());
        throw;
    }
}

namespace {
WorkResult run_steps(const Options& args, const fs::path& client_dir, const Post& post,
                     const Note& note) {
    const PrivateSettings& settings = require_settings();

    // Who is running, as the engine learns it: once, before the update. Nothing of the
    // leftover's removal may fail the launch, so a program that cannot be told is no failure
    // here; an update asks again, where it needs the answer.
    std::optional<RunningProgram> program;
    try {
        program = running_program();
    } catch (const std::exception&) {
    }
    if (program) cleanup_leftovers(*program);

    // Marker tests never fail: an entry that cannot be examined counts as absent.
    const bool unpublished = platform::entry_exists(client_dir / UNPUBLISHED_MARK);
    const bool skip =
        args.no_update || unpublished || platform::entry_exists(client_dir / MASTER_MARK);

    if (skip) {
        post(Event::status(std::string("업데이트를 건너뜁니다(") +
                           (unpublished ? "아직 게시하지 않은 배포본" : "개발용") + ")"));
    } else {
        // One update per client folder at a time: two would fetch every file into the same
        // pieces. Released when the run ends, or by the system when the process dies.
        const auto folder_lock = lock_client_folder(client_dir);
        UpdaterOptions options{
            .program = program ? *program : running_program(), .repair = args.repair, .note = note};
        // The option holds for this run; the folder's setting otherwise.
        options.gate = args.gate ? args.gate : std::make_shared<TransferGate>();
        const std::int64_t rate =
            args.max_rate > 0 ? args.max_rate : read_client_settings(client_dir).max_rate;
        options.gate->set_rate(rate);
        if (rate > 0) post(Event::status("받는 속도 제한: " + fmt_rate(rate)));
        for (const std::string& key : settings.publish_keys)
            options.publish_keys.push_back(minisign::parse_public_key(key));
        Updater updater(client_dir, args.base.empty() ? settings.update_bases : args.base, post,
                        std::move(options));
        if (updater.run() == RunResult::restarted) return WorkResult::restarted;
    }

    if (args.no_launch) return WorkResult::ok;
    post(Event::status("게임을 시작합니다"));
    launch_game(client_dir, note);
    return WorkResult::launched;
}
}  // namespace

UninstallResult uninstall(const Options& args) {
    const fs::path client_dir = platform::path_from_utf8(args.client_dir);
    std::error_code ec;
    if (!fs::is_directory(client_dir, ec)) return {};
    const auto folder_lock = platform::FolderLock::try_lock(client_dir);
    if (!folder_lock)
        throw LauncherError(
            "이 폴더에서 런처가 실행 중이라 지울 수 없습니다. 런처를 닫고 다시 시도하세요.");
    std::string launcher_name;
    try {
        launcher_name = launcher_name_in(client_dir, running_program());
    } catch (const std::exception&) {
        // Who is running cannot be told: the leftovers beside it stay, nothing else does.
    }
    return uninstall_client(client_dir, args.all, launcher_name);
}

std::unique_ptr<platform::FolderLock> lock_client_folder(const fs::path& client_dir,
                                                         const Sleeper& sleep) {
    // The lock is taken on the folder itself, so a fresh install's folder is made first.
    fs::create_directories(client_dir);
    constexpr int kTries = FOLDER_LOCK_WAIT / FOLDER_LOCK_POLL;
    for (int i = 0;; ++i) {
        if (auto lock = platform::FolderLock::try_lock(client_dir)) return lock;
        if (i == kTries) break;
        sleep(FOLDER_LOCK_POLL);
    }
    throw LauncherError("이 폴더에서 런처가 이미 실행 중입니다.");
}

void launch_game(const fs::path& client_dir, const Note& note) {
    const fs::path exe = client_dir / GAME_EXE;
    if (!platform::entry_exists(exe)) throw LauncherError(std::string(GAME_EXE) + " 이 없습니다.");
    // Made at the last moment: the token is only good for a short while.
    const std::string token = make_launch_token(require_settings().launch_key);
    // The token is the player's account in the game's eyes: the log shows only that one went.
    const std::string shown = platform::utf8_of(exe) + " " + LAUNCH_PREFIX + "<가림>";
    try {
        platform::spawn_detached({platform::utf8_of(exe), LAUNCH_PREFIX + token}, client_dir,
                                 independent_env());
    } catch (const std::exception& e) {
        note_if(note, "게임을 시작하지 못함 " + shown + ": " + e.what());
        throw;
    }
    note_if(note, "게임 시작 " + shown);
}

}  // namespace vesk
