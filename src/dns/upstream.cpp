/*
 * Puts one query to several name servers at once, retries each on its own schedule and reduces the
 * outcomes to a single reply. The asynchronous entry point packs the message, builds a Call and
 * starts one ServerTask per server on the call's strand. A task goes from exchange() to replied(),
 * then on failure through a pause to backedOff(), which tries again or gives up. Results meet in
 * Call::report(), which decides when Call::finish() runs the callback. The blocking entry point
 * waits on a promise filled by that callback, and separate helpers extract an address from text or
 * a record.
 */
#include "dns/upstream.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cmath>
#include <future>

#include "base/backoff.h"
#include "base/crash.h"
#include "base/random.h"
#include "dns/client_detail.h"

namespace dns {

using namespace std::chrono;
namespace lg = base::log;

namespace {

// What the server tasks need of the request besides its bytes.
struct RequestInfo {
  uint16_t id = 0;
  // Stays 0 when the request has no OPT record.
  uint16_t udpSize = 0;
  std::vector<Question> question;
};

std::string serversText(const std::vector<std::string>& s) { return fmt::format("[{}]", fmt::join(s, " ")); }

// One call's state. Its server tasks and its collection run on one strand,
// so nothing here needs a lock.
struct ServerTask;

struct Call {
  explicit Call(detail::Strand s) : strand(std::move(s)) {}

  detail::Strand strand;
  lg::Logger* log = nullptr;
  ExchangeCallback done;  // empty once the call has returned
  // A copy, because retries read the settings long after the starting function has returned.
  UpstreamSettings settings;
  std::shared_ptr<Client::Impl> client;
  // One immutable buffer shared by all servers and all attempts.
  std::shared_ptr<const Bytes> wire;
  bool tryOnce = false;
  // Weak because each task owns the call; strong pointers here would form a cycle and keep both
  // alive.
  std::vector<std::weak_ptr<ServerTask>> tasks;
  RequestInfo request;
  std::vector<std::string> servers;
  std::string net;
  // Reports already handled, not counting the one in hand.
  size_t responses = 0, errors = 0;
  std::optional<Message> saved;
  nanoseconds savedRtt{0};
  std::string combined;
  bool allTimeouts = true;

  bool returned() const { return !done; }
  void finish(ExchangeReply r);

