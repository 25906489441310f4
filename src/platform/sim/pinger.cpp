/*
 * Answers pings from the simulated machine's state instead of the network. Ping and Echo first
 * take the host and any injected fault, then ask send for a round-trip time and really wait that
 * long, so callers see realistic timing. Ping repeats this until the count, the deadline, a
 * cancellation or the onReply callback ends it, and returns the statistics gathered so far.
 */
#include "platform/sim/pinger.h"

#include <algorithm>

namespace platform::sim {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::nanoseconds> SimPinger::send(SimHost& h, IPv4 target) {
  return h.with([&](SimMachine& m) -> std::optional<std::chrono::nanoseconds> {
    auto it = m.pingTargets.find(target);
    if (it == m.pingTargets.end()) {
      if (m.tunnelPeerAnswers(target)) return std::chrono::nanoseconds(std::chrono::milliseconds(2));
      return std::nullopt;
    }
    auto& t = it->second;
    ++t.requests;
    // The count includes this request: with answersAfter 2 the first two go unanswered and the
    // third gets a reply.
    if (!t.reachable || t.requests <= t.answersAfter) return std::nullopt;
    return t.rtt;
  });
}

base::Result<PingStats> SimPinger::Ping(IPv4 target, const PingOptions& opts, base::Signal cancel) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  if (auto f = h->with([](SimMachine& m) { return m.takeFault("icmp.Ping"); })) return std::unexpected(*f);

  const auto deadline = opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Clock::time_point::max();
  // Waits up to `d`, cut short by the deadline; false when the run must end.
  auto wait = [&](std::chrono::nanoseconds d) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    // When the deadline falls inside the wait, only the time left is slept and the run ends.
    if (deadline - now < d) {
      cancel.waitFor(deadline - now);
      return false;
    }
    return !cancel.waitFor(d);
  };

  PingStats st;
  std::chrono::nanoseconds total{0};
  for (;;) {
    if ((opts.count > 0 && st.sent >= opts.count) || cancel.closed() || Clock::now() >= deadline) break;
    if (opts.beforeSend) opts.beforeSend(st.sent);
    // Checked again because beforeSend may have taken time or caused the cancellation.
    if (cancel.closed() || Clock::now() >= deadline) break;
    auto rtt = send(*h, target);
    int seq = st.sent++;
    std::chrono::nanoseconds waited{0};
    if (rtt) {
      // A reply counts only once its round trip has passed; cut short here, the request stays in
      // sent but not in received.
      if (!wait(*rtt)) break;
      waited = *rtt;
      ++st.received;
      total += *rtt;
      st.minRtt = st.received == 1 ? *rtt : std::min(st.minRtt, *rtt);
      st.maxRtt = std::max(st.maxRtt, *rtt);
      st.avgRtt = total / st.received;
      if (opts.onReply && !opts.onReply(PingReply{target, kSimEchoReplyBytes, seq, *rtt})) break;
      if (opts.count > 0 && st.sent >= opts.count) break;
    }
    // An unanswered request is given up after one interval.
    auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(opts.interval) - waited;
    // The round trip is part of the interval: at 1000 ms with a 20 ms reply, 980 ms remain.
    if (rest.count() > 0 && !wait(rest)) break;
  }
  return st;
}

base::Result<std::chrono::nanoseconds> SimPinger::Echo(IPv4 target, std::chrono::milliseconds timeout) {
  auto h = host_.lock();
  if (!h) return base::fail("The device is not ready for use.");
  if (auto f = h->with([](SimMachine& m) { return m.takeFault("icmp.Echo"); })) return std::unexpected(*f);
  auto rtt = send(*h, target);
  // Nothing closes this signal, so waiting on it is a plain sleep.
  base::Signal never;
  if (!rtt || *rtt > timeout) {
    never.waitFor(timeout);
    return base::fail("Request timed out.");
  }
  never.waitFor(*rtt);
  return *rtt;
}

}  // namespace platform::sim
