#include "base/log.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/log_detail.h"
#include "base/log_writers.h"
#include "base/logfiles.h"

namespace base::log {

namespace {

constexpr int kNoLevel = static_cast<int>(Level::Critical) + 1;

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void reportClosed(std::string_view message) {
  writeAll(STDERR_FILENO, fmt::format("LogWriter: channel has been closed. Message is [{}]\n", message));
}

}  // namespace

std::string_view levelText(Level level) {
  static constexpr std::array<std::string_view, 8> kTexts = {"FNST", "FINE", "DEBG", "TRAC",
                                                             "INFO", "WARN", "EROR", "CRIT"};
  auto i = static_cast<size_t>(level);
  return i < kTexts.size() ? kTexts[i] : std::string_view("????");
}

// ---- time texts ------------------------------------------------------------

namespace detail {
namespace {

std::atomic<std::shared_ptr<const TimeTexts>>& timeCache() {
  // Leaked: records may still be formatted while statics are destroyed.
  static auto* cache = new std::atomic<std::shared_ptr<const TimeTexts>>();
  return *cache;
}

std::shared_ptr<const TimeTexts> buildTimeTexts(std::int64_t second) {
  auto tt = std::make_shared<TimeTexts>();
  tt->second = second;
  std::time_t t = static_cast<std::time_t>(second);
  std::tm tm{};
  localtime_r(&t, &tm);
  tt->T = fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
  tt->t = fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min);
  tt->D = fmt::format("{:04}/{:02}/{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  tt->d = fmt::format("{:02}/{:02}/{:02}", tm.tm_mday, tm.tm_mon + 1, (tm.tm_year + 1900) % 100);
  tt->Z = tm.tm_zone ? tm.tm_zone : "";
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  tt->z = fmt::format("{}{:02}{:02}", sign, off / 3600, (off % 3600) / 60);
  return tt;
}

}  // namespace

std::shared_ptr<const TimeTexts> timeTexts(std::chrono::system_clock::time_point when) {
  std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  auto& cache = timeCache();
  auto cur = cache.load(std::memory_order_acquire);
  if (cur && cur->second == second) return cur;
  auto fresh = buildTimeTexts(second);
  cache.store(fresh, std::memory_order_release);
  return fresh;
}

void ResetTimeCacheForTest() { timeCache().store(nullptr); }

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return Error(fmt::format("{} {}: {}", op, path, std::system_category().message(errnum)));
}

}  // namespace detail

std::string formatRecord(std::string_view format, const Record& rec) {
  std::string out;
  appendRecord(out, format, rec);
  return out;
}

void appendRecord(std::string& out, std::string_view format, const Record& rec) {
  out.reserve(out.size() + format.size() + rec.source.size() + rec.message.size() + 48);
  std::shared_ptr<const detail::TimeTexts> tt;
  auto times = [&]() -> const detail::TimeTexts& {
    if (!tt) tt = detail::timeTexts(rec.created);
    return *tt;
  };
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char code = format[++i];
    switch (code) {
      case 'T': out += times().T; break;
      case 't': out += times().t; break;
      case 'D': out += times().D; break;
      case 'd': out += times().d; break;
      case 'Z': out += times().Z; break;
      case 'z': out += times().z; break;
      case 'L': out += levelText(rec.level); break;
      case 'S': out += rec.source; break;
      case 's': {
        auto slash = rec.source.rfind('/');
        out += slash == std::string::npos ? std::string_view(rec.source)
                                          : std::string_view(rec.source).substr(slash + 1);
        break;
      }
      case 'M': out += rec.message; break;
      default:
        out += '%';
        out += code;
    }
  }
  out += '\n';
}

// ---- filter ----------------------------------------------------------------

std::string droppedRecordsText(std::uint64_t n) {
  return fmt::format("{} log records dropped: the log writer fell behind", n);
}

