#pragma once
// Log writers: the console writer, the byte-sink writer used by every log
// file, and the plain line logger of the adapter log.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/log.h"

namespace base::log {

// A run of records is written in pieces of about this size.
inline constexpr std::size_t kLogBatchBytes = 256 * 1024;

// Formats records onto a file descriptor (standard output unless told),
// one write per run of records. With colour on, each line is wrapped in the
// ANSI colour of its level. Close leaves the descriptor open.
class ConsoleLogWriter : public LogWriter {
 public:
  explicit ConsoleLogWriter(std::string format, bool color = false, int fd = STDOUT_FILENO);
  void LogWrite(const Record& rec) override;
  void LogWriteBatch(std::span<const Record> recs) override;
  void Close() override {}

  // The SGR colour code used for a level ("31" is red).
  static std::string_view ColorCode(Level level);

 private:
  void append(std::string& out, const Record& rec) const;

  std::string format_;
  bool color_;
  int fd_;
};

// Writes formatted records to a byte sink (a rotating file writer for every
// log file of the service).
class IOWriterLogger : public LogWriter {
 public:
  IOWriterLogger(ByteSinkPtr sink, std::string fmt) : w(std::move(sink)), format(std::move(fmt)) {}

  ByteSinkPtr w;
  std::string format;

  Status Write(std::string_view bytes);
  // Write failures are dropped: there is nowhere better to report them.
  void LogWrite(const Record& rec) override;
  void LogWriteBatch(std::span<const Record> recs) override;
  void Close() override;

 private:
  std::string buf_;  // reused by the writing thread
};

// Plain line logger over a byte sink, as used for the adapter log:
//   <prefix>2024/05/01 13:45:10 adapter.cpp:12: (<adapter>) <message>
// Several line loggers may share one sink; the sink serialises the writes.
class LineLogger {
 public:
  LineLogger(ByteSinkPtr sink, std::string prefix, std::string adapterName);

  template <typename... Args>
  void Printf(const char* file, int line, fmt::format_string<Args...> f, Args&&... args) {
    (void)LogAt(std::chrono::system_clock::now(), file, line,
                fmt::format(f, std::forward<Args>(args)...));
  }

  // One line stamped with `when` in local time; a line feed is added unless
  // the message ends with one.
  Status LogAt(std::chrono::system_clock::time_point when, std::string_view file, int line,
               std::string_view message);

 private:
  ByteSinkPtr sink_;
  std::string prefix_;
  std::string adapter_;
};

}  // namespace base::log

// LINE_LOG(lineLogger, "format {}", args...): a line stamped with the call site.
#define LINE_LOG(lineLogger, ...) (lineLogger).Printf(__FILE__, __LINE__, __VA_ARGS__)