  // A server task's result, in arrival order.
  void report(bool isError, ExchangeResult res) {
    if (!done) return;  // the call has returned
    const uint16_t id = request.id;
    // A task reports at most once, so the counts show when all are in. With three servers, one
    // response and one error before this report, 1 + 1 + 1 equals 3 and this is the last.
    bool last = responses + errors + 1 == servers.size();
    if (!isError) {
      // A report without an error must carry a message; it is read here unchecked.
      const Message& m = *res.Response;
      if (!m.answer.empty() || !m.extra.empty())
        CLOG_AT(*log, lg::Level::Info,
                "received response, requestID:{}, name server:{}, protocol:{}, rtt:{}, code:{}, answers:{}, extra:{}",
                id, res.NameServerAddress, net, durationText(res.Rtt), rcodeText(m.hdr.rcode), m.answer.size(),
                m.extra.size());
      else
        CLOG_AT(*log, lg::Level::Info,
                "received response with no answers, requestID:{},  name server:{}, protocol:{}, rtt:{}, code:{}", id,
                res.NameServerAddress, net, durationText(res.Rtt), rcodeText(m.hdr.rcode));
      // The first NOERROR answer ends the call even when its answer section is empty.
      if (m.hdr.rcode == RcodeSuccess) return finish(ExchangeReply{std::move(res.Response), res.Rtt, std::nullopt});
      // A later non-success answer replaces an earlier one.
      saved = std::move(res.Response);
      savedRtt = res.Rtt;
      if (last) {
        CLOG_AT(*log, lg::Level::Info, "returning saved non-success response, requestID:{}", id);
        return finish(ExchangeReply{std::move(saved), savedRtt, std::nullopt});
      }
      ++responses;
      return;
    }
    const base::Error& err = *res.Err;
    // One error of another kind clears this for good, so the joined error counts as a timeout only
    // if every failure was one.
    allTimeouts = allTimeouts && IsTimeout(err);
    std::string one = fmt::format("name server:{} err:{}", res.NameServerAddress, err);
    combined = combined.empty() ? one : fmt::format("{}, {}", combined, one);
    if (last) {
      // An answer outranks errors, whatever its code: one SERVFAIL and two timeouts return the
      // SERVFAIL without an error.
      if (responses > 0) {
        CLOG_AT(*log, lg::Level::Info, "returning saved non-success response, requestID:{}", id);
        return finish(ExchangeReply{std::move(saved), savedRtt, std::nullopt});
      }
      std::string domain = request.question.empty() ? "" : request.question.front().name;
      if (!domain.empty() && domain.back() == '.') domain.pop_back();
      CLOG_AT(*log, lg::Level::Error,
              "all upstream name servers failed, requestID:{}, name servers:{}, domain:{}, err:{}", id,
              serversText(servers), domain, combined);
      // When every server timed out the caller can still tell (a UDP client
      // then retries rather than caching a failure).
      ExchangeReply out;
      out.err = allTimeouts ? base::Error(combined, ErrTimeout) : base::Error(combined);
      return finish(std::move(out));
    }
    ++errors;
  }
};

// One server's exchanges with back-off (`doWithBackoff`), on the call's
// strand.
struct ServerTask : std::enable_shared_from_this<ServerTask> {
  ServerTask(std::shared_ptr<Call> c, std::string s)
      : call(std::move(c)), server(std::move(s)), timer(call->client->runtime->context()) {}

  std::shared_ptr<Call> call;
  std::string server;
  // Failures whose pause is over; 0 during the first exchange and its pause.
  int attempt = 0;
  asio::steady_timer timer;
  std::function<void()> cancelExchange;  // of the exchange in progress

  lg::Logger& mainLog() const { return call->settings.mainLog ? *call->settings.mainLog : lg::Global(); }

  void exchange() {
    // Once started, a task is kept alive only by its pending callback, since the call holds it
    // weakly.
    auto self = shared_from_this();
    cancelExchange = detail::startExchange(call->client, call->wire, call->request.id, server, call->request.udpSize,
                                           call->strand, [self](ExchangeReply rep) {
                                             base::panicCrashFatal([&] { self->replied(std::move(rep)); });
                                           });
  }

  void replied(ExchangeReply rep) {
    // This exchange is over. Clearing it first keeps finish(), which may run from the report
    // below, from cancelling it.
    cancelExchange = nullptr;
    const RequestInfo& request = call->request;
    // Without an error the reply counts as a response whatever its code, so this task does not
    // retry it.
    if (!rep.err) return call->report(false, ExchangeResult{server, std::move(rep.msg), rep.rtt, std::nullopt});
    if (skipRetry(rep.msg, *rep.err)) {
      CLOG_AT(mainLog(), lg::Level::Warning, "dns request failed w/ question: {}, code: {}, error: {}, skip retry",
              questionsText(request.question), rep.msg ? static_cast<int>(rep.msg->hdr.rcode) : -1, *rep.err);
      return giveUp(std::move(rep));
    }
    // Another server may already have won, in which case no pause is started. The same test
    // follows the pause, since that can happen in the meantime.
    if (call->returned()) return;
    const UpstreamSettings& settings = call->settings;
    double r = settings.random ? settings.random() : base::systemUniform();
    auto backoff = backoffFor(attempt, r, settings);
    // Not cut short by cancellation: a late task just reports nothing.
    timer.expires_after(backoff);
    // The handler is bound to the strand because it touches the shared call. It takes the failed
    // reply along so that the last error is at hand when the attempts run out.
    timer.async_wait(asio::bind_executor(
        call->strand, [self = shared_from_this(), rep = std::move(rep), backoff](error_code) mutable {
          base::panicCrashFatal([&] { self->backedOff(std::move(rep), backoff); });
        }));
  }

