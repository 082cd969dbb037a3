// The launcher's private settings: the launch key and the default update bases. They are
// supplied from a file outside the source tree when the build is configured; a build without
// that file still starts, and the launch sequence then refuses to run.
#pragma once

#include <string>
#include <vector>

namespace vesk {

struct PrivateSettings {
    std::string launch_key;                 // 32 ASCII letters and digits; never print or log it
    std::vector<std::string> update_bases;  // default update bases, in the order they are tried
    // The operators' publication keys (minisign public keys, the base64 line of a .pub file);
    // empty: publications are taken unsigned.
    std::vector<std::string> publish_keys;
};

// The settings this launcher was built with, or nullptr when it was built without them.
const PrivateSettings* private_settings();

}  // namespace vesk
