/*
 * Prepares a logger for the tool: a console filter first, then the log directory, its permissions
 * and the log file, and last the rotating file filter. Each step depends on the one before, and
 * the first failure is logged and returned, leaving the logger without its file filter. libraryLog
 * is a separate entry that feeds ready-made text into the global log.
 */
#include "proxytool/logsetup.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_detail.h"
#include "base/log_writers.h"
#include "base/logfiles.h"
#include "base/perm.h"
#include "base/rotating_writer.h"
#include "proxytool/options.h"

namespace proxytool {

namespace {

// Creates a directory and its missing parents, parents first. For "/a/b/c/" the trailing slash is
// cut, the call recurses on "/a/b", and then "/a/b/c" is made. Recursion ends at a path that
// exists, or at one with no slash beyond a leading one. An existing directory keeps its mode; an
// existing non-directory gives ENOTDIR.
base::Status mkdirAll(const std::string& dir, std::uint32_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::log::detail::pathError("mkdir", dir, ENOTDIR));
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0)
    if (auto r = mkdirAll(trimmed.substr(0, slash), mode); !r) return r;
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    // errno is saved because lstat may overwrite it. A directory found now, for example one made
    // by another process since the stat above, counts as success.
    int err = errno;
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(base::log::detail::pathError("mkdir", trimmed, err));
  }
  return {};
}

}  // namespace

base::Status setupLogging(const std::string& path, base::log::Logger& logger) {
  using base::log::Level;
  logger.AddFilter("stdout", Level::Critical,
                   std::make_shared<base::log::ConsoleLogWriter>(std::string(base::log::kConsoleLogFormat), true));
  // The directory part of the path: "logs/a.log" gives "logs", "/a.log" gives "/", and a bare
  // "a.log" gives ".".
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (auto st = mkdirAll(dir, kLogFolderMode); !st) {
    CLOG_AT(logger, Level::Error, "Failed to create logging directory {}: {}", dir, st.error());
    return st;
  }
  // mkdirAll leaves the mode of an existing directory alone, and mkdir is subject to the umask, so
  // the permissions are handled separately.
  if (auto st = base::EnsureFilePermissions(dir, kLogFolderMode); !st) {
    CLOG_AT(logger, Level::Error, "Failed to ensure log directory file permissions: {}", st.error());
    return st;
  }
  // A trial open: it creates the file with kLogFileMode if needed and turns an unusable path into
  // an error returned from here, before the rotating writer is given the path. The descriptor
  // itself is not kept.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    auto err = base::log::detail::pathError("open", path, errno);
    CLOG_AT(logger, Level::Error, "{}: Error in opening log file: {}", err, path);
    return std::unexpected(err);
  }
  ::close(fd);
  base::log::RotationOptions ro;
  ro.maxSizeBytes = base::log::LOGSIZE * base::log::kMegabyte;
  ro.maxBackups = base::log::LOGNUM;
  ro.maxAge = base::log::kLogMaxAge;
  ro.fileMode = kLogFileMode;
  logger.AddFilter("file", Level::Info,
                   std::make_shared<base::log::IOWriterLogger>(
                       std::make_shared<base::log::RotatingFileWriter>(path, std::move(ro)),
                       std::string(base::log::kFileLogFormat)));
  return {};
}

void libraryLog(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  LOG_INFO("{}", text);
}

}  // namespace proxytool
