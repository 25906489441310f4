#pragma once
// Levelled logger: a logger maps writer names to filters; each filter has a
// minimum level, a bounded record queue and one writing thread.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/error.h"

namespace base::log {

enum class Level : int { Finest = 0, Fine, Debug, Trace, Info, Warning, Error, Critical };

std::string_view levelText(Level level);

struct Record {
  Level level = Level::Info;
  std::chrono::system_clock::time_point created;
  std::string source;   // "<module>.<function>:<line>", module may contain "/"
  std::string message;
};

// Formats one record with the codes %T %t %D %d %Z %z %L %S %s %M; always
// ends with a line feed. Date and time texts come from a per-second cache.
std::string formatRecord(std::string_view format, const Record& rec);
// The same text appended to `out`.
void appendRecord(std::string& out, std::string_view format, const Record& rec);

class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Called only from the owning filter's writing thread.
  virtual void LogWrite(const Record& rec) = 0;
  // The records queued since the last call, in order. Writers that can
  // write them at once should: one write per record does not keep up with
  // a busy DNS proxy.
  virtual void LogWriteBatch(std::span<const Record> recs) {
    for (const Record& r : recs) LogWrite(r);
  }
  virtual void Close() = 0;
};
using LogWriterPtr = std::shared_ptr<LogWriter>;

// A writable, closable byte sink (the rotating file writer is one).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;
};
using ByteSinkPtr = std::shared_ptr<ByteSink>;

// What a filter's queue holds at most, and what Log does when it is full.
struct QueueLimits {
  std::size_t records = 1024;
  std::size_t bytes = 0;  // message and source bytes; 0: no limit
  // How long Log may wait for room. Past it the record is dropped and
  // counted, and the writing thread logs the count at most once a second.
  // Unset: Log waits as long as it takes and nothing is dropped.
  std::optional<std::chrono::microseconds> maxWait;
};

class Filter;

class Logger {
 public:
  Logger();
  ~Logger();  // closes every filter
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Adds (or replaces, closing the old one) the filter under `name`.
  void AddFilter(const std::string& name, Level minLevel, LogWriterPtr writer, QueueLimits limits = {});
  // True when some filter takes records of this level.
  bool Enabled(Level level) const;
  // Both texts are copied before Log returns.
  void Log(Level level, std::string_view source, std::string_view message);
  // Drains and closes every filter, closes its writer and removes it.
  void Close();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Filter>> filters_;
  // Lowest minimum level of the filters (or above every level when there is
  // none), so that Enabled needs no lock.
  std::atomic<int> minLevel_;
  // Held for a whole Close so that a second caller returns only once the
  // first one has drained the queues.
  std::recursive_timed_mutex closeMu_;
  // Set by Close until a filter is added: records the closed filters would
  // have taken are reported on standard error instead of vanishing.
  bool closed_ = false;
  void updateMinLevelLocked();
};
using LoggerPtr = std::shared_ptr<Logger>;

// The process-wide logger; before setupLogging it has one console writer
// "stdout" at debug level with format "%T %L %s %M".
Logger& Global();

// The DNS activity log shared by the DNS code; null until the tunnel manager
// sets it.
LoggerPtr DnsActivity();
void SetDnsActivity(LoggerPtr logger);

// Builds the record source from the call site: module is the source file's
// folder below src/ (or apps/, tests/), e.g. "service" or "platform/sim".
std::string makeSource(const char* file, const char* func, int line);

namespace detail {
template <typename T>
std::string valueText(const T& v) {
  if constexpr (fmt::is_formattable<T>::value) return fmt::format("{}", v);
  else return "?";
}
// Logging call whose first argument is a value (an error, say) rather than a
// format: its text, then " {}" per further argument.
template <typename First, typename... Rest>
std::string valueMessage(const First& first, const Rest&... rest) {
  std::string m = valueText(first);
  ((m += " ", m += valueText(rest)), ...);
  return m;
}
template <typename... Args>
std::string message(fmt::format_string<Args...> f, Args&&... args) {
  return fmt::format(f, std::forward<Args>(args)...);
}
inline std::string message(const Error& e) { return e.text(); }
template <typename... Rest>
std::string message(const Error& e, const Rest&... rest) { return valueMessage(e, rest...); }
}  // namespace detail

}  // namespace base::log

// The call site's source text is built once.
#define CLOG_AT(logger, lvl, ...)                                                                  \
  do {                                                                                             \
    ::base::log::Logger& clog_l_ = (logger);                                                       \
    if (clog_l_.Enabled(lvl)) {                                                                    \
      static const ::std::string clog_src_ = ::base::log::makeSource(__FILE__, __func__, __LINE__); \
      clog_l_.Log(lvl, clog_src_, ::base::log::detail::message(__VA_ARGS__));                      \
    }                                                                                              \
  } while (0)

#define LOG_FINEST(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Finest, __VA_ARGS__)
#define LOG_FINE(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Fine, __VA_ARGS__)
#define LOG_DEBUG(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Debug, __VA_ARGS__)
#define LOG_TRACE(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Trace, __VA_ARGS__)
#define LOG_INFO(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Info, __VA_ARGS__)
#define LOG_WARN(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(...) CLOG_AT(::base::log::Global(), ::base::log::Level::Critical, __VA_ARGS__)
