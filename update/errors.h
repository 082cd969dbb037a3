// Failures that the player must read. Every other failure is an "ordinary" one: an exception
// whose text is its source's own (std::system_error, HttpError, NetworkError, FormatError).
#pragma once

#include <stdexcept>
#include <string>

namespace vesk {

class LauncherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A publication document, record or state file that does not have the expected form.
class FormatError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace vesk
