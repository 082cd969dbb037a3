#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/app.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = vesk::main(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads that may still run (the leftover removal, downloads abandoned by a closed window)
    // are not waited for: the pieces on disk make an interrupted download safe.
    std::_Exit(status);
}