struct Filter::Shared {
  Shared(LogWriterPtr w, QueueLimits l) : writer(std::move(w)), limits(l) {
    limits.records = std::max<size_t>(limits.records, 1);
  }
  // A queued record; its source and then its message text follow the
  // previous entry's in `text`. Queueing texts in one buffer, not records
  // with strings of their own, spares the logging threads an allocation per
  // record and the writing thread freeing each of them.
  struct Entry {
    Level level;
    std::chrono::system_clock::time_point created;
    size_t sourceSize;
    size_t messageSize;
  };
  // Past this the writing thread gives back a buffer after a burst.
  static constexpr size_t kKeptTextBytes = 64 << 10;
  static constexpr size_t kKeptMessageBytes = 4096;
  // Records whose strings' storage is kept: a queue's full capacity (tens of
  // thousands for the name log) would hold megabytes between bursts.
  static constexpr size_t kKeptRecords = 256;

  const LogWriterPtr writer;
  QueueLimits limits;
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable notFull;
  std::vector<Entry> queue;
  std::string text;
  size_t queuedBytes = 0;
  std::uint64_t dropped = 0;  // since the last report
  bool closed = false;
  bool writerIdle = false;  // waiting for a first record: Send wakes it
  bool writeSoon = false;   // the queue is half full: Send woke it
  std::thread::id writerId;  // set once by the constructor
  std::mutex joinMu;
  std::thread thread;

  bool fullLocked(size_t bytes) const {
    if (queue.size() >= limits.records) return true;
    return limits.bytes != 0 && !queue.empty() && queuedBytes + bytes > limits.bytes;
  }
  bool halfFullLocked() const {
    return queue.size() * 2 >= limits.records || (limits.bytes != 0 && queuedBytes * 2 >= limits.bytes);
  }

  void writeBatch(std::span<const Record> batch) {
    try {
      writer->LogWriteBatch(batch);
    } catch (...) {
      // A failing writer loses this run, not the ones after it.
    }
  }

  // The writing thread. It alone touches the writer, closing it last.
  void run() {
    std::vector<Entry> entries;
    std::string bytes;
    // Kept between runs so that their strings' storage is reused.
    std::vector<Record> recs;
    std::uint64_t droppedNow = 0;
    auto lastReport = std::chrono::steady_clock::time_point{};
    for (;;) {
      bool last = false;
      {
        std::unique_lock lk(mu);
        // Pending drops are reported within the interval even if no record
        // comes.
        auto ready = [&] { return closed || !queue.empty(); };
        writerIdle = true;
        if (dropped == 0) notEmpty.wait(lk, ready);
        else notEmpty.wait_until(lk, lastReport + kDropReportInterval, ready);
        writerIdle = false;
        if (!queue.empty()) notEmpty.wait_for(lk, kGatherTime, [&] { return closed || writeSoon; });
        writeSoon = false;
        entries.swap(queue);
        bytes.swap(text);
        queuedBytes = 0;
        last = closed && entries.empty();
        const auto now = std::chrono::steady_clock::now();
        if (dropped != 0 && (closed || now >= lastReport + kDropReportInterval)) {
          droppedNow = dropped;
          dropped = 0;
          lastReport = now;
        }
      }
      notFull.notify_all();
      if (!entries.empty()) {
        if (recs.size() < entries.size()) recs.resize(entries.size());
        size_t at = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
          const Entry& e = entries[i];
          Record& r = recs[i];
          r.level = e.level;
          r.created = e.created;
          r.source.assign(bytes, at, e.sourceSize);
          at += e.sourceSize;
          r.message.assign(bytes, at, e.messageSize);
          at += e.messageSize;
        }
        writeBatch(std::span<const Record>(recs.data(), entries.size()));
        for (size_t i = 0; i < entries.size(); ++i)
          if (recs[i].message.capacity() > kKeptMessageBytes) std::string().swap(recs[i].message);
      }
      if (droppedNow != 0) {
        const Record r{Level::Warning, std::chrono::system_clock::now(), "base.log:0",
                       droppedRecordsText(droppedNow)};
        writeBatch(std::span<const Record>(&r, 1));
        droppedNow = 0;
      }
      entries.clear();
      bytes.clear();
      // A burst's worth of capacity is kept; more is given back.
      if (entries.capacity() > kKeptRecords) std::vector<Entry>().swap(entries);
      if (recs.size() > kKeptRecords) {
        recs.resize(kKeptRecords);
        recs.shrink_to_fit();
      }
      if (bytes.capacity() > kKeptTextBytes) std::string().swap(bytes);
      if (last) break;
    }
    try {
      writer->Close();
    } catch (...) {
    }
  }
};

