/*
 * Turns group policy and registry change callbacks into work done on each watcher's own loop. A
 * callback only sets an AutoResetEvent, so a burst of changes becomes one wake-up, after which the
 * loop calls the handler or queues an empty DnsConfig. Each watcher has its own signal that ends
 * its loop, and the task group's signal is linked to it, so either can stop it. The policy
 * watcher's create() also starts its loop, while the registry watcher's leaves run() to the
 * caller.
 */
#include "service/hostdns/watchers.h"

#include "base/log.h"

namespace service {

void AutoResetEvent::set() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  // All waiters wake, but the first to take mu_ clears set_ and the others find it false and sleep
  // again.
  cv_.notify_all();
}

bool AutoResetEvent::wait(const base::Signal& stop) { return waitFor(stop, std::chrono::milliseconds::max()); }

bool AutoResetEvent::waitFor(const base::Signal& stop, std::chrono::milliseconds limit) {
  // Taking mu_ before notifying covers the gap between a waiter's check of ready and its sleep;
  // without it, a close landing there would wake nobody. The subscription comes before this
  // function locks mu_, because the callback needs that lock.
  auto sub = stop.subscribe([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  auto ready = [&] { return stop.closed() || set_; };
  // max() means no limit; wait_for would add it to the current time and overflow.
  if (limit == std::chrono::milliseconds::max())
    cv_.wait(lk, ready);
  else
    cv_.wait_for(lk, limit, ready);
  // Stop wins over a pending set, which then stays set.
  if (stop.closed() || !set_) return false;
  set_ = false;
  return true;
}

base::Result<std::shared_ptr<gpNotificationWatcher>> gpNotificationWatcher::create(
    const std::shared_ptr<platform::GroupPolicy>& gp, base::TaskGroup& tasks,
    std::function<void(gpNotificationWatcher*)> handler) {
  if (!gp) return base::fail("group policy notifications are not available on this host");
  std::shared_ptr<gpNotificationWatcher> w(new gpNotificationWatcher());
  w->handler_ = std::move(handler);
  // The callback holds only the event, so the registration does not keep the watcher alive.
  if (auto r = gp->NotifyChange(w->stop_, [ev = w->changed_] { ev->set(); }); !r) {
    w->stop_.close();
    return std::unexpected(r.error());
  }
  // The task holds w, so the watcher lives until run() returns even if the caller drops its
  // reference.
  if (auto r = tasks.spawn("group policy watcher", [w](base::Signal groupStop) {
        auto link = groupStop.subscribe([stop = w->stop_] { stop.close(); });
        w->run();
      });
      !r) {
    w->stop_.close();
    return std::unexpected(r.error());
  }
  return w;
}

void gpNotificationWatcher::run() {
  // Recorded before the first handler call, so Close() can tell when it is called from inside the
  // handler.
  runner_ = std::this_thread::get_id();
  LOG_INFO("watch for group policy changes");
  while (changed_->wait(stop_)) handler_(this);
  done_.close();
}

base::Status gpNotificationWatcher::Close() {
  stop_.close();
  // On the task's own thread, waiting for done_ would wait for itself forever.
  if (runner_.load() == std::this_thread::get_id()) return {};
  done_.wait();
  // Cleared only once the loop has ended, because run() reads handler_ without a lock.
  handler_ = nullptr;
  return {};
}

base::Result<std::shared_ptr<dnsRegKeyWatcher>> dnsRegKeyWatcher::create(const std::shared_ptr<platform::Registry>& reg,
                                                                         const std::string& keyPath) {
  if (!reg) return base::fail("the registry is not available on this host");
  if (auto r = reg->CreateKey(platform::Hive::LocalMachine, keyPath); !r) {
    auto err = base::errorf("register key creation to read dns configuration failed, key:{} err:{}", keyPath, r.error());
    LOG_ERROR("{}", err);
    return std::unexpected(err);
  }
  std::shared_ptr<dnsRegKeyWatcher> w(new dnsRegKeyWatcher());
  w->keyPath_ = keyPath;
  if (auto r = reg->NotifyChange(platform::Hive::LocalMachine, keyPath, w->done_, [ev = w->changed_] { ev->set(); });
      !r) {
    LOG_ERROR("windows registry notify key value failed, err:{}", r.error());
    w->done_.close();
    return std::unexpected(r.error());
  }
  return w;
}

// The notification stays armed for the watcher's life, so a change during
// the pause is reported after it rather than lost.
void dnsRegKeyWatcher::run(const std::shared_ptr<base::BoundedQueue<DnsConfig>>& dnsCh, std::chrono::milliseconds pause,
                           const base::Signal& groupStop) {
  auto link = groupStop.subscribe([done = done_] { done.close(); });
  for (;;) {
    // The pause comes before the wait: with 1000 ms, changes at 100 and 600 ms give one DnsConfig,
    // at 1000.
    if (done_.waitFor(pause)) return;
    if (!changed_->wait(done_)) return;
    // With a null queue the change is used up and the loop goes on.
    if (dnsCh && !dnsCh->push(DnsConfig{}, &done_)) return;
  }
}

}  // namespace service
