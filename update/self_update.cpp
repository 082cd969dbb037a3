// Replacing the launcher's own executable with the published one.
#include "update/self_update.h"

#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "update/file_access.h"
#include "update/formats.h"
#include "update/hash_index.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr int kRemoveTries = 120;
constexpr std::chrono::milliseconds kRemoveWait{500};
constexpr const char* SELF_UPDATED = "--self-updated";

fs::path with_suffix(const fs::path& p, const char* suffix) {
    fs::path out = p;
    out += suffix;
    return out;
}

}  // namespace

bool self_update(const Json& doc, const SelfUpdate& run) {
    const Json* record = present_member(doc, "launcher");
    const RunningProgram& program = run.program;
    if (!record || !program.packaged) return false;

    // A record without p, s or h fails here, before anything is written or posted.
    const std::string rel = record_path(*record);
    const std::int64_t size = record_size(*record);
    const std::string sha = record_hash(*record);

    const fs::path& exe = program.executable;
    if (platform::file_status(exe).size == size && sha256_file(exe) == sha) return false;

    check_writable(exe.parent_path());
    run.post(Event::status("런처를 새 판으로 바꾸는 중…"));
    const auto note = [&run](const std::string& line) { note_if(run.note, "런처 교체: " + line); };
    note(platform::utf8_of(exe) + " 를 게시된 " + rel + " (" + std::to_string(size) +
         " 바이트) 로 바꿉니다");
    run.downloader.start(size);

    const fs::path fresh = with_suffix(exe, ".new");
    const fs::path old = with_suffix(exe, ".old");
    run.downloader.download(rel, size, sha, fresh);
    note("받음 " + platform::utf8_of(fresh));
    try {
        platform::remove_file(old);
    } catch (const std::exception&) {
        // Missing, or still held by an earlier launcher that has not ended yet.
    }
    using Rename = std::function<void(const fs::path&, const fs::path&)>;
    const Rename replace = run.replace ? run.replace : Rename(platform::replace_file);
    const std::string exe_name = platform::utf8_of(exe.filename());
    // A scanner may hold the fresh launcher for a moment, an earlier launcher its ".old" until
    // it ends.
    const Rename rename = [&](const fs::path& from, const fs::path& to) {
        while_held(run.sleep, {from, to}, exe_name, {}, [&] { replace(from, to); });
    };
    const auto step = [&](const fs::path& from, const fs::path& to) {
        try {
            rename(from, to);
        } catch (const std::exception& e) {
            note("이름 바꾸기 실패 " + platform::utf8_of(from) + " → " + platform::utf8_of(to) +
                 ": " + e.what());
            throw;
        }
        note("이름 바꿈 " + platform::utf8_of(from) + " → " + platform::utf8_of(to));
    };
    step(exe, old);
    try {
        step(fresh, exe);
    } catch (...) {
        // The launcher's own name must never stay empty: the player could no longer start it.
        try {
            step(old, exe);
        } catch (const std::exception&) {
        }
        throw;
    }

    std::vector<std::string> argv{platform::utf8_of(exe)};
    for (const std::string& arg : program.arguments)
        if (arg != SELF_UPDATED) argv.push_back(arg);
    argv.push_back(SELF_UPDATED);
    try {
        platform::spawn_detached(argv, run.client_dir, program.environment);
    } catch (const std::exception& e) {
        note("새 런처를 시작하지 못함: " + std::string(e.what()));
        throw;
    }
    note("새 런처를 시작함");
    return true;
}

void cleanup_leftovers(const RunningProgram& program) {
    // The leftover lies beside the executable, wherever the client folder is.
    if (!program.packaged) return;
    try {
        const fs::path old = with_suffix(program.executable, ".old");
        if (!platform::entry_exists(old)) return;
        std::thread([old] { _remove_when_free(old); }).detach();
    } catch (const std::exception&) {
        // Nothing here may delay or fail the launch; a later start tries again.
    }
}

void _remove_when_free(const fs::path& path, const std::function<void(const fs::path&)>& remove,
                       const Sleeper& sleep) {
    for (int i = 0; i < kRemoveTries; ++i) {
        try {
            remove(path);
            return;
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) return;
        } catch (const std::exception&) {
        }
        sleep(kRemoveWait);
    }
}

void _remove_when_free(const fs::path& path) {
    _remove_when_free(path, [](const fs::path& p) { platform::remove_file(p); });
}

}  // namespace vesk
