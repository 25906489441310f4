/*
 * Reads, appends to and atomically replaces files with POSIX calls, turning errno into Error
 * values that name the operation and the path. writeFileAtomic and isAtomicWriteTemp must agree on
 * the temporary name, a dot, the target's name, the marker and six characters, because
 * removeStaleAtomicWriteTemps deletes whatever regular files match it. Error paths save errno
 * before close or unlink, which may overwrite it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace base {
namespace {

constexpr const char* kNotExist = "no such file or directory";

// ENOENT gets kNotExist as its cause, so isNotExist finds it by walking the chain, even after a
// caller has wrapped the error in more context.
Error osError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), Error(kNotExist));
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

bool isNotExist(const Error& e) { return e.is(kNotExist); }

size_t writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

Status appendFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  const size_t done = writeAll(fd, bytes);
  const int err = errno;
  ::close(fd);
  if (done != bytes.size()) return std::unexpected(osError("write", path, err));
  return {};
}

namespace {
constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLen = 6;  // mkstemp's XXXXXX
}  // namespace

bool isAtomicWriteTemp(std::string_view name) {
  // The shortest match is 13 characters, as in ".a.tmp-Ab12Cd": the dot, a one-character name, the
  // marker's 5 and the suffix's 6. The marker is then expected at 13 - 6 - 5 = 2.
  if (name.size() < 1 + 1 + kTempMarker.size() + kTempSuffixLen || name[0] != '.') return false;
  const size_t marker = name.size() - kTempSuffixLen - kTempMarker.size();
  if (name.substr(marker, kTempMarker.size()) != kTempMarker) return false;
  for (char c : name.substr(name.size() - kTempSuffixLen))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

Result<std::vector<std::string>> removeStaleAtomicWriteTemps(const std::string& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!isAtomicWriteTemp(it->path().filename().string())) continue;
    std::error_code rmEc;
    // A file that can't be removed is skipped and stays out of the returned list; the sweep goes
    // on with the next entry.
    if (!it->is_regular_file(rmEc) || !std::filesystem::remove(it->path(), rmEc)) continue;
    removed.push_back(it->path().string());
  }
  // A missing folder simply has nothing to clean up.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(fmt::format("listing {}: {}", dir, ec.message()));
  return removed;
}

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       const std::function<void()>& beforeRename) {
  std::filesystem::path target(path);
  std::string tmpl =
      (target.parent_path() / ("." + target.filename().string() + std::string(kTempMarker) + "XXXXXX")).string();
  // mkstemp fills in the X's in place, so from here on tmpl holds the real name that the later
  // unlink and rename need.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(osError("open", tmpl, errno));
  // For failures while fd is still open: it closes fd, deletes the temporary file and reports
  // against the target path.
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(osError(op, path, err));
  };
  // mkstemp creates the file with owner-only access; fchmod sets the exact mode, which the umask
  // doesn't reduce.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (writeAll(fd, content) != content.size()) return fail("write");
  // The data must be on disk before the rename, or a power loss could leave the new name pointing
  // at incomplete content.
  if (::fsync(fd) != 0) return fail("sync");
  // Doesn't use the fail lambda, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(osError("close", path, err));
  }
  if (beforeRename) beforeRename();
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(osError("rename", path, err));
  }
  // The rename itself must reach the disk too.
  int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
  // The target is already replaced by now, so a folder that can't be opened is not reported as an
  // error.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace base
