// The quick check: whether every file of the local manifest copy still matches its hash index
// entry and record, without reading any file's content. On an unchanged client it is, with the
// version request, the whole start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "update/hash_index.h"
#include "update/local_copy.h"

namespace vesk {

// The check in two halves, so that the half which examines the files needs no index and can
// run while the index is read: every listed file's status in client folder `d`, in the local
// copy's order (absent when the answer is already no: a record the copy cannot use, a path the
// rule refuses or the launcher, named `launcher_name`, owns), then the comparison.
std::optional<std::vector<platform::FileStatus>> quick_look(const std::filesystem::path& d,
                                                            const std::string& launcher_name,
                                                            const LocalCopy& local);
bool quick_compare(const LocalCopy& local, const Index& index,
                   const std::vector<platform::FileStatus>& statuses);

}  // namespace vesk
