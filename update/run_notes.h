// What the engine tells the support log where its progress events say too little: each base
// tried with its URL and answer, how each file was served, the self-replacement's steps. The
// launch sequence owns the log; the engine only hands it lines.
#pragma once

#include <functional>
#include <string>

namespace vesk {

// One line of the support log (no line break of its own). Callable from any thread; empty:
// nothing is noted.
using Note = std::function<void(const std::string&)>;

inline void note_if(const Note& note, const std::string& line) {
    if (note) note(line);
}

}  // namespace vesk
