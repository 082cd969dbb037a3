// Reaching the update servers: the small-file fetch with its passes over the bases, signed and
// unsigned, the publication serials, version.json and the manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.h"
#include "update/formats.h"
#include "update/json.h"
#include "update/minisign.h"
#include "update/publication_signature.h"
#include "update/updater_options.h"

namespace vesk {

// A body longer than the limit for its file: the server answered, with too much.
class TooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A limit as a message shows it, in the largest unit that shows it whole ("64 KiB").
std::string limit_text(std::size_t limit);
// The whole body, or TooLarge once it grows past `limit` (nothing beyond it is held).
std::string read_body(HttpResponse& response, const std::string& name, std::size_t limit);

// The update servers of one run, for client folder `d`: its bases, asked in turn, and with
// publication keys the signatures and the rollback floor.
class Server {
  public:
    Server(std::filesystem::path d, std::vector<std::string> bases,
           std::vector<minisign::PublicKey> publish_keys, Sleeper sleep, Note note = {});

    const std::vector<std::string>& bases() const { return bases_; }

    // Checks of what one base answered, which throw Refusal to ask the next base instead.
    using Accept = std::function<void(const std::string& base, const std::string& body)>;

    // A small publication file from the first base that delivers it and whose answer `accept`
    // takes; absent when every base answers 404 in one pass. LauncherError when no base
    // delivers in two passes, with the last failure's text. A body longer than `limit` is a
    // failure of that base (nothing beyond the limit is held).
    std::optional<std::string> _get(const std::string& name, std::size_t limit = VERSION_LIMIT,
                                    const Accept& accept = {});
    // With publish_keys, the Accept of a signed document `name`: its signature from the same
    // base verifies with one of the keys, then `then` checks the document. Without keys none.
    Accept signed_accept(const std::string& name,
                         std::function<void(const std::string&)> then = {});
    // With publish_keys: refuses (Refusal) a publication older than the floor; remembers a newer
    // one once the publication's documents have all been accepted.
    void check_serial(const Json& doc);
    void remember_serial(const Json& doc);
    // The rollback floor: the highest serial any state of the client folder records (its
    // ".vesk_serial", its local manifest copy). A state file that cannot be read never lowers it.
    std::int64_t serial_floor();
    // The local manifest copy's serial, when the run reads the copy anyway (on another thread);
    // serial_floor reads the copy itself otherwise.
    void use_local_serial(std::shared_future<std::int64_t> serial);

    // version.json, or absent when it is not published or not acceptable.
    std::optional<Json> fetch_version();
    // The manifest: the compressed form that `v` points to, else manifest.json.
    Json fetch_manifest(const Json* v = nullptr);

  private:
    static std::string small_file_url(const std::string& base, const std::string& name);
    // The signature of `document` (the file `name`) from `base`; Refusal when it has none.
    std::string fetch_signature(const std::string& base, const std::string& name,
                                const std::string& document);

    const std::filesystem::path d_;
    const std::vector<std::string> bases_;
    const std::vector<minisign::PublicKey> publish_keys_;
    const Sleeper sleep_;
    const Note note_;
    std::shared_future<std::int64_t> local_serial_;
};

}  // namespace vesk
