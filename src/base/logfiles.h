#pragma once
// The service's log files: the main log on the process-wide logger, the
// named file loggers (DNS activity, local proxy) and the adapter log sink.
// Paths are real filesystem paths; mapping Windows data paths is the caller's.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/log.h"

namespace base::log {

// Main and adapter logs: size of one file in megabytes, backups kept.
inline constexpr std::uint64_t LOGSIZE = 1;
inline constexpr int LOGNUM = 2;
inline constexpr std::chrono::hours kLogMaxAge{24 * 28};
// DNS activity and local proxy logs.
inline constexpr std::uint64_t kNamedLogSizeMB = 5;
inline constexpr int kNamedLogBackups = 2;

// Queues of the file writers. The query paths log to them, so a writer that
// falls behind (a slow disk, a burst) must not hold them up for long: past
// the wait a record is dropped and the drops are counted in the log.
inline constexpr QueueLimits kMainLogQueue{8192, 4 * 1024 * 1024, std::chrono::milliseconds(10)};
inline constexpr QueueLimits kNamedLogQueue{65536, 8 * 1024 * 1024, std::chrono::microseconds(0)};

inline constexpr std::string_view kFileLogFormat = "[%D %T %z] [%L] (%S) %M";
inline constexpr std::string_view kConsoleLogFormat = "[%T %D %Z] [%L] (%S) %M";
inline constexpr std::string_view kDefaultConsoleFormat = "%T %L %s %M";

inline constexpr std::uint32_t kLogDirMode = 0755;
inline constexpr std::uint32_t kLogFileMode = 0644;
inline constexpr std::uint32_t kDeviceLogDirMode = 0700;
inline constexpr std::uint32_t kDeviceLogFileMode = 0666;

// Puts a coloured console writer "stdout" at critical and a rotating file
// writer "file" at info for `path` into `logger` (the process-wide one by
// default), creating the folder. Failures are logged through `logger`.
Status setupLogging(const std::string& path);
Status setupLogging(Logger& logger, const std::string& path);

// A new logger writing to the rotating file `path` (writer "dnsresolution",
// info; records that find its queue full are dropped and counted). On failure: an empty logger (never null) and the error, which is
// also logged through `report`.
std::pair<LoggerPtr, Status> initLogger(const std::string& path, Logger& report = Global());

// The rotating sink of an adapter log, creating its folder owner-only.
// Failures are logged through `report`.
Result<ByteSinkPtr> initDeviceLogFile(const std::string& fileName, Logger& report = Global());

}  // namespace base::log
