// What an update run is given besides its client folder, bases and progress sink: what it needs
// to know of the running program, the operators' keys, and the seams through which tests shorten
// its waits and stand in for the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "update/delta.h"
#include "update/minisign.h"
#include "update/run_notes.h"
#include "update/running_program.h"

namespace vesk {

class TransferGate;

// How long the engine waits between passes and attempts; tests hand in a recorder.
using Sleeper = platform::Sleep;
inline void real_sleep(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
}

struct UpdaterOptions {
    RunningProgram program{};
    // Verify and repair: every listed file is hashed whatever the hash index says, and what
    // differs is fetched. An ordinary start takes the quick path and the index.
    bool repair = false;
    // The operators' publication keys; empty: publications are taken unsigned.
    std::vector<minisign::PublicKey> publish_keys{};
    // Where the run's lines for the support log go; empty: nowhere.
    Note note{};

    // The front end's hold on the downloads: their bandwidth limit and pause. Empty: a gate of
    // the run's own, without a limit.
    std::shared_ptr<TransferGate> gate{};

    // Seams for tests: the waits between passes and attempts, the free-space reading, and the
    // renames of the self-replacement.
    Sleeper sleep = real_sleep;
    std::function<std::uint64_t(const std::filesystem::path&)> free_space{};
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> replace{};
    // Whether another program holds a file that the run would replace; empty: the system's
    // answer (platform::held_now). Tests stand in for programs that POSIX does not let hold.
    std::function<std::optional<std::error_code>(const std::filesystem::path&)> held{};
    // Whether downloads with a block map try a delta: as measured, or (tests) always or never.
    DeltaUse delta_use = DeltaUse::measured;
    // What one range request of a delta asks for at most (tests make it small).
    std::int64_t range_request_bytes = RANGE_REQUEST_BYTES;
};

}  // namespace vesk
