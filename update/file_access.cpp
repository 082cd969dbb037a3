/*
 * Turns failures over files in the client folder into LauncherErrors whose text tells the player
 * what to do; failures of another kind pass through unchanged. check_writable probes the folder,
 * check_none_held looks over a whole list before anything is replaced, and while_held guards a
 * single operation. The last two wait first, and only then build their text with held_message from
 * the holders that the platform reports.
 */
#include "update/file_access.h"

#include <algorithm>

#include "update/errors.h"
#include "update/formats.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Works on the text alone: "a/../b" becomes "b" without asking the disk, so one file reached
// through a link and directly still compares as two.
std::string folded(const fs::path& p) {
    return platform::normalize_for_compare(platform::utf8_of(p.lexically_normal()));
}

bool refused(const std::error_code& code) {
    return code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
           code == std::errc::read_only_file_system;
}

// A holder as the message names it: its own name, and its file when that says more.
std::string shown(const platform::Holder& h) {
    const std::string file = platform::utf8_of(h.executable.filename());
    if (file.empty() ||
        platform::normalize_for_compare(file) == platform::normalize_for_compare(h.name))
        return h.name;
    return h.name + "(" + file + ")";
}

}  // namespace

void check_writable(const fs::path& folder) {
    const fs::path probe = folder / WRITE_CHECK_NAME;
    try {
        // Inside the try because making a missing folder can be refused just as writing the file
        // can.
        fs::create_directories(folder);
        platform::write_file(probe, "");
        platform::remove_file(probe);
    } catch (const std::system_error& e) {
        if (!refused(e.code())) throw;
        throw LauncherError(
            "이 폴더에는 파일을 쓸 수 없습니다: " + platform::utf8_of(folder) +
            "\n게임을 내 폴더(사용자 폴더 아래나 다른 드라이브)에 설치한 뒤 다시 시도해 주세요.");
    }
}

std::string held_message(std::string_view rel, const std::vector<platform::Holder>& holders,
                         const fs::path& game) {
    const std::string head = display_path(rel) + " 을(를) 바꿀 수 없습니다 — ";
    // With no holder reported, the path is the only evidence, so a held GAME_EXE is taken as the
    // running game. Once a holder is listed, only a match with `game` below decides.
    bool game_holds = holders.empty() && platform::normalize_for_compare(std::string(rel)) ==
                                             platform::normalize_for_compare(GAME_EXE);
    std::vector<std::string> others;
    for (const platform::Holder& h : holders) {
        if (!game.empty() && !h.executable.empty() && folded(h.executable) == folded(game))
            game_holds = true;
        else
            others.push_back(shown(h));
    }
    if (others.empty()) {
        if (game_holds) return head + "게임이 켜져 있습니다. 게임을 끈 뒤 다시 시도해 주세요.";
        return head + "게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요.";
    }
    // The game and two others give "게임, A, B(b.exe)"; without the game, the first name takes no
    // comma.
    std::string names = game_holds ? "게임" : "";
    for (const std::string& name : others)
        names += (names.empty() ? "" : ", ") + name;
    return head + names + " 이(가) 이 파일을 쓰고 있습니다. 모두 끈 뒤 다시 시도해 주세요.";
}

void while_held(const platform::Sleep& sleep, const std::vector<fs::path>& paths,
                std::string_view rel, const fs::path& game,
                const std::function<void()>& operation) {
    try {
        platform::retry_while_held(sleep, operation);
    } catch (const std::system_error& e) {
        if (!platform::held_failure(e.code())) throw;
        // Holders are asked for after the waits, so the message names those still there at the
        // end.
        throw LauncherError(held_message(rel, platform::holders_of(paths), game));
    }
}

void check_none_held(const std::vector<FileToReplace>& files, const fs::path& game,
                     const platform::Sleep& sleep, const HeldCheck& held,
                     const std::function<void(const std::string& rel)>& on_wait) {
    std::vector<const FileToReplace*> waiting;
    for (const FileToReplace& f : files)
        if (held(f.path)) waiting.push_back(&f);
    if (!waiting.empty() && on_wait) on_wait(waiting.front()->rel);
    for (const std::chrono::milliseconds wait : platform::held_waits()) {
        if (waiting.empty()) return;
        sleep(wait);
        // Runs after the last sleep too, so a file released during that wait still passes.
        std::erase_if(waiting, [&](const FileToReplace* f) { return !held(f->path); });
    }
    if (waiting.empty()) return;
    const FileToReplace& first = *waiting.front();
    throw LauncherError(held_message(first.rel, platform::holders_of({first.path}), game));
}

}  // namespace vesk
