#include "launch/paths.h"

#include "launch/identity.h"

namespace vesk {

namespace fs = std::filesystem;

fs::path base_dir() {
    return running_packaged() ? launcher_executable().parent_path() : source_folder();
}

fs::path resource(const std::string& name) {
    // The packaging places the launcher's data files beside its executable. (The Windows
    // launcher ships as one file: its icon is a resource inside it, window/resources.h, and
    // a file named here is simply not there.)
    return (running_packaged() ? launcher_executable().parent_path() : source_folder()) / name;
}

fs::path absolute_folder(const fs::path& dir) {
    fs::path p = fs::absolute(dir).lexically_normal();
    // "a/b/" normalises to "a/b/"; the folder is the same without the separator.
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return p;
}

}  // namespace vesk
