#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = vesk::platform::program_arguments(argc, argv);
    const int status = vesk::main(args);
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads that may still run (the leftover removal, downloads abandoned by a closed window)
    // are not waited for: the pieces on disk make an interrupted download safe.
    std::_Exit(status);
}
