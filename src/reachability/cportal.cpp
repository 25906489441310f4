/*
 * Watches from one background task whether the proxy agent answers and whether a captive portal is
 * in the way, and tells the status handler. Run starts the task; loop sleeps until a deadline, a
 * trigger or closing, then runs the matching check with the mutex released. Check hands over a
 * trigger and waits for loop to take it. The flags triggered_, closed_ and running_ are guarded by
 * mu_, and both sides wait on cv_. The network work runs as coroutines on the shared runtime while
 * the task blocks on their futures.
 */
#include "reachability/cportal.h"
#include "reachability/captive_portal_checker.h"

#include <future>

#include "base/crash.h"
#include "net/asio_io.h"
#include "net/connect_via.h"
#include "net/deadline.h"
#include "net/http_head.h"
#include "net/portal_probe.h"
#include "net/stream.h"
#include "net/tls.h"

namespace reachability {

namespace asio = net::asio;
namespace lg = base::log;
using Clock = std::chrono::steady_clock;

// Starts nothing; checks begin with Run. Without a logger of its own the checker writes to the
// global one.
CaptivePortalChecker::CaptivePortalChecker(lg::LoggerPtr cplog, CPStatusHandlerPtr sHandler,
                                           std::string fwdProxyAddress, net::RuntimePtr runtime,
                                           CPortalSettings settings)
    : cplog_(std::move(cplog)),
      sHandler_(std::move(sHandler)),
      fwdProxyAddress_(std::move(fwdProxyAddress)),
      runtime_(std::move(runtime)),
      settings_(std::move(settings)) {}

CaptivePortalChecker::~CaptivePortalChecker() {
  {
    std::lock_guard lk(mu_);
    // Set under the mutex, so that a thread between testing the flag and going to sleep cannot
    // miss the wake-up.
    closed_ = true;
  }
  cv_.notify_all();
  (void)task_.stop();
}

lg::Logger& CaptivePortalChecker::cplog() const { return cplog_ ? *cplog_ : lg::Global(); }

void CaptivePortalChecker::Run() {
  CLOG_AT(cplog(), lg::Level::Info, "start captive portal detection routine");
  {
    std::lock_guard lk(mu_);
    // Set before the spawn, because the task may end before spawn returns; setting it afterwards
    // would overwrite the false left by Ended and leave Check waiting for a task that is gone.
    running_ = true;
  }
  auto started = task_.spawn("captive portal", [this](base::Signal stop) {
    // However the task ends (also by a panic), callers of Check stop waiting.
    struct Ended {
      CaptivePortalChecker& p;
      ~Ended() {
        {
          std::lock_guard lk(p.mu_);
          p.running_ = false;
        }
        p.cv_.notify_all();
      }
    } ended{*this};
    loop(stop);
  });
  if (!started) {
    std::lock_guard lk(mu_);
    running_ = false;
  }
}

// Returns once loop has taken the trigger, not once the agent was checked. While loop is busy with
// a probe, the caller waits for that probe to end. It must not be called from a handler callback,
// which runs on the loop's own task and would wait for itself. With no task running it returns at
// once and the trigger stays pending for a later Run.
void CaptivePortalChecker::Check() {
  CLOG_AT(cplog(), lg::Level::Info, "trigger captive portal check");
  if (!sHandler_) {
    CLOG_AT(cplog(), lg::Level::Warning, "captive portal handler not set");
    return;
  }
  std::unique_lock lk(mu_);
  if (closed_) {
    CLOG_AT(cplog(), lg::Level::Warning, "captive portal checker stopped, trigger dropped");
    return;
  }
  // A trigger still pending asks for the same check: only the caller that
  // set it waits, and only while a task is there to take it.
  if (triggered_) return;
  triggered_ = true;
  // Loop and earlier callers of Check may be asleep on the same variable, so waking just one could
  // miss loop.
  cv_.notify_all();
  cv_.wait(lk, [&] { return !triggered_ || closed_ || !running_; });
}

void CaptivePortalChecker::Stop() {
  CLOG_AT(cplog(), lg::Level::Info, "captive portal detected stopped");
  {
    std::lock_guard lk(mu_);
    // Nothing sets this back to false: a loop started after Stop returns at its first test.
    closed_ = true;
  }
  cv_.notify_all();
  (void)task_.stop();
}

// Both deadlines and the failure count are local, so they need no lock and start afresh with each
// Run. An empty portalAt means no more portal probes.
void CaptivePortalChecker::loop(base::Signal) {
  auto reachAt = Clock::now() + settings_.firstCheck;
  std::optional<Clock::time_point> portalAt = Clock::now() + settings_.portalPeriod;
  int failures = 0;
  for (;;) {
    enum class Event { Reach, Trigger, Portal, Closed } ev;
    {
      std::unique_lock lk(mu_);
      // Each wake-up tests everything again from the top, which also covers spurious ones. The
      // order sets the priority: closing, trigger, agent check, portal probe. If both deadlines
      // have passed, the agent check goes first and the probe follows on a later round.
      for (;;) {
        if (closed_) {
          ev = Event::Closed;
          break;
        }
        if (triggered_) {
          // Cleared and announced before acting on it, which releases the caller waiting in Check.
          triggered_ = false;
          cv_.notify_all();
          ev = Event::Trigger;
          break;
        }
        auto now = Clock::now();
        if (now >= reachAt) {
          ev = Event::Reach;
          break;
        }
        if (portalAt && now >= *portalAt) {
          ev = Event::Portal;
          break;
        }
        cv_.wait_until(lk, portalAt ? std::min(reachAt, *portalAt) : reachAt);
      }
    }
    switch (ev) {
      case Event::Closed:
        CLOG_AT(cplog(), lg::Level::Info, "got trigger to stop SWG agent reachability");
        return;
      case Event::Trigger:
        CLOG_AT(cplog(), lg::Level::Info, "got trigger to check for SWG agent reachability");
        // A trigger only moves the next agent check to afterTrigger from now; another trigger
        // before then moves it again.
        reachAt = Clock::now() + settings_.afterTrigger;
        break;
      case Event::Reach:
        if (swgAgentNotReachable()) {
          // With a threshold of 3, the first two failures in a row are not reported, while the
          // third and each one after it are. One success sets the count back to 0.
          if (++failures >= settings_.failuresBeforeReport) sHandler_->SWGNotReachable(true);
          reachAt = Clock::now() + settings_.afterUnreachable;
        } else {
          sHandler_->SWGNotReachable(false);
          failures = 0;
          reachAt = Clock::now() + settings_.afterReachable;
        }
        break;
      case Event::Portal: {
        bool portal = false;
        // Only a probe that succeeds and finds no portal is reported and scheduled again.
        // Otherwise the deadline is cleared and the wait depends on reachAt alone.
        if (checkForCPortal(portal) && !portal) {
          sHandler_->CPStatusCB(false);
          portalAt = Clock::now() + settings_.portalPeriod;
        } else {
          portalAt.reset();
        }
        break;
      }
    }
  }
}

// Sets `portal` only when it returns true; after false the caller's value is unchanged.
bool CaptivePortalChecker::checkForCPortal(bool& portal) {
  CLOG_AT(cplog(), lg::Level::Info, "check for captive portal");
  auto url = parseHttpURL(settings_.connectivityCheckURL);
  if (!url) {
    CLOG_AT(cplog(), lg::Level::Error, "[captive portal] error while reaching captive portal detect URL {}",
            "invalid connectivity-check URL");
    return false;
  }
  // The coroutine keeps references to its arguments: they live until it ends.
  const std::string userAgent = "corvelwgs";
  // Blocks this thread until the runtime has finished the request, so it must not be called from
  // the only thread that runs the runtime's context.
  auto fut = asio::co_spawn(runtime_->context(),
                            net::httpGet(url->host, url->port, url->path, settings_.portalTimeout, userAgent),
                            asio::use_future);
  base::Result<net::HttpGetResult> got = base::fail("no answer");
  // The future rethrows what the coroutine threw; turning that into an error sends both kinds of
  // failure down one path.
  try {
    got = fut.get();
  } catch (const std::exception& e) {
    got = base::fail(e.what());
  }
  if (!got) {
    CLOG_AT(cplog(), lg::Level::Error, "[captive portal] error while reaching captive portal detect URL {}",
            got.error().text());
    return false;
  }
  const auto verdict = net::judgePortalProbe(got->status, cplog(), "[captive portal] ");
  if (!verdict) return false;
  portal = *verdict;
  return true;
}

namespace {

// The agent check proper; true when the agent is NOT reachable.
asio::awaitable<bool> checkAgent(lg::Logger& log, std::string agentHost, std::string agentPort,
                                 crypto::TlsContextPtr ctx, std::string target, std::chrono::milliseconds limit) {
  // The host, port and target are taken by value, since the caller's temporaries are gone before
  // the coroutine finishes. The logger is a reference and stays valid because the caller waits for
  // the result.
  auto ex = co_await asio::this_coro::executor;
  net::error_code ec;
  auto tcp = co_await net::dialTcp(agentHost, agentPort, limit, std::chrono::seconds(0), ec);
  // Both stay null when the dial fails, hence the tests in the error branch. Past that branch they
  // are used unchecked, which relies on dialTcp setting ec whenever it returns no stream.
  std::shared_ptr<net::TlsStream> tls;
  std::shared_ptr<net::StreamDeadline> deadline;
  if (tcp) {
    tls = std::make_shared<net::TlsStream>(ex, tcp, ctx, net::TlsStream::Role::Client, agentHost);
    deadline = net::StreamDeadline::start(ex, tls);
    deadline->expiresAfter(limit);
    ec = co_await tls->handshake();
  }
  if (ec) {
    CLOG_AT(log, lg::Level::Error, "dial failed while checking swg-agent status, err: {}", ec.message());
    if (deadline) deadline->stop();
    if (tls) tls->close();
    co_return true;
  }
  // Stops the timer and closes the stream on each way out from here, also when an exception is
  // thrown.
  struct Closer {
    std::shared_ptr<net::TlsStream> tls;
    std::shared_ptr<net::StreamDeadline> deadline;
    ~Closer() {
      deadline->stop();
      tls->close();
    }
  } closer{tls, deadline};
  // Starts the limit again for sending. Dial, handshake, sending and answer each get the full
  // limit, so with 5 seconds the whole check may take about 20.
  deadline->expiresAfter(limit);
  net::ConnectOptions sendOpts;
  // The answer has a limit of its own.
  sendOpts.onSent = [&] {
    deadline->expiresAfter(limit);
    return true;
  };
  // Named: g++ 12 cannot hold a braced list across a co_await.
  const std::vector<net::HttpHeader> headers{{"User-Agent", "corvelwgs"}};
  auto answered = co_await net::connectVia(*tls, target, headers, std::move(sendOpts));
  if (!answered) {
    if (answered.error().step == net::ConnectFailure::Step::Write)
      CLOG_AT(log, lg::Level::Error, "error writing request");
    else
      CLOG_AT(log, lg::Level::Error, "error getting response: {}", answered.error().error.text());
    co_return true;
  }
  const auto* head = &answered->head;
  // Nothing but 200 counts as reachable, not even another 2xx status.
  if (head->status == 200) {
    CLOG_AT(log, lg::Level::Info, "swg-agent is reachable");
    co_return false;
  }
  CLOG_AT(log, lg::Level::Error, "swg-agent status check failed: {}, status code: {}",
          fmt::format("{} {}", head->status, head->reason), head->status);
  co_return true;
}

}  // namespace

bool CaptivePortalChecker::swgAgentNotReachable() {
  // Accepts exactly one colon with a host before it: "localhost:8080" passes, while "localhost",
  // ":8080" and an IPv6 address do not. A refused address returns false, so loop does not count it
  // as a failure.
  auto colon = fwdProxyAddress_.find(':');
  if (colon == std::string::npos || fwdProxyAddress_.find(':', colon + 1) != std::string::npos || colon == 0) {
    CLOG_AT(cplog(), lg::Level::Warning, "invalid forward proxy address port, {}", fwdProxyAddress_);
    return false;
  }
  CLOG_AT(cplog(), lg::Level::Info, "checking swg-agent [{}] reachability from localproxy", fwdProxyAddress_);
  const auto& roots = settings_.agentRoots ? *settings_.agentRoots : crypto::systemRootCertificates();
  auto ctx = crypto::makeClientContext(roots, nullptr);
  // An empty root set is treated like a failed context, since no certificate could be verified
  // against it.
  if (!ctx || roots.empty()) {
    CLOG_AT(cplog(), lg::Level::Error, "error creating system certificates pool: {}",
            ctx ? std::string("no trusted roots") : ctx.error().text());
    return true;
  }
  auto url = parseHttpURL(settings_.connectivityCheckURL);
  const std::string target = net::joinHostPort(url ? url->host : "", "443");
  // The strand keeps the handlers of the TLS stream and its deadline from running at the same time
  // when several threads serve the context; checkAgent passes this executor on to both.
  auto fut = asio::co_spawn(asio::make_strand(runtime_->context()),
                            checkAgent(cplog(), fwdProxyAddress_.substr(0, colon), fwdProxyAddress_.substr(colon + 1),
                                       *ctx, target, settings_.agentTimeout),
                            asio::use_future);
  try {
    return fut.get();
  } catch (const std::exception& e) {
    CLOG_AT(cplog(), lg::Level::Error, "dial failed while checking swg-agent status, err: {}", e.what());
    return true;
  }
}

}  // namespace reachability