Filter::Filter(Level minLevel, LogWriterPtr writer, size_t capacity)
    : Filter(minLevel, std::move(writer), QueueLimits{capacity, 0, std::nullopt}) {}

Filter::Filter(Level minLevel, LogWriterPtr writer, QueueLimits limits)
    : min_(minLevel), s_(std::make_shared<Shared>(std::move(writer), limits)) {
  // The thread owns a reference, so it may outlive this object when the
  // last owner drops it on the writing thread itself.
  auto s = s_;
  std::lock_guard lk(s_->joinMu);
  s_->thread = std::thread([s] { s->run(); });
  s_->writerId = s_->thread.get_id();
}

Filter::~Filter() { Close(); }

void Filter::Send(const Record& rec) { Send(rec.level, rec.created, rec.source, rec.message); }

void Filter::Send(Level level, std::chrono::system_clock::time_point created, std::string_view source,
                  std::string_view message) {
  // A writer that logs to its own filter must not wait for itself to make
  // room; its records go past the capacity instead.
  const bool onWriter = std::this_thread::get_id() == s_->writerId;
  const size_t size = source.size() + message.size();
  {
    std::unique_lock lk(s_->mu);
    auto room = [&] { return onWriter || s_->closed || !s_->fullLocked(size); };
    if (!s_->limits.maxWait) {
      s_->notFull.wait(lk, room);
    } else if (!s_->notFull.wait_for(lk, *s_->limits.maxWait, room)) {
      ++s_->dropped;
      return;
    }
    if (!s_->closed) {
      s_->queuedBytes += size;
      s_->queue.push_back(Shared::Entry{level, created, source.size(), message.size()});
      s_->text.append(source);
      s_->text.append(message);
      bool wake = s_->writerIdle && s_->queue.size() == 1;
      if (!s_->writeSoon && s_->halfFullLocked()) wake = s_->writeSoon = true;
      lk.unlock();
      if (wake) s_->notEmpty.notify_one();
      return;
    }
  }
  reportClosed(message);
}

void Filter::Close() {
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
  }
  s_->notEmpty.notify_all();
  s_->notFull.notify_all();
  if (std::this_thread::get_id() == s_->writerId) {
    // Closing from inside the writer: it cannot join itself, and whoever
    // drops the filter may be this very thread, so it finishes on its own.
    std::lock_guard j(s_->joinMu);
    if (s_->thread.joinable()) s_->thread.detach();
    return;
  }
  std::lock_guard j(s_->joinMu);
  if (s_->thread.joinable()) s_->thread.join();
}

// ---- logger ----------------------------------------------------------------

Logger::Logger() : minLevel_(kNoLevel) {}

Logger::~Logger() { Close(); }

void Logger::updateMinLevelLocked() {
  int m = kNoLevel;
  for (const auto& [name, f] : filters_) m = std::min(m, static_cast<int>(f->minLevel()));
  minLevel_.store(m, std::memory_order_relaxed);
}

void Logger::AddFilter(const std::string& name, Level minLevel, LogWriterPtr writer, QueueLimits limits) {
  if (!writer) return;
  auto f = std::make_shared<Filter>(minLevel, std::move(writer), limits);
  std::shared_ptr<Filter> old;
  {
    std::lock_guard lk(mu_);
    auto& slot = filters_[name];
    old = std::move(slot);
    slot = std::move(f);
    closed_ = false;
    updateMinLevelLocked();
  }
  if (old) old->Close();
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) >= minLevel_.load(std::memory_order_relaxed);
}

