// What the launcher needs of the operating system, in the launcher's own terms. One header;
// each system implements it in a file of its own (platform_posix.cpp, platform_windows.cpp),
// and what does not depend on the system is written once, in platform_common.cpp.
//
// Text inside the program is UTF-8. Paths cross to and from the system only through
// path_from_utf8 and utf8_of: on Windows a std::filesystem::path built from a std::string is not
// read as UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::platform {

namespace fs = std::filesystem;

// A file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = std::intptr_t;

// ---- text ------------------------------------------------------------------------------------

fs::path path_from_utf8(std::string_view utf8);
std::string utf8_of(const fs::path& path);

// The program's arguments (without its name) as UTF-8: on Windows from the wide command line,
// whatever the code page; elsewhere `argv` as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Writes UTF-8 text to standard output or error: through the console's own wide interface when
// `out` is a console window, as bytes otherwise (a pipe, a file).
void write_text(std::FILE* out, std::string_view utf8);

// Windows: the launcher is a program of the window subsystem, which starts without a console.
// Standard output and error that lead nowhere are joined to the console of the program that
// started it, if any, so that console mode and messages are seen there; handles handed over
// (a pipe, a file) stay as they are. Elsewhere nothing.
void attach_console();

// ---- processes -------------------------------------------------------------------------------

using Environment = std::map<std::string, std::string>;

// Starts `argv[0]` with exactly the arguments `argv` (no shell), in `cwd`, with the environment
// `env`. The child inherits nothing from the launcher: its standard input, output and error are
// the null device. It is detached: the caller neither waits for it nor has to reap it. Fails
// with std::system_error carrying the system's text when the process cannot be created
// (missing, a folder, not a program, ...).
void spawn_detached(const std::vector<std::string>& argv, const fs::path& cwd,
                    const Environment& env);

// A copy of this process's environment.
Environment current_environment();

// Absolute path of the running executable.
fs::path executable_path();

// The user's own folder for an application's local state: %LOCALAPPDATA% on Windows;
// $XDG_STATE_HOME (when absolute) or ~/.local/state elsewhere. Empty when neither is known.
fs::path local_state_folder();

// Shows `file` to the player in the system's file manager, without waiting for it: Explorer
// with the file selected on Windows, `xdg-open` of its folder elsewhere (found on PATH, started
// with an argument vector, never through a shell). std::system_error with the system's text
// when it cannot be started.
void show_in_file_manager(const fs::path& file);

// ---- one launcher per client folder ------------------------------------------------------------

// An exclusive claim on a folder between processes. It leaves nothing in the folder and the
// system releases it when the process ends, however it ends: a lock on the folder itself on
// POSIX, a named mutex derived from the folder's normalised path on Windows (owned by the
// thread that took it, so it is released on that thread).
class FolderLock {
  public:
    // The lock when no other process holds it, else nullptr. std::system_error when the
    // folder cannot be opened.
    static std::unique_ptr<FolderLock> try_lock(const fs::path& folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

  private:
    explicit FolderLock(NativeHandle handle) : handle_(handle) {}
    NativeHandle handle_;
};

// ---- files -----------------------------------------------------------------------------------

struct FileStatus {
    std::int64_t size;
    std::int64_t mtime_ns;  // last modification, nanoseconds since the Unix epoch
};

// Size and modification time (following a link); std::system_error when the entry cannot be
// examined.
FileStatus file_status(const fs::path& path);

enum class EntryKind { missing, file, folder, link, other };

// What the entry at `path` itself is, without following it: a symbolic link (on Windows any
// reparse point: symbolic link, junction, mount point) is `link`. std::system_error when it
// cannot be examined for another reason than its absence.
EntryKind entry_kind(const fs::path& path);

// Whether any file-system entry (file, folder, link) exists at `path`; errors count as absent.
bool entry_exists(const fs::path& path) noexcept;

// A folder opened once, so that thousands of files below it are examined without building a
// path object for each or walking the folder's own path again every time.
class Folder {
  public:
    explicit Folder(const fs::path& path);  // std::system_error when it cannot be opened
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    // Size and modification time of `rel` (UTF-8, "/" between elements) below the folder;
    // std::system_error when it cannot be examined.
    FileStatus file_status(const std::string& rel) const;

  private:
    NativeHandle handle_;
    fs::path path_;
};

// How a file is opened for reading: as the system finds it, or (the launcher's state files,
// which anything may stand in for) only a regular file, without following a link and without
// waiting on a FIFO or a device: anything else is a std::system_error (std::errc::invalid_argument,
// or the system's own for a link).
enum class Open { any, regular_only };

// A file open for reading; closed by the destructor on every path.
class InputFile {
  public:
    // std::system_error when it cannot be opened.
    explicit InputFile(const fs::path& path, Open how = Open::any);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    // Up to `n` bytes; 0 at the end of the file. std::system_error on a read error.
    std::size_t read(char* buf, std::size_t n);
    // Moves to `offset` bytes from the start; the next read begins there.
    void seek(std::int64_t offset);
    // The file's size when it is a regular file, else nothing.
    std::optional<std::int64_t> regular_size() const;

