#pragma once
// Logger internals shared by the logger, its writers and their tests: the
// filter (record queue + writing thread) and the per-second time texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace base::log {

// One writer behind a bounded queue. While the queue is full, Send waits
// for room (up to the limits' wait, past which it drops the record); the
// writing thread hands each run of queued records to the writer in queue
// order and closes the writer when the filter is closed and drained.
class Filter {
 public:
  static constexpr std::size_t kQueueCapacity = 1024;
  // How often, at most, the writing thread reports dropped records.
  static constexpr std::chrono::seconds kDropReportInterval{1};
  // How long the writing thread lets records gather before writing them,
  // unless the queue is half full: waking it per record costs the logging
  // threads more than the records themselves.
  static constexpr std::chrono::milliseconds kGatherTime{10};

  Filter(Level minLevel, LogWriterPtr writer, std::size_t capacity = kQueueCapacity);
  Filter(Level minLevel, LogWriterPtr writer, QueueLimits limits);
  ~Filter();  // Close()
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  Level minLevel() const { return min_; }

  // A record sent after Close is not written; its message goes to standard
  // error instead.
  void Send(const Record& rec);
  // The same without a record: the texts are copied into the queue.
  void Send(Level level, std::chrono::system_clock::time_point created, std::string_view source,
            std::string_view message);

  // Stops taking records, waits until the queued ones are written and the
  // writer is closed. Idempotent and safe from any thread; called on the
  // writing thread itself it does not wait.
  void Close();

 private:
  struct Shared;
  const Level min_;
  std::shared_ptr<Shared> s_;
};

// The line the writing thread adds after dropping records.
std::string droppedRecordsText(std::uint64_t n);

namespace detail {

// Date and time texts of one second of local time. Immutable once built: the
// cache swaps in a new one when the second changes.
struct TimeTexts {
  std::int64_t second = 0;  // seconds since the epoch
  std::string T;            // 15:04:05
  std::string t;            // 15:04
  std::string D;            // 2006/01/02
  std::string d;            // 02/01/06
  std::string Z;            // zone abbreviation
  std::string z;            // +hhmm / -hhmm
};

// The texts of `when`'s second, from the cache when it holds that second.
std::shared_ptr<const TimeTexts> timeTexts(std::chrono::system_clock::time_point when);

// Drops the cached second (tests change TZ between records of one second).
void ResetTimeCacheForTest();

// "<op> <path>: <system error text>".
Error pathError(std::string_view op, std::string_view path, int errnum);

}  // namespace detail
}  // namespace base::log