void Logger::Log(Level level, std::string_view source, std::string_view message) {
  if (!Enabled(level)) return;
  // Sending happens outside the lock: a full queue must not hold up
  // AddFilter or Close, nor a writer that itself logs to this logger.
  std::array<std::shared_ptr<Filter>, 8> few;
  std::vector<std::shared_ptr<Filter>> many;
  size_t n = 0;
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    closed = closed_;
    for (const auto& [name, f] : filters_) {
      if (f->minLevel() > level) continue;
      if (n < few.size()) few[n] = f;
      else many.push_back(f);
      ++n;
    }
  }
  if (n == 0) {
    if (closed) reportClosed(message);
    return;
  }
  const auto created = std::chrono::system_clock::now();
  for (size_t i = 0; i < n; ++i) {
    Filter& f = i < few.size() ? *few[i] : *many[i - few.size()];
    f.Send(level, created, source, message);
  }
}

void Logger::Close() {
  // A close already running on another thread is waited for, but not
  // forever: a crash path must still get to end the process.
  std::unique_lock closing(closeMu_, std::defer_lock);
  (void)closing.try_lock_for(std::chrono::seconds(5));
  std::map<std::string, std::shared_ptr<Filter>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(filters_);
    // The minimum level stays that of the closed filters, so that their
    // records still reach Log and get reported.
    closed_ = true;
  }
  for (auto& [name, f] : taken) f->Close();
}

// ---- process-wide loggers --------------------------------------------------

namespace {

std::atomic<LoggerPtr>& dnsSlot() {
  static auto* slot = new std::atomic<LoggerPtr>();
  return *slot;
}

}  // namespace

Logger& Global() {
  // Leaked so that logging from static destructors stays valid; the queues
  // are drained at exit instead.
  static Logger* global = [] {
    auto* l = new Logger();
    l->AddFilter("stdout", Level::Debug,
                 std::make_shared<ConsoleLogWriter>(std::string(kDefaultConsoleFormat)));
    std::atexit([] {
      Global().Close();
      if (auto dns = DnsActivity()) dns->Close();
    });
    return l;
  }();
  return *global;
}

LoggerPtr DnsActivity() { return dnsSlot().load(std::memory_order_acquire); }

void SetDnsActivity(LoggerPtr logger) { dnsSlot().store(std::move(logger), std::memory_order_release); }

// ---- record source ---------------------------------------------------------

std::string makeSource(const char* file, const char* func, int line) {
  std::string_view path = file ? file : "";
  std::string_view function = func ? func : "";

  // The folder below the last source-tree marker.
  size_t start = std::string_view::npos;
  for (std::string_view marker : {"/src/", "/apps/", "/tests/"}) {
    size_t p = path.rfind(marker);
    if (p != std::string_view::npos && (start == std::string_view::npos || p + marker.size() > start))
      start = p + marker.size();
    // Relative paths given from the repository root.
    if (start == std::string_view::npos && path.starts_with(marker.substr(1)))
      start = marker.size() - 1;
  }
  size_t slash = path.rfind('/');
  std::string_view module;
  if (start != std::string_view::npos) {
    if (slash != std::string_view::npos && slash >= start) module = path.substr(start, slash - start);
    // A program's subsystem folders are parts of one module.
    for (std::string_view program : {"service/", "proxytool/"})
      if (module.starts_with(program)) module = module.substr(0, program.size() - 1);
  } else if (slash != std::string_view::npos) {
    module = path.substr(0, slash);
    module = module.substr(module.rfind('/') + 1);  // npos + 1 == 0
  }
  if (module.empty()) {
    // A file directly in a marker folder (or without a folder): its stem.
    module = slash == std::string_view::npos ? path : path.substr(slash + 1);
    module = module.substr(0, module.find('.'));
  }

  fmt::format_int num(line);
  std::string out;
  out.reserve(module.size() + function.size() + num.size() + 2);
  out += module;
  out += '.';
  out += function;
  out += ':';
  out.append(num.data(), num.size());
  return out;
}

}  // namespace base::log
