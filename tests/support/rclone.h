// A private rclone WebDAV server on 127.0.0.1 that stores what is uploaded to it in a folder:
// the update base of the upload tests, reached by tools/upload.sh through rclone's webdav
// backend.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/process.h"

namespace vesk::testing {

class RcloneWebdav {
  public:
    // Starts `rclone serve webdav` on a port of its own choosing for `storage` (made if
    // missing) and returns once it has said where it listens. Throws with its log when it does
    // not start.
    explicit RcloneWebdav(std::filesystem::path storage);
    ~RcloneWebdav();  // stops the server
    RcloneWebdav(const RcloneWebdav&) = delete;
    RcloneWebdav& operator=(const RcloneWebdav&) = delete;

    int port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:PORT"
    const std::filesystem::path& storage() const { return storage_; }

  private:
    std::filesystem::path storage_;
    TempDir state_{"vesk-rclone-"};
    std::unique_ptr<ChildProcess> server_;
    int port_ = 0;
};

// An rclone configuration file at `path` with one WebDAV remote `name` at `url`, as an
// operator's `rclone config` would write it.
void write_rclone_webdav_config(const std::filesystem::path& path, const std::string& name,
                                const std::string& url);

}  // namespace vesk::testing
