/*
 * Prepares the place of each log and connects it to a rotating writer. The set-up functions share
 * one order: the folder where they make one, then a trial open, and only then the writer, because
 * RotatingFileWriter opens nothing until its first write and would report a bad path too late. The
 * first failing step is logged and returned, and no file writer is set up.
 */
#include "base/logfiles.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_detail.h"
#include "base/log_writers.h"
#include "base/perm.h"
#include "base/rotating_writer.h"

namespace base::log {

namespace {

// app.log gives ".", /app.log gives "/" and /var/log/app.log gives /var/log, so the result is
// never empty.
std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and missing parents with `mode`; folders that exist are
// left as they are.
Status mkdirAll(const std::string& dir, std::uint32_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(detail::pathError("mkdir", dir, ENOTDIR));
  }
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  // Parents are made first, from the top down. The recursion ends at a folder that exists, at a
  // single relative name, or just below the root, where the slash is at 0.
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = mkdirAll(trimmed.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the lstat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(detail::pathError("mkdir", trimmed, err));
  }
  return {};
}

// Proves that the file can be written (creating it with `mode`).
Status touchForAppend(const std::string& path, std::uint32_t mode) {
  // Without O_TRUNC an existing log keeps its contents, and its mode too: open applies the mode,
  // less the umask, only to a file it creates.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(detail::pathError("open", path, errno));
  ::close(fd);
  return {};
}

std::shared_ptr<RotatingFileWriter> rotatingWriter(const std::string& path, std::uint64_t sizeMB,
                                                   int backups, std::uint32_t fileMode) {
  RotationOptions opts;
  opts.maxSizeBytes = sizeMB * kMegabyte;
  opts.maxBackups = backups;
  opts.maxAge = kLogMaxAge;
  opts.fileMode = fileMode;
  return std::make_shared<RotatingFileWriter>(path, std::move(opts));
}

}  // namespace

Status setupLogging(const std::string& path) { return setupLogging(Global(), path); }

Status setupLogging(Logger& logger, const std::string& path) {
  logger.AddFilter("stdout", Level::Critical,
                   std::make_shared<ConsoleLogWriter>(std::string(kConsoleLogFormat), true));

  std::string dir = parentDir(path);
  if (auto st = mkdirAll(dir, kLogDirMode); !st) {
    CLOG_AT(logger, Level::Error, "Failed to create logging directory {}: {}", dir, st.error());
    return st;
  }
  // mkdirAll leaves an existing folder's bits alone and mkdir is subject to the umask, so the mode
  // is set explicitly here.
  if (auto st = EnsureFilePermissions(dir, kLogDirMode); !st) {
    CLOG_AT(logger, Level::Error, "Failed to ensure log directory file permissions: {}", st.error());
    return st;
  }
  if (auto st = touchForAppend(path, kLogFileMode); !st) {
    CLOG_AT(logger, Level::Error, "{}: Error in opening log file: {}", st.error(), path);
    return st;
  }
  logger.AddFilter("file", Level::Info,
                   std::make_shared<IOWriterLogger>(rotatingWriter(path, LOGSIZE, LOGNUM, kLogFileMode),
                                                    std::string(kFileLogFormat)),
                   kMainLogQueue);
  return {};
}

// Makes no folder, unlike the other two: a missing one fails the trial open with ENOENT.
std::pair<LoggerPtr, Status> initLogger(const std::string& path, Logger& report) {
  auto logger = std::make_shared<Logger>();
  if (auto st = touchForAppend(path, kLogFileMode); !st) {
    CLOG_AT(report, Level::Error, "{}: error in opening log file: {}", st.error(), path);
    return {logger, st};
  }
  logger->AddFilter("dnsresolution", Level::Info,
                    std::make_shared<IOWriterLogger>(
                        rotatingWriter(path, kNamedLogSizeMB, kNamedLogBackups, kLogFileMode),
                        std::string(kFileLogFormat)),
                    kNamedLogQueue);
  return {logger, Status{}};
}

// Only a newly made folder gets kDeviceLogDirMode; one that exists keeps its bits. The umask
// narrows the file's 0666 on creation, to 0644 under 022.
Result<ByteSinkPtr> initDeviceLogFile(const std::string& fileName, Logger& report) {
  std::string dir = parentDir(fileName);
  if (auto st = mkdirAll(dir, kDeviceLogDirMode); !st) {
    CLOG_AT(report, Level::Error, "failed to create logging directory {}: {}", dir, st.error());
    return std::unexpected(st.error());
  }
  if (auto st = touchForAppend(fileName, kDeviceLogFileMode); !st) {
    CLOG_AT(report, Level::Error, "{}: Error in opening log file: {}", st.error(), fileName);
    return std::unexpected(st.error());
  }
  return ByteSinkPtr(rotatingWriter(fileName, LOGSIZE, LOGNUM, kDeviceLogFileMode));
}

}  // namespace base::log
