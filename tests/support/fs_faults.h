// File-system refusals that even root meets: the immutable attribute makes the system refuse
// to replace, rename or delete a file, as Windows refuses for a file that a running game holds.
#pragma once

#include <filesystem>

namespace vesk::testing {

// Sets or clears the immutable attribute; false when the file system or the process's
// rights do not allow it (the test should then be skipped).
bool set_immutable(const std::filesystem::path& path, bool on);

// Clears the attribute again when it goes out of scope, so the test's folder can be removed.
class ImmutableFile {
  public:
    explicit ImmutableFile(std::filesystem::path path)
        : path_(std::move(path)), ok_(set_immutable(path_, true)) {}
    ~ImmutableFile() {
        if (ok_) set_immutable(path_, false);
    }
    bool ok() const { return ok_; }

  private:
    std::filesystem::path path_;
    bool ok_;
};

}  // namespace vesk::testing
