// The publication now live (--previous): its version.json, read from the folder it was
// published into or fetched from an update base, and what it allows the new one.
#pragma once

#include <cstdint>
#include <string>

#include "update/json.h"

namespace vesk::publish {

// The version.json of the publication now live, from a folder or an update base.
struct Live {
    std::string where;  // as the operator named it
    Json version;
    std::int64_t serial = 0;
};

// The live publication that `previous` names: a folder, or the URL of an update base.
Live read_live(const std::string& previous);

// Refuses a new publication of `version` and `serial` that launchers holding `live` would not
// take: the same version (they would not update), or a serial not above its serial.
void check_against_live(const Json& version, std::int64_t serial, const Live& live);

}  // namespace vesk::publish
