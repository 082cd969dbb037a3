// Failures that the player must read. Every other failure is an "ordinary" one: an exception
// whose text is its source's own (std::system_error, HttpError, NetworkError, FormatError).
#pragma once

#include <stdexcept>
#include <string>

#include "platform/http.h"

namespace vesk {

// The cause of a failure as the player's failure text shows it, after the line that says what
// failed: "(the source's text)", with a NetworkError's hint for the player on a line before it,
// so that the hint is never cut off with a long technical text.
inline std::string cause_lines(const std::exception& e) {
    if (const auto* n = dynamic_cast<const NetworkError*>(&e); n && !n->hint().empty())
        return n->hint() + "\n(" + n->text() + ")";
    return std::string("(") + e.what() + ")";
}

class LauncherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A publication document, record or state file that does not have the expected form.
class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A base's answer that the run refuses (a signature that does not verify, an older
// publication): a failure of that base. The other bases are asked, and the passes made, before
// the run fails with it.
class Refusal : public LauncherError {
  public:
    using LauncherError::LauncherError;
};

}  // namespace vesk
