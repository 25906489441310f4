#pragma once
// Collects the process-wide log's records for a test. Records reach a
// writer asynchronously, in order; `sync` logs a marker and waits for it, so
// every record logged before is visible afterwards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(std::string name = "test-capture") : name_(std::move(name)), w_(std::make_shared<Writer>()) {
    base::log::Global().AddFilter(name_, base::log::Level::Finest, w_);
  }
  ~LogCapture() { base::log::Global().AddFilter(name_, base::log::Level::Critical, std::make_shared<Writer>()); }

  // Waits (bounded) until all records logged so far have arrived.
  bool sync() {
    const std::string marker = "log-capture-sync-" + std::to_string(++syncs_);
    LOG_CRITICAL("{}", marker);
    return waitFor(marker);
  }
  bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(w_->mu);
    return w_->cv.wait_for(lk, limit, [&] { return containsLocked(text); });
  }
  bool contains(const std::string& text) {
    std::lock_guard lk(w_->mu);
    return containsLocked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(w_->mu);
    return w_->lines;
  }

 private:
  struct Writer : base::log::LogWriter {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
    void LogWrite(const base::log::Record& rec) override {
      std::lock_guard lk(mu);
      lines.push_back(std::string(base::log::levelText(rec.level)) + " " + rec.message);
      cv.notify_all();
    }
    void Close() override {}
  };
  bool containsLocked(const std::string& text) const {
    for (const auto& l : w_->lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string name_;
  std::shared_ptr<Writer> w_;
  int syncs_ = 0;
};

}  // namespace testsupport
