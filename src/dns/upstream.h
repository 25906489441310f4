#pragma once

#include "base/timetext.h"
// Parallel queries to several upstream name servers with randomised
// exponential back-off per server.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dns/client.h"
#include "dns/errors.h"
#include "dns/message.h"

namespace dns {

inline constexpr int MaxRetries = 5;
inline constexpr std::chrono::milliseconds BackoffBase{1000};
inline constexpr std::chrono::milliseconds BackoffJitterSpan{2000};  // centred on 0

struct ExchangeResult {
  std::string NameServerAddress;
  std::optional<Message> Response;
  std::chrono::nanoseconds Rtt{0};
  std::optional<base::Error> Err;
};

// The last error of a server whose attempts are used up.
struct MaxRetriesReached {
  base::Error Err;
  // "reached max retries (5) with error: <Err>", wrapping Err.
  base::Error error() const;
};

struct UpstreamSettings {
  int maxRetries = MaxRetries;
  std::chrono::milliseconds backoffBase = BackoffBase;
  std::chrono::milliseconds jitterSpan = BackoffJitterSpan;
  // Uniform in [0, 1); a per-thread generator when empty.
  std::function<double()> random;
  // Receives the per-server retry warnings; the process-wide log when null.
  base::log::Logger* mainLog = nullptr;
};

const UpstreamSettings& DefaultUpstreamSettings();

// Sends `request` unchanged to every server at once and returns the first
// NOERROR answer; otherwise the last non-success answer received (without
// error); otherwise the errors of all servers joined. Blocks the calling
// thread (never call it on an I/O thread); server tasks may outlive the
// call, but report nothing once it returned.
ExchangeReply QueryUpstreamInParallel(base::log::Logger& log, const Message* request,
                                      const std::vector<std::string>& nameServers, const Client* client,
                                      bool tryOnce, const UpstreamSettings& settings = DefaultUpstreamSettings());

// The same query without blocking: returns at once and calls `done` once
// with the result, on an I/O thread of the client's runtime (or before
// returning when the arguments are refused). `log` must stay valid until
// then; `request` and `client` only for this call (the request's `wire`,
// when set, is sent as it is).
void QueryUpstreamInParallelAsync(base::log::Logger& log, const Message* request,
                                  const std::vector<std::string>& nameServers, const Client* client, bool tryOnce,
                                  const UpstreamSettings& settings, ExchangeCallback done);

// Whether a failed exchange must not be retried: an NXDOMAIN answer came
// with it, or the answer's SVCB data could not be decoded.
bool skipRetry(const std::optional<Message>& answer, const base::Error& err);

// |base * (2^k - 1) + (r * span - span / 2)|, in whole milliseconds.
std::chrono::milliseconds backoffFor(int attempt, double r, const UpstreamSettings& settings);

// The last white-space separated field of `text` when it is an IPv4 or
// IPv6 address; else the error "no ip found".
base::Result<std::string> FindIP(std::string_view text);
// What FindIP(rr.text()) finds, without formatting the whole record.
std::optional<std::string> FindIP(const RR& rr);

// Text of a duration as Go prints one ("1.5s", "250ms", "0s").
using base::durationText;
// "[{name qtype qclass} ...]".
std::string questionsText(const std::vector<Question>& q);

}  // namespace dns
