#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/error.h"

namespace base {

// Replaces `path` with `content` so that a reader (or a crash) only ever sees
// the old file or the complete new one: a temporary file in the same folder
// is written, flushed to disk with mode `mode`, then renamed over `path`.
// `beforeRename` is a test seam: it runs once the data is on disk.
Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       const std::function<void()>& beforeRename = {});

// True for the names writeFileAtomic gives its temporary files.
bool isAtomicWriteTemp(std::string_view fileName);

// Deletes the temporary files a writeFileAtomic cut short (the process was
// killed) left in `dir`, and returns their paths. They may hold whatever the
// saved file holds (keys included) and are never read.
Result<std::vector<std::string>> removeStaleAtomicWriteTemps(const std::string& dir);

// Writes all of `bytes` to `fd`, again after signals; returns how many were
// written, fewer when the descriptor failed (errno tells why) or took none.
size_t writeAll(int fd, std::string_view bytes);

// Appends `bytes` to `path` (created with `mode` when missing) in one
// write, so that a process killed meanwhile leaves the file with all of them
// or, at worst, a cut last piece.
Status appendFile(const std::string& path, std::string_view bytes, mode_t mode);

// The whole file. A missing file is an error for which isNotExist holds.
Result<std::string> readFile(const std::string& path);
bool isNotExist(const Error& e);

}  // namespace base
