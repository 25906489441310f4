#pragma once
// The DNS manager's two watchers: group-policy refreshes, and the primary
// interface's TCP/IP registry key.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task_group.h"
#include "platform/host.h"
#include "service/records/config.h"

namespace service {

// A kernel event with automatic reset: set() wakes one wait, and sets
// coming before that wait are one.
class AutoResetEvent {
 public:
  void set();
  // True when the event was set (and is reset again), false once `stop`
  // closed (checked first).
  bool wait(const base::Signal& stop);
  // The same, but gives up after `limit` (false).
  bool waitFor(const base::Signal& stop, std::chrono::milliseconds limit);

 private:
  // A plain pair: the condition variable waits on this very mutex.
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Calls the handler on its own task for every computer group-policy change
// notification, until closed.
class gpNotificationWatcher {
 public:
  // Registers for notifications and starts the task in `tasks`.
  static base::Result<std::shared_ptr<gpNotificationWatcher>> create(
      const std::shared_ptr<platform::GroupPolicy>& gp, base::TaskGroup& tasks,
      std::function<void(gpNotificationWatcher*)> handler);
  // Ends the task and waits for it; `stopping()` is true from the start of
  // the close, so a handler waiting for the DNS manager's lock gives up.
  // Called by the handler itself (its owner's last reference dropped
  // there), it only signals: the task ends when the handler returns.
  base::Status Close();
  bool stopping() const { return stop_.closed(); }

 private:
  void run();
  base::Signal stop_;      // the stop event
  std::shared_ptr<AutoResetEvent> changed_ = std::make_shared<AutoResetEvent>();  // the changed event
  std::function<void(gpNotificationWatcher*)> handler_;
  base::Signal done_;  // closed when the task ends
  std::atomic<std::thread::id> runner_{};
};

// Puts an empty DnsConfig on the DNS event queue for every change of the
// interface key, at most one per pause.
class dnsRegKeyWatcher {
 public:
  // The interface's key path (under HKEY_LOCAL_MACHINE), opened and watched.
  static base::Result<std::shared_ptr<dnsRegKeyWatcher>> create(const std::shared_ptr<platform::Registry>& reg,
                                                                const std::string& keyPath);
  // The watch loop; returns when the watcher is stopped or fails.
  void run(const std::shared_ptr<base::BoundedQueue<DnsConfig>>& dnsCh, std::chrono::milliseconds pause,
           const base::Signal& groupStop);
  // Signals the done event; does not wait.
  void stop() { done_.close(); }
  const std::string& keyPath() const { return keyPath_; }

 private:
  std::string keyPath_;
  base::Signal done_;  // the done event
  std::shared_ptr<AutoResetEvent> changed_ = std::make_shared<AutoResetEvent>();
};

}  // namespace service
