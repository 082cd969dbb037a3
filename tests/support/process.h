// Running the real programs from tests: the launcher, nginx, the game client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::filesystem::path cwd;  // empty: the test's working directory
    // Added to (or, with an empty optional, removed from) the test process's environment.
    std::map<std::string, std::optional<std::string>> env;
    std::chrono::milliseconds timeout{120'000};
};

// Runs `argv` to its end (killing it after the time-out) and returns what it wrote.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A running child whose output goes to files; for tests that stop it at a chosen moment.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options,
                 const std::filesystem::path& out_file);
    ~ChildProcess();  // kills the child if it still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void kill(int signal);
    // Waits for the end; returns the exit code, or -1 for a signal.
    int wait();
    bool running();

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "vesk-test-");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

// Small file helpers for fixtures.
void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
// Whether the tests run under Wine (which is not Windows in every respect); false on Linux.
bool running_under_wine();

// Waits until `path` exists (a child writes it); false after the time-out.
bool wait_for_file(const std::filesystem::path& path,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace vesk::testing