  void backedOff(ExchangeReply rep, milliseconds backoff) {
    ++attempt;
    CLOG_AT(mainLog(), lg::Level::Warning,
            "dns request failed w/ question: {}, err: {}, attempt: {}, backoff: {:f} ms, once: {}",
            questionsText(call->request.question), *rep.err, attempt, static_cast<double>(backoff.count()),
            call->tryOnce);
    // The count rises only after the pause, so the final failure is waited out too before it is
    // reported. With a limit of 5 there are five exchanges and five pauses; tryOnce makes that one
    // of each.
    if (attempt >= (call->tryOnce ? 1 : call->settings.maxRetries)) return giveUp(std::move(rep));
    if (call->returned()) return;
    exchange();
  }

  void giveUp(ExchangeReply rep) {
    // The same wrapping is used when a retry is skipped, so in both cases the collector sees one
    // error form.
    call->report(true, ExchangeResult{server, std::move(rep.msg), rep.rtt, MaxRetriesReached{*rep.err}.error()});
  }
};

void Call::finish(ExchangeReply r) {
  // The callback is taken out and the member emptied before anything else runs, so returned() is
  // already true for any report made during the cancellations or the callback. A moved-from
  // function has no defined content, hence the explicit null.
  auto cb = std::move(done);
  done = nullptr;
  // The other servers' exchanges stop now; their tasks report nothing.
  for (auto& weak : tasks)
    if (auto t = weak.lock(); t && t->cancelExchange) t->cancelExchange();
  cb(std::move(r));
}

}  // namespace

base::Error MaxRetriesReached::error() const {
  // report() tests this wrapped error for a timeout, so the wrapping must keep the inner error
  // recognisable.
  return base::wrapf(Err, "reached max retries ({}) with error: {}", MaxRetries, Err);
}

const UpstreamSettings& DefaultUpstreamSettings() {
  static const UpstreamSettings s;
  return s;
}

bool skipRetry(const std::optional<Message>& answer, const base::Error& err) {
  if (answer && answer->hdr.rcode == RcodeNameError) return true;
  // The match is on the message text: rewording that error where it is raised would make such
  // failures retried again.
  return err.text().find("overflow unpacking SVCB") != std::string::npos;
}

// With a base of 1000, a span of 2000, attempt 2 and r 0.25, the growth is 3000 and the jitter 500
// - 1000 = -500, giving 2500 ms. For attempt 0 the growth is 0 and the same draw gives -500, which
// the absolute value turns into a 500 ms pause.
milliseconds backoffFor(int attempt, double r, const UpstreamSettings& s) {
  // Nothing before the first retry: base × (2^attempt − 1).
  const double grown = base::Backoff(s.backoffBase).nominal(attempt) - static_cast<double>(s.backoffBase.count());
  double span = static_cast<double>(s.jitterSpan.count());
  double jitter = r * span - span / 2.0;
  return milliseconds(static_cast<int64_t>(std::fabs(grown + jitter)));
}

namespace {

// Scans back from the end, past trailing white space and then over one field, so earlier addresses
// in the text are ignored.
std::optional<std::string> lastFieldIP(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  size_t start = end;
  while (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) --start;
  if (start == end) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string field(text.substr(start, end - start));
  unsigned char buf[16];
  // Only the verdict matters: the parsed bytes are dropped and the field is returned as it was
  // spelt.
  if (::inet_pton(AF_INET, field.c_str(), buf) == 1 || ::inet_pton(AF_INET6, field.c_str(), buf) == 1) return field;
  return std::nullopt;
}

}  // namespace

base::Result<std::string> FindIP(std::string_view text) {
  if (auto ip = lastFieldIP(text)) return std::move(*ip);
  return base::fail("no ip found");
}

std::optional<std::string> FindIP(const RR& rr) {
  // An OPT record's text is not its rdata's.
  if (rr.hdr.type == TypeOPT) return lastFieldIP(rr.text());
  // The text ends with the rdata's; an empty one leaves the type there,
  // never an address.
  if (rr.as<A>() || rr.as<AAAA>()) return rr.rdataText();
  // Non-empty TXT data never matches: its text ends in a quote, or in plain hex digits when
  // malformed.
  return lastFieldIP(rr.rdataText());
}

std::string questionsText(const std::vector<Question>& q) {
  std::string s = "[";
  for (size_t i = 0; i < q.size(); ++i) {
    if (i) s += " ";
    // Doubled braces print as single ones, and type and class stay numeric: [{example.com. 28 1}].
    s += fmt::format("{{{} {} {}}}", q[i].name, q[i].qtype, q[i].qclass);
  }
  return s + "]";
}

void QueryUpstreamInParallelAsync(lg::Logger& log, const Message* request, const std::vector<std::string>& nameServers,
                                  const Client* client, bool tryOnce, const UpstreamSettings& settings,
                                  ExchangeCallback done) {
  // Refusals come before any state exists, so the callback runs on the caller's thread.
  if (nameServers.empty()) {
    CLOG_AT(log, lg::Level::Warning, "skip query to upstream, name servers are empty");
    ExchangeReply out;
    out.err = base::Error("skip query to upstream, nameservers are empty");
    return done(std::move(out));
  }
  if (!request || !client) {
    CLOG_AT(log, lg::Level::Error, "skip query to upstream, invalid request or client");
    ExchangeReply out;
    out.err = base::Error("skip query to upstream, invalid request or client");
    return done(std::move(out));
  }
  std::shared_ptr<const Bytes> wire = request->wire;
  if (!wire) {
    auto packed = std::make_shared<Bytes>();
    if (auto e = Pack(*request, *packed)) {
      ExchangeReply out;
      out.err = base::Error("pack request: " + e->text);
      return done(std::move(out));
    }
    wire = std::move(packed);
  }
  auto call = std::make_shared<Call>(asio::make_strand(client->impl()->runtime->context()));
  call->log = &log;
  // Beyond this point the callback belongs to the call, and only finish() may run it.
  call->done = std::move(done);
  call->settings = settings;
  call->client = client->impl();
  call->wire = std::move(wire);
  call->tryOnce = tryOnce;
  call->request.id = request->hdr.id;
  if (const RR* opt = request->IsEdns0()) call->request.udpSize = opt->udpSize();
  call->request.question = request->question;
  call->servers = nameServers;
  call->net = client->Net();
  CLOG_AT(log, lg::Level::Info, "querying upstreams, requestID:{}, name servers:{}", call->request.id,
          serversText(nameServers));
  std::vector<std::shared_ptr<ServerTask>> tasks;
  // A server listed twice gets two tasks and counts twice towards the last report, which compares
  // against the length of this list.
  for (const auto& server : nameServers) {
    tasks.push_back(std::make_shared<ServerTask>(call, server));
    call->tasks.push_back(tasks.back());
  }
  // The handler owns the tasks until exchange() has handed each one's ownership to its callback.
  asio::dispatch(call->strand, [tasks = std::move(tasks)] {
    base::panicCrashFatal([&] {
      for (const auto& t : tasks) t->exchange();
    });
  });
}

ExchangeReply QueryUpstreamInParallel(lg::Logger& log, const Message* request,
                                      const std::vector<std::string>& nameServers, const Client* client,
                                      bool tryOnce, const UpstreamSettings& settings) {
  // Shared with the callback, so the promise outlives set_value() even if the waiting thread wakes
  // and returns before that call is done.
  auto result = std::make_shared<std::promise<ExchangeReply>>();
  auto fut = result->get_future();
  QueryUpstreamInParallelAsync(log, request, nameServers, client, tryOnce, settings,
                               [result](ExchangeReply r) { result->set_value(std::move(r)); });
  return fut.get();
}

}  // namespace dns
