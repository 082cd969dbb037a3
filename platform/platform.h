// What the launcher needs of the operating system, in the launcher's own terms. One header;
// each system implements it in a file of its own (platform_posix.cpp here).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

namespace fs = std::filesystem;

// ---- processes -------------------------------------------------------------------------------

using Environment = std::map<std::string, std::string>;

// Starts `argv[0]` with exactly the arguments `argv` (no shell), in `cwd`, with the environment
// `env`, inheriting nothing but standard input, output and error. The child is detached: the
// caller neither waits for it nor has to reap it. Fails with std::system_error carrying the
// system's text when the process cannot be created (missing, a folder, not executable, ...).
void spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                    const Environment& env);

// A copy of this process's environment.
Environment current_environment();

// Absolute path of the running executable.
fs::path executable_path();

// ---- files -----------------------------------------------------------------------------------

struct FileStatus {
    std::int64_t size;
    std::int64_t mtime_ns;  // last modification, nanoseconds since the Unix epoch
};

// Size and modification time; std::system_error when the entry cannot be examined.
FileStatus file_status(const fs::path& path);

// A folder opened once, so that thousands of files below it are examined without building a
// path object for each or walking the folder's own path again every time.
class Folder {
  public:
    explicit Folder(const fs::path& path);  // std::system_error when it cannot be opened
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // Size and modification time of `rel` ("/" between elements) below the folder;
    // std::system_error when it cannot be examined.
    FileStatus file_status(const char* rel) const;

  private:
    int fd_;
    fs::path path_;
};

// Whether any file-system entry (file, folder, link) exists at `path`; errors count as absent.
bool entry_exists(const fs::path& path) noexcept;

// A file open for reading; closed by the destructor on every path.
class InputFile {
  public:
    explicit InputFile(const fs::path& path);  // std::system_error when it cannot be opened
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `n` bytes; 0 at the end of the file. std::system_error on a read error.
    std::size_t read(char* buf, std::size_t n);

  private:
    int fd_;
    fs::path path_;
};

// A file open for writing, created if missing; closed by close() or the destructor.
class OutputFile {
  public:
    enum class Mode { truncate, append };
    OutputFile(const fs::path& path, Mode mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(const char* data, std::size_t n);
    void close();  // reports a failure that only shows when closing

  private:
    int fd_;
    fs::path path_;
};

// The whole file; std::system_error when it cannot be read.
std::string read_file(const fs::path& path);

// Creates or empties `path` and writes `content` to it.
void write_file(const fs::path& path, std::string_view content);

// Renames `from` over `to`, replacing `to` in one step. std::system_error on failure; a
// refusal because `to` is in use or protected carries std::errc::permission_denied.
void replace_file(const fs::path& from, const fs::path& to);

// Deletes a file. std::system_error on failure (no such file included).
void remove_file(const fs::path& path);

// Before `piece` replaces `dst`: makes `dst` writable for its owner and gives `piece` the
// permission bits that `dst` has, so a replaced program stays runnable. When `dst` does not
// exist, a piece that holds a program (an executable image or a script) is made runnable.
void prepare_replacement(const fs::path& piece, const fs::path& dst);

// Free bytes for this user on the volume that holds `path` (or would hold it: the nearest
// existing folder above it is asked).
std::uint64_t free_space(const fs::path& path);

// Calls `on_file` for every regular file below `root` (not following links to folders).
// Folders that cannot be listed are passed over.
void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& on_file);

// A path in the form in which Windows compares paths: "/" as "\" and letters in lower case.
std::string normalize_for_compare(const std::string& path);

}  // namespace vesk::platform
