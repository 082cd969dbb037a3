#include "launch/launch.h"

#include <optional>

#include "launch/client_settings.h"
#include "launch/identity.h"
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
}  // namespace

WorkResult work(const Options& args, const Post& post) {
    const PrivateSettings& settings = require_settings();

    const fs::path client_dir = platform::path_from_utf8(args.client_dir);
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
        UpdaterOptions options{.program = program ? *program : running_program()};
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
    launch_game(client_dir);
    return WorkResult::launched;
}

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

void launch_game(const fs::path& client_dir) {
    const fs::path exe = client_dir / GAME_EXE;
    if (!platform::entry_exists(exe)) throw LauncherError(std::string(GAME_EXE) + " 이 없습니다.");
    // Made at the last moment: the token is only good for a short while.
    const std::string token = make_launch_token(require_settings().launch_key);
    platform::spawn_detached({platform::utf8_of(exe), LAUNCH_PREFIX + token}, client_dir,
                             independent_env());
}

}  // namespace vesk
