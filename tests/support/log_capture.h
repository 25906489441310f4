#pragma once
// Collects log records for a test. Records reach a writer asynchronously, in
// order; `sync` logs a marker and waits for it, so every record logged before
// is visible afterwards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testsupport {

// A writer keeping "<LEVEL> <message>" lines that tests can wait for.
class CaptureWriter : public base::log::LogWriter {
 public:
  void LogWrite(const base::log::Record& rec) override {
    std::lock_guard lk(mu_);
    lines_.push_back(std::string(base::log::levelText(rec.level)) + " " + rec.message);
    cv_.notify_all();
  }
  void Close() override {}

  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return containsLocked(text); });
  }
  bool contains(const std::string& text) {
    std::lock_guard lk(mu_);
    return containsLocked(text);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  bool containsLocked(const std::string& text) const {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The process-wide log's records.
class LogCapture {
 public:
  explicit LogCapture(std::string name = "test-capture")
      : name_(std::move(name)), w_(std::make_shared<CaptureWriter>()) {
    base::log::Global().AddFilter(name_, base::log::Level::Finest, w_);
  }
  ~LogCapture() {
    base::log::Global().AddFilter(name_, base::log::Level::Critical, std::make_shared<CaptureWriter>());
  }

  // Waits (bounded) until all records logged so far have arrived.
  bool sync() {
    const std::string marker = "log-capture-sync-" + std::to_string(++syncs_);
    LOG_CRITICAL("{}", marker);
    return waitFor(marker);
  }
  bool waitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return w_->waitFor(text, limit);
  }
  bool contains(const std::string& text) { return w_->contains(text); }
  std::vector<std::string> lines() { return w_->lines(); }

 private:
  std::string name_;
  std::shared_ptr<CaptureWriter> w_;
  int syncs_ = 0;
};

}  // namespace testsupport
