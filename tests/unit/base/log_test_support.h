/*
 * Lets logger tests see what was logged and fixes the things that would make log text vary, the
 * time and the zone. The recording classes store what they receive under a mutex and hand out
 * copies, so a test can look at them while other threads still log. The clock is passed to the
 * code under test as a function tied to the clock object, and the folder fixture gives each test
 * its own directory, with file helpers that take full paths built by path().
 */
#pragma once
// Helpers for the logger tests: a recording writer and sink, a temporary
// folder, a fixed time zone and a settable clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log_detail.h"

namespace base::log::testing {

class RecordingWriter : public LogWriter {
 public:
  void LogWrite(const Record& rec) override {
    std::lock_guard lk(mu_);
    records_.push_back(rec);
  }
  void Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<Record> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
  int closes_ = 0;
};

class RecordingSink : public ByteSink {
 public:
  Status Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    // Fails before anything is stored, so a refused write leaves no trace in data() or pieces().
    if (failWrites) return fail("disk full");
    data_ += bytes;
    pieces_.emplace_back(bytes);
    return {};
  }
  // Each successful Write's bytes.
  std::vector<std::string> pieces() const {
    std::lock_guard lk(mu_);
    return pieces_;
  }
  Status Close() override {
    std::lock_guard lk(mu_);
    ++closes_;
    return {};
  }
  std::string data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }
  // Atomic because tests set it directly, without taking mu_.
  std::atomic<bool> failWrites{false};

 private:
  mutable std::mutex mu_;
  std::string data_;
  std::vector<std::string> pieces_;
  int closes_ = 0;
};

// Sets TZ for the scope and drops the cached time texts both ways.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // Copied at once, because the setenv below may invalidate the text that getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
    detail::ResetTimeCacheForTest();
  }
  ~ScopedTimeZone() {
    // A TZ that was not set is removed again, since an empty value would not mean the same as
    // none.
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    detail::ResetTimeCacheForTest();
  }

 private:
  std::optional<std::string> old_;
};

class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point t) : now_(t) {}
  std::chrono::system_clock::time_point now() const { return now_.load(); }
  void set(std::chrono::system_clock::time_point t) { now_.store(t); }
  // Reads and stores in two steps, so only one thread may move the clock, though others may read
  // it meanwhile.
  void advance(std::chrono::system_clock::duration d) { now_.store(now_.load() + d); }
  // The function holds a pointer to this clock, which must outlive it.
  std::function<std::chrono::system_clock::time_point()> fn() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::chrono::system_clock::time_point> now_;
};

// A UTC calendar time.
inline std::chrono::system_clock::time_point utcTime(int year, int month, int day, int hour,
                                                     int minute, int second, int ms = 0) {
  using namespace std::chrono;
  // Counts straight from the calendar date, so the result does not depend on TZ.
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
         seconds(second) + milliseconds(ms);
}

// A fresh folder under the system temporary folder, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so it needs a modifiable string, which
    // then holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvel-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  static std::string readFile(const std::string& p) {
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void writeFile(const std::string& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static mode_t modeOf(const std::string& p) {
    // Zeroed, so a failed stat returns mode 0 after the test has been marked as failed.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  std::vector<std::string> listDir() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

}  // namespace base::log::testing
