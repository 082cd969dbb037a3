// The update run of the launcher with the choice of deltas fixed: on loopback the launcher
// (rightly) fetches a changed file whole, so the delta's own cost is measured through this
// program, which runs the same engine with deltas always (or never) tried.
//
//   bench_delta_update --base URL --client DIR --deltas always|never|measured
#include <cstdio>
#include <exception>
#include <string>

#include "bench/bench_support.h"
#include "update/errors.h"
#include "update/updater.h"

using namespace vesk::bench;

int main(int argc, char** argv) try {
    const std::string base = option(argc, argv, "--base", "");
    const std::string client = option(argc, argv, "--client", "");
    const std::string use = option(argc, argv, "--deltas", "measured");
    if (base.empty() || client.empty() ||
        (use != "always" && use != "never" && use != "measured")) {
        std::fprintf(stderr,
                     "usage: bench_delta_update --base URL --client DIR "
                     "--deltas always|never|measured\n");
        return 2;
    }
    vesk::Updater updater(client, {base},
                          [](const vesk::Event& e) {
                              if (e.kind == vesk::EventKind::status)
                                  std::fprintf(stderr, "status %s\n", e.text.c_str());
                          },
                          {.delta_use = use == "always"  ? vesk::DeltaUse::always
                                        : use == "never" ? vesk::DeltaUse::never
                                                         : vesk::DeltaUse::measured});
    updater.run();
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_delta_update: %s\n", e.what());
    return 1;
}
