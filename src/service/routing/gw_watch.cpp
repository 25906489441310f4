/*
 * Turns bursts of route and interface notifications into few "look again" events on a queue.
 * nwManager registers the callbacks, which filter notifications and call gwDebouncer::notify();
 * that either re-arms the quiet timer or sends at once, and the timer reaches the same send
 * through fired(). A generation number, raised under the burst lock, decides whether a timer run
 * still counts. Sending happens outside that lock.
 */
#include "service/routing/gw_watch.h"

#include "base/log.h"

namespace service {

gwDebouncer::gwDebouncer(SteadyClock now, DebounceTimerPtr timer, std::function<void()> send, GWDebounceSettings s)
    : now_(std::move(now)), timer_(std::move(timer)), send_(std::move(send)), settings_(s) {}

void gwDebouncer::notify() {
  bool sendNow = false;
  {
    auto b = burst_.lock();
    auto now = now_();
    // Every notification makes timer runs armed earlier stale, even one that has already begun but
    // not yet taken the lock.
    uint64_t gen = ++b->generation;
    if (!b->start) {
      b->start = now;
    } else if (now - *b->start > settings_.maxBurst) {
      // With notifications every 200 ms from 0, the one at 2000 is not past the limit and re-arms;
      // the one at 2200 sends, and the next begins a new burst.
      b->start.reset();
      sendNow = true;
    }
    if (sendNow) {
      timer_->stop();
    } else {
      // A stale run (re-armed since) is ignored in fired().
      timer_->arm(settings_.quiet, [self = weak_from_this(), gen] {
        if (auto d = self.lock()) d->fired(gen);
      });
    }
  }
  if (sendNow) send_();
}

void gwDebouncer::fired(uint64_t generation) {
  {
    auto b = burst_.lock();
    if (generation != b->generation) return;
    // A second run with the same number is ignored from here on.
    ++b->generation;
    b->start.reset();
  }
  send_();
}

void gwDebouncer::stop() {
  auto b = burst_.lock();
  // Stops what is pending, not the debouncer: a later notify() starts a new burst.
  ++b->generation;
  b->start.reset();
  timer_->stop();
}

bool isGatewayRouteChange(const platform::RouteChange& c) { return c.prefixLength == 0; }

bool isGatewayInterfaceChange(const platform::InterfaceChange& c) {
  return c.type == platform::NotificationType::Parameter;
}

nwManager::nwManager(platform::HostPtr host, GWQueuePtr gwUpdateCh, SteadyClock now, DebounceTimerPtr timer,
                     GWDebounceSettings s)
    : host_(std::move(host)), gwUpdateCh_(std::move(gwUpdateCh)) {
  // The callback holds the queue itself and not `this`, so a late send does not reach into a
  // destroyed manager.
  debouncer_ = std::make_shared<gwDebouncer>(std::move(now), std::move(timer),
                                             [ch = gwUpdateCh_] { sendEvent(ch); }, s);
}

nwManager::~nwManager() {
  (void)StopGWNotificationWatcher();
  // After the watcher, since a notification arriving in between would arm the timer again.
  debouncer_->stop();
}

void nwManager::sendEvent(const GWQueuePtr& ch) {
  if (!ch) return;
  // A full queue drops the event rather than blocking the notifying thread.
  if (ch->tryPush(GWInfo{}))
    LOG_DEBUG("gateway update written to channel");
  else
    LOG_INFO("gateway update channel is full, skipping...");
}

bool nwManager::running() const { return callbacks_.lock()->routeChange.has_value(); }

base::Status nwManager::StartGWNotificationWatcher() {
  auto cb = callbacks_.lock();
  LOG_INFO("start gateway change watcher");
  (void)lockedStopGWNotificationWatcher(*cb);
  if (!host_->ipHelper) return base::fail("failed to register for route change update: no IP helper on this host");
  auto debouncer = debouncer_;
  base::Signal routes, interfaces;
  if (auto r = host_->ipHelper->NotifyRouteChange(routes,
                                                  [debouncer](const platform::RouteChange& c) {
                                                    if (isGatewayRouteChange(c)) debouncer->notify();
                                                  });
      !r) {
    routes.close();
    auto err = base::errorf("failed to register for route change update: {}", r.error());
    LOG_ERROR("{}", err);
    return std::unexpected(err);
  }
  if (auto r = host_->ipHelper->NotifyInterfaceChange(interfaces,
                                                      [debouncer](const platform::InterfaceChange& c) {
                                                        if (isGatewayInterfaceChange(c)) debouncer->notify();
                                                      });
      !r) {
    // Ends the route registration made above, so a failure leaves neither half active and
    // running() stays false.
    routes.close();
    interfaces.close();
    LOG_ERROR("failed to register for interface change update: {}", r.error());
    return std::unexpected(r.error());
  }
  cb->routeChange = routes;
  cb->itfChange = interfaces;
  return {};
}

base::Status nwManager::StopGWNotificationWatcher() {
  auto cb = callbacks_.lock();
  return lockedStopGWNotificationWatcher(*cb);
}

base::Status nwManager::lockedStopGWNotificationWatcher(Callbacks& cb) {
  if (!cb.routeChange && !cb.itfChange) return {};
  LOG_INFO("stop gateway change watcher");
  if (cb.routeChange) cb.routeChange->close();
  if (cb.itfChange) cb.itfChange->close();
  cb.routeChange.reset();
  cb.itfChange.reset();
  return {};
}

}  // namespace service