  private:
    NativeHandle handle_;
    fs::path path_;
};

// A file open for writing; closed by close() or the destructor. It never writes through a link:
// `create_new` makes a new file and fails when any entry of that name exists (a link included);
// `append` opens an existing regular file and fails on a link.
class OutputFile {
  public:
    enum class Mode { create_new, append };
    OutputFile(const fs::path& path, Mode mode);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    void write(const char* data, std::size_t n);
    void sync();   // what was written reaches the disk
    void close();  // reports a failure that only shows when closing

  private:
    NativeHandle handle_;
    fs::path path_;
};

// The whole file; std::system_error when it cannot be read, with std::errc::file_too_large
// when it is longer than `limit` bytes (nothing beyond the limit is read).
std::string read_file(const fs::path& path, std::size_t limit = SIZE_MAX, Open how = Open::any);

// Writes `content` to a new file at `path`, first removing what has that name (a link is
// removed, never followed). With `durable`, the content reaches the disk before this returns,
// so that a rename after it cannot leave an empty file behind a power cut.
void write_file(const fs::path& path, std::string_view content, bool durable = false);

// Renames `from` over `to`, replacing `to` in one step (a link at `to` is replaced, not
// followed). std::system_error on failure; a refusal because `to` is in use or protected
// carries std::errc::permission_denied.
void replace_file(const fs::path& from, const fs::path& to);

// Deletes a file (a link itself, never its target). std::system_error on failure (no such file
// included).
void remove_file(const fs::path& path);

// Before `piece` replaces `dst`: makes `dst` writable (on Windows: clears its read-only
// attribute) and gives `piece` the permission bits that `dst` has, so a replaced program stays
// runnable. When `dst` does not exist, a piece that holds a program (an executable image or a
// script) is made runnable. Acts on the files themselves: a link at `dst` is left alone (the
// rename replaces it).
void prepare_replacement(const fs::path& piece, const fs::path& dst);

// ---- files that other programs hold ----------------------------------------------------------

// A wait; tests hand in one that only records.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// Whether a failure is another program holding the file for now, which a later try may not meet:
// on Windows a sharing violation, a lock violation or access denied (a scanner, the search
// indexer or a backup tool that opened the file for a moment, or the running game); on POSIX a
// running program's file opened for writing. Disk-full, quota and every other failure: no.
bool held_failure(const std::error_code& code);

// The waits between the tries of an operation that such a hold refused: growing, 19.1 s in all.
std::span<const std::chrono::milliseconds> held_waits();

// Runs `operation`, which reports failure as std::system_error, and, while it fails with a
// held_failure, runs it again after each of held_waits() in turn. Any other failure, and the
// last held one, reach the caller as they are.
void retry_while_held(const Sleep& sleep, const std::function<void()>& operation);

// When another program holds the file at `path` so that it could not be replaced or deleted
// now, the system's refusal of an open for writing and deleting (sharing everything, closed at
// once); else nothing. A missing entry, a folder, a link or a read-only file (which refuses
// such an open of its own) is not held. POSIX: always nothing, since a file held open there can
// still be replaced.
std::optional<std::error_code> held_now(const fs::path& path);

// A program that holds a file open, as the system names it.
struct Holder {
    std::string name;     // the name to show (Windows: the application's own name)
    fs::path executable;  // its executable, when the system tells it
};

// The programs that hold any of `paths` open (Windows: asked of the Restart Manager once for
// all); empty where the system cannot tell (POSIX, or no answer).
std::vector<Holder> holders_of(const std::vector<fs::path>& paths);

// Creates the folder `path` and its missing parents. Below `root` nothing is followed: an
// existing element that is a link, or not a folder, is a std::system_error naming it
// (std::errc::too_many_symbolic_link_levels, std::errc::not_a_directory). Elements of `root`
// itself (which may be a link) are followed. A `path` not below `root` is created plainly.
void make_folders(const fs::path& root, const fs::path& path);

// The first folder between `root` (excluded) and `path` (excluded) that is a link, or nothing.
// Missing elements end the search.
std::optional<fs::path> link_on_the_way(const fs::path& root, const fs::path& path);

// Whether a failure means that the local disk cannot take the data: no space, a quota, a
// read-only volume, an input/output error. Retrying against another server cannot help.
bool disk_failure(const std::error_code& code);

// Free bytes for this user on the volume that holds `path` (or would hold it: the nearest
// existing folder above it is asked).
std::uint64_t free_space(const fs::path& path);

// Calls `on_file` for every regular file below `root`, never entering a link (or, on Windows,
// any reparse point). Folders that cannot be listed are passed over.
void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& on_file);

// Hands the memory that the process has freed back to the system where the allocator keeps it
// (glibc keeps freed small blocks in its heap; the Windows heap gives them back itself).
void return_free_memory();

// A path in the form in which Windows compares paths: "/" as "\" and letters in lower case.
std::string normalize_for_compare(const std::string& path);

}  // namespace vesk::platform
