/*
 * Serves a build without private settings: callers get null and must check for it.
 */
#include "settings/settings.h"

namespace vesk {

const PrivateSettings* private_settings() {
    return nullptr;
}

}  // namespace vesk
