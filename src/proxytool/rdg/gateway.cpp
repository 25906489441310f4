#include "proxytool/rdg/gateway.h"

#include "net/beast.h"

#include <openssl/rand.h>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <ctime>
#include <limits>

#include "base/crash.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/ratelimit.h"
#include "crypto/base64.h"
#include "net/accept.h"
#include "net/asio_stream.h"
#include "net/deadline.h"
#include "net/http_head.h"
#include "net/spawn.h"
#include "net/tls.h"
#include "proxytool/dial/dial.h"
#include "proxytool/login.h"
#include "proxytool/logsetup.h"
#include "proxytool/modes/streams.h"
#include "proxytool/rdg/body.h"
#include "proxytool/rdg/client_writer.h"
#include "proxytool/rdg/ntlm.h"
#include "proxytool/rdg/packets.h"

namespace proxytool {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::redirect_error;
using asio::use_awaitable;
using net::error_code;
using rdg::ClientWriter;

using Parser = http::request_parser<http::buffer_body>;
using Request = Parser::value_type;
using WsStream = websocket::stream<net::AsioStream>;

// Request heads larger than this are refused (400), as a web server does.
constexpr std::uint32_t kMaxRequestHead = 64 * 1024;
// The head an IN client sends again behind the accept answer is read up to
// this size (the one read of 32767 bytes of the original flow).
constexpr std::uint32_t kMaxResentHead = 32767;
// De-chunked IN body: at most this much per read.
constexpr std::size_t kInReadSize = 4096;
// WebSocket payload read per call: several packets of a burst are
// collected, and their data goes to the RDP server in one write.
constexpr std::size_t kWsReadSize = 8 * 1024;
// The accept answer's seed.
constexpr std::size_t kSeedSize = 10;
constexpr std::string_view kGatewayPath = "/remoteDesktopGateway/";
// Packets of an unknown type: the log shows this many of their first
// bytes, and the HTTP transport's connection ends at this many.
constexpr std::size_t kUnknownLogBytes = 32;
constexpr unsigned kUnknownPacketsToClose = 3;
// Warnings a client can cause (unknown packets, refused peers) are logged
// at this rate at most, with a count of those left out.
constexpr double kClientLogPerSecond = 5;
constexpr double kClientLogBurst = 20;

// What the connections of one gateway share.
struct GatewayState {
  explicit GatewayState(const asio::any_io_executor& ex) : acceptEx(ex), headSlotFree(ex) {}
  asio::any_io_executor acceptEx;
  // Connections in the TLS handshake or a request head; the accept loop
  // waits while there are rdgMaxHeadPhase of them.
  std::atomic<std::size_t> inHeadPhase{0};
  net::AsyncEvent headSlotFree;  // on the accept loop's executor
  // RDG_OUT_DATA connections waiting for their RDG_IN_DATA.
  std::atomic<std::size_t> parkedOut{0};
  base::TokenBucket logBudget{kClientLogPerSecond, kClientLogBurst};
  std::atomic<std::uint64_t> logSuppressed{0};
  // The user the gateway serves (the one running it), when known.
  std::string user;
};

struct Gateway {
  ToolContextPtr ctx;
  GatewayOptions opts;
  crypto::TlsContextPtr tls;
  std::shared_ptr<GatewayState> state;
};
using GatewayPtr = std::shared_ptr<const Gateway>;

// A line a client can make us write, within the gateway's log budget.
void logClientCaused(const Gateway& gw, bool warning, std::string text) {
  auto& st = *gw.state;
  if (!st.logBudget.allow()) {
    st.logSuppressed.fetch_add(1);
    return;
  }
  if (auto more = st.logSuppressed.exchange(0)) text += fmt::format(" ({} similar lines left out)", more);
  if (warning)
    LOG_WARN("{}", text);
  else
    LOG_INFO("{}", text);
}

// The first bytes of a packet for the log.
std::string packetStart(std::string_view packet) {
  return rdg::hexBytes(packet.substr(0, kUnknownLogBytes)) + (packet.size() > kUnknownLogBytes ? "..." : "");
}

// An RDG_OUT_DATA connection's wait for its RDG_IN_DATA. `taken` is set
// once, by the first RDG_IN_DATA (so a second one is refused even when both
// look the session up at once) or by the timer that ends the wait.
struct Parking {
  explicit Parking(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // on the OUT connection's strand
  std::atomic<bool> taken{false};
};

// `RDGSession`, stored in `connectionCache` as a copy. The pointers are
// shared by every copy: the OUT connection's writer and its parking.
struct RDGSession {
  std::string ConnectionID;
  std::shared_ptr<ClientWriter> ConnectionOUT;
  std::shared_ptr<Parking> parking;
  bool hasIn() const { return parking && parking->taken.load(); }
};

std::string httpDate(bool local) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (local)
    ::localtime_r(&now, &tm);
  else
    ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, local ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// `HTTPError`: a plain-text answer ("text/plain; charset=utf-8", the text
// and a line end as body).
std::string errorAnswer(int status, std::string_view text, bool close) {
  std::string body = std::string(text) + "\n";
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Date: {}\r\nContent-Length: {}\r\n{}\r\n{}",
      status, net::statusText(status), httpDate(false), body.size(), close ? "Connection: close\r\n" : "", body);
}

std::string challengeAnswer(const std::string& message) {
  return fmt::format(
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nWWW-Authenticate: NTLM {}\r\nDate: {}\r\n"
      "Content-Length: 0\r\n\r\n",
      crypto::base64Encode(message), httpDate(false));
}

// The request for the log: method, URL, protocol and headers, without the
// values of Authorization headers.
std::string requestText(const Request& req) {
  std::string headers;
  for (const auto& f : req) {
    if (!headers.empty()) headers += ' ';
    std::string name(f.name_string());
    bool secret = beast::iequals(name, "Authorization");
    headers += name + ":[" + (secret ? std::string() : std::string(f.value())) + "]";
  }
  return fmt::format("{{Method:{} URL:{} Proto:HTTP/{}.{} Header:map[{}]}}", std::string(req.method_string()),
                     std::string(req.target()), req.version() / 10, req.version() % 10, headers);
}

asio::awaitable<error_code> writeText(net::StreamPtr s, asio::const_buffer b) {
  co_return (co_await net::writeAll(*s, b)).ec;
}

// ---- packets from the client ------------------------------------------------------

// The bytes of one client connection's packets and the channel they opened.
struct Channel {
  rdg::PacketAssembler assembler;
  net::StreamPtr rdp;
  // Data of consecutive data packets, written to the RDP server in one go
  // (before any other packet is handled, and after each read).
  std::string pendingData;
  unsigned unknownPackets = 0;
};

enum class Next { Continue, End };

void logHandshake(const rdg::HandshakeRequest& r) {
  LOG_INFO("major: {}, minor: {}, version: {}, ext auth: {}", r.verMajor, r.verMinor, r.clientVersion, r.extendedAuth);
}

std::string handshakeAnswer(std::string_view body) {
  auto r = rdg::ReadHandshake(body);
  logHandshake(r);
  return rdg::HandshakeResponse(r.verMajor, r.verMinor, r.extendedAuth);
}

std::string tunnelAnswer(std::string_view body) {
  auto r = rdg::ReadCreateTunnelRequest(body);
  LOG_INFO("create tunnel caps: {}, cookie: {}", r.capsFlags, r.cookie);
  return rdg::CreateTunnelResponse();
}

std::string tunnelAuthAnswer(std::string_view body) {
  auto r = rdg::ReadTunnelAuthRequest(body);
  LOG_INFO("client: {}", r.clientName);
  return rdg::CreateTunnelAuthResponse();
}

// The data of a data packet, added to the pending write.
bool collectData(Channel& ch, std::string_view body) {
  if (!ch.rdp) {
    LOG_WARN("data packet before the channel was created");
    return false;
  }
  auto d = rdg::ReadDataPacket(body);
  if (!d.error.empty()) {
    LOG_WARN("{}", d.error);
    return false;
  }
  ch.pendingData.append(d.data);
  return true;
}

asio::awaitable<bool> flushData(Channel& ch) {
  if (ch.pendingData.empty()) co_return true;
  auto w = co_await net::writeAll(*ch.rdp, asio::buffer(ch.pendingData));
  ch.pendingData.clear();
  if (w.ec) {
    LOG_WARN("{}", w.ec.message());
    co_return false;
  }
  co_return true;
}

enum class Opened { Yes, Unreachable, SecondChannel };

// The channel create: dials the RDP server named in `body` through the
// access tier; on success the channel's stream is `ch.rdp`.
asio::awaitable<Opened> openChannel(const Gateway& gw, Channel& ch, std::string_view body, bool websocket) {
  auto r = rdg::ReadChannelCreateRequest(body);
  LOG_INFO("name data {}", base::quote(r.rawName));
  if (ch.rdp) {
    LOG_WARN("second channel create: one channel per connection");
    co_return Opened::SecondChannel;
  }
  if (websocket) LOG_INFO("Establishing connection to RDP server: {} on port {}", r.serverName, r.port);
  auto conn = co_await dialConnect(*gw.ctx, gw.opts.proxyHost, gw.opts.proxyPort, r.serverName, std::to_string(r.port),
                                   gw.ctx->config);
  if (!conn) {
    LOG_WARN("error connecting to {}, {}, {}", r.serverName, r.port, conn.error());
    co_return Opened::Unreachable;
  }
  LOG_INFO("connection established");
  ch.rdp = *conn;
  co_return Opened::Yes;
}

// ---- WebSocket transport -------------------------------------------------------------

asio::awaitable<error_code> wsWrite(std::shared_ptr<WsStream> ws, const std::string& bytes, bool binary) {
  ws->binary(binary);
  error_code ec;
  co_await ws->async_write(asio::buffer(bytes), redirect_error(use_awaitable, ec));
  co_return ec;
}

// `HandleWebsocketData`: RDP server to client, one data packet per message.
asio::awaitable<void> HandleWebsocketData(net::StreamPtr rdp, bool binary, std::shared_ptr<ClientWriter> client) {
  std::vector<char> buf(rdg::kMaxDataPerPacket);
  for (;;) {
    auto r = co_await rdp->readSome(asio::buffer(buf));
    if (r.ec) {
      LOG_WARN("error reading from connection: {}, n={}", r.ec.message(), r.n);
      break;
    }
    if (auto ec = co_await client->send(rdg::DataPacket(std::string_view(buf.data(), r.n)), binary)) {
      LOG_WARN("write message error: {}", ec.message());
      break;
    }
  }
  rdp->close();
}

asio::awaitable<Next> handleWsPacket(const Gateway& gw, Channel& ch, const rdg::Header& h, std::string_view packet,
                                     bool binary, const std::shared_ptr<ClientWriter>& client) {
  auto send = [&](std::string answer, std::string_view what) -> asio::awaitable<bool> {
    LOG_INFO("{}: {}", what, rdg::hexBytes(answer));
    if (auto ec = co_await client->send(std::move(answer), binary)) {
      LOG_WARN("{}", ec.message());
      co_return false;
    }
    co_return true;
  };
  switch (h.type) {
    case rdg::PKT_TYPE_HANDSHAKE_REQUEST:
      co_return co_await send(handshakeAnswer(h.body), "handshake response") ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_TUNNEL_CREATE:
      co_return co_await send(tunnelAnswer(h.body), "create tunnel response") ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_TUNNEL_AUTH:
      co_return co_await send(tunnelAuthAnswer(h.body), "create tunnel auth response") ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_CHANNEL_CREATE: {
      auto opened = co_await openChannel(gw, ch, h.body, true);
      if (opened == Opened::Unreachable)
        co_await send(rdg::CreateChannelCreateResponse(rdg::kChannelErrorUnreachable),
                      "create channel create error response");
      if (opened != Opened::Yes) co_return Next::End;
      if (!co_await send(rdg::CreateChannelCreateResponse(0), "create channel create response")) co_return Next::End;
      net::spawnGuarded(co_await asio::this_coro::executor, HandleWebsocketData(ch.rdp, binary, client));
      co_return Next::Continue;
    }
    case rdg::PKT_TYPE_DATA: co_return collectData(ch, h.body) ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_KEEPALIVE: co_return Next::Continue;
    case rdg::PKT_TYPE_CLOSE_CHANNEL: co_return Next::End;
    default:
      logClientCaused(gw, true,
                      fmt::format("unknown packet type: {} (size: {}), {}", h.type, h.length, packetStart(packet)));
      co_return Next::End;
  }
}

// Handles every complete packet the assembler holds; End when the
// connection is over.
template <typename Handle>
asio::awaitable<Next> drainPackets(Channel& ch, Handle&& handle) {
  std::string_view packet;
  for (;;) {
    auto st = ch.assembler.next(packet);
    if (st == rdg::PacketAssembler::Status::NeedMore) break;
    if (st == rdg::PacketAssembler::Status::Bad) {
      LOG_WARN("invalid packet length {}, closing the connection", ch.assembler.frontLength());
      co_return Next::End;
    }
    auto h = rdg::ReadHeader(packet);
    if (h.type != rdg::PKT_TYPE_DATA && !co_await flushData(ch)) co_return Next::End;
    if (co_await handle(h, packet) == Next::End) co_return Next::End;
  }
  co_return co_await flushData(ch) ? Next::Continue : Next::End;
}

// `handleWebsocketProtocol`.
asio::awaitable<void> handleWebsocketProtocol(GatewayPtr gw, std::shared_ptr<WsStream> ws) {
  LOG_INFO("handling websocket protocol");
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<ClientWriter>(
      ex, [ws](const std::string& b, bool binary) { return wsWrite(ws, b, binary); },
      [ws] { ws->next_layer().stream()->close(); }, true);
  Channel ch;
  std::vector<char> buf(kWsReadSize);
  for (;;) {
    error_code ec;
    std::size_t n = co_await ws->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
    if (ec) {
      LOG_WARN("error read: {}", ec.message());
      break;
    }
    const bool binary = ws->got_binary();
    ch.assembler.append(std::string_view(buf.data(), n));
    auto next = co_await drainPackets(ch, [&](const rdg::Header& h, std::string_view packet) {
      return handleWsPacket(*gw, ch, h, packet, binary, client);
    });
    if (next == Next::End) break;
  }
  if (ch.rdp) ch.rdp->close();
}

// Gorilla's default origin rule: no Origin, or an Origin whose host equals
// the request's Host.
bool originAllowed(const Request& req) {
  auto origin = req[http::field::origin];
  if (origin.empty()) return true;
  std::string_view o(origin.data(), origin.size());
  auto sep = o.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view host = o.substr(sep + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  auto reqHost = req[http::field::host];
  return beast::iequals(beast::string_view(host.data(), host.size()), reqHost);
}

// ---- HTTP transport ------------------------------------------------------------------

// `SendDataPacket`: RDP server to the OUT connection.
asio::awaitable<void> SendDataPacket(net::StreamPtr rdp, std::shared_ptr<ClientWriter> out) {
  std::vector<char> buf(rdg::kMaxDataPerPacket);
  for (;;) {
    auto r = co_await rdp->readSome(asio::buffer(buf));
    if (r.ec) {
      LOG_WARN("error reading from connection: {}", r.ec.message());
      break;
    }
    LOG_INFO("rdp size: {}", r.n);
    if (auto ec = co_await out->send(rdg::DataPacket(std::string_view(buf.data(), r.n)))) {
      LOG_WARN("{}", ec.message());
      break;
    }
  }
  rdp->close();
}

asio::awaitable<Next> handleLegacyPacket(const Gateway& gw, Channel& ch, const rdg::Header& h, std::string_view packet,
                                         const std::shared_ptr<ClientWriter>& out, const net::StreamPtr& in) {
  auto answer = [&](std::string bytes) -> asio::awaitable<bool> {
    if (auto ec = co_await out->send(std::move(bytes))) {
      LOG_WARN("{}", ec.message());
      co_return false;
    }
    co_return true;
  };
  switch (h.type) {
    case rdg::PKT_TYPE_HANDSHAKE_REQUEST:
      co_return co_await answer(handshakeAnswer(h.body)) ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_TUNNEL_CREATE: co_return co_await answer(tunnelAnswer(h.body)) ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_TUNNEL_AUTH: co_return co_await answer(tunnelAuthAnswer(h.body)) ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_CHANNEL_CREATE: {
      auto opened = co_await openChannel(gw, ch, h.body, false);
      // The client hears why, as over WebSocket, before the connections end.
      if (opened == Opened::Unreachable)
        co_await answer(rdg::CreateChannelCreateResponse(rdg::kChannelErrorUnreachable));
      if (opened != Opened::Yes) co_return Next::End;
      if (!co_await answer(rdg::CreateChannelCreateResponse(0))) co_return Next::End;
      net::spawnGuarded(co_await asio::this_coro::executor, SendDataPacket(ch.rdp, out));
      co_return Next::Continue;
    }
    case rdg::PKT_TYPE_DATA: co_return collectData(ch, h.body) ? Next::Continue : Next::End;
    case rdg::PKT_TYPE_KEEPALIVE: co_return Next::Continue;
    case rdg::PKT_TYPE_CLOSE_CHANNEL:
      in->close();
      out->close();
      co_return Next::End;
    default:
      logClientCaused(gw, false, fmt::format("unknown packet (size {}): {}", h.length, packetStart(packet)));
      if (++ch.unknownPackets < kUnknownPacketsToClose) co_return Next::Continue;
      LOG_WARN("{} unknown packets, closing the connection", ch.unknownPackets);
      co_return Next::End;
  }
}

// The IN side's packet loop: the body `body` decodes, from the bytes
// already read behind the head (`buf`) and then from the connection.
asio::awaitable<void> legacyPacketLoop(const Gateway& gw, net::Stream& conn, beast::flat_buffer& buf,
                                       rdg::BodyDecoder body, const std::shared_ptr<ClientWriter>& out,
                                       const net::StreamPtr& in) {
  Channel ch;
  char chunk[kInReadSize];
  std::string pending(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  std::string data;
  while (body.status() == rdg::BodyDecoder::Status::More) {
    if (pending.empty()) {
      auto r = co_await conn.readSome(asio::buffer(chunk));
      if (r.ec) {
        if (r.ec != asio::error::eof && r.ec != asio::ssl::error::stream_truncated) LOG_WARN("{}", r.ec.message());
        break;
      }
      pending.assign(chunk, r.n);
    }
    data.clear();
    body.feed(pending, data);
    pending.clear();
    if (!data.empty()) {
      ch.assembler.append(data);
      auto next = co_await drainPackets(ch, [&](const rdg::Header& h, std::string_view packet) {
        return handleLegacyPacket(gw, ch, h, packet, out, in);
      });
      if (next == Next::End) break;
    }
    if (body.status() == rdg::BodyDecoder::Status::Bad) {
      LOG_WARN("RDG IN data: {}, closing the connection", body.error());
      break;
    }
  }
  if (ch.rdp) ch.rdp->close();
}

enum class Handled { Answered, TakenOver, Close };

// Ends an RDG_OUT_DATA connection's wait for its RDG_IN_DATA: the wait
// took too long, or the client closed the connection. Only the first of
// them (or an RDG_IN_DATA that takes the session) gets past `taken`.
void endParking(const Gateway& gw, const std::string& id, const RDGSession& session, std::string_view why) {
  if (session.parking->taken.exchange(true)) return;
  gw.state->parkedOut.fetch_sub(1);
  LOG_WARN("session {}: {}, closing its RDG_OUT_DATA connection", id, why);
  session.parking->timer.cancel();
  session.ConnectionOUT->close();
  auto& cache = gw.ctx->connectionCache;
  if (auto found = cache.Get(id);
      found && found->type() == typeid(RDGSession) && std::any_cast<RDGSession>(*found).parking == session.parking)
    cache.Delete(id);
}

// Both run on the OUT connection's strand while it waits.
asio::awaitable<void> expireParked(GatewayPtr gw, std::string id, RDGSession session) {
  error_code ec;
  co_await session.parking->timer.async_wait(redirect_error(use_awaitable, ec));
  if (!ec) endParking(*gw, id, session, "no RDG_IN_DATA came in time");
}
// The client sends nothing more on its OUT connection; what it sends is
// dropped, and its end frees the session's place. The read goes on while
// the session runs (and ends with the connection).
asio::awaitable<void> watchParked(GatewayPtr gw, std::string id, RDGSession session, net::StreamPtr out) {
  char buf[512];
  for (;;) {
    auto r = co_await out->readSome(asio::buffer(buf));
    if (r.ec) break;
  }
  endParking(*gw, id, session, "the client closed the connection before its RDG_IN_DATA");
}

// `handleLegacyProtocol`.
asio::awaitable<Handled> handleLegacyProtocol(GatewayPtr gw, const net::StreamPtr& tls, net::AsioStream& stream,
                                              beast::flat_buffer& buf, Parser& parser, net::StreamDeadline& deadline) {
  auto& req = parser.get();
  auto& cache = gw->ctx->connectionCache;
  const Settings& settings = gw->ctx->settings;
  LOG_INFO("handling legacy protocol");
  const std::string id(req["Rdg-Connection-Id"]);
  RDGSession session;
  if (auto found = cache.Get(id); found && found->type() == typeid(RDGSession)) {
    LOG_INFO("found cached session");
    session = std::any_cast<RDGSession>(*found);
  } else {
    LOG_INFO("no cached session found");
    session.ConnectionID = id;
  }
  LOG_INFO("session {}, {}, {}", id, session.ConnectionOUT != nullptr, session.hasIn());
  const std::string remote = tls->remoteAddress();

  if (req.method_string() == "RDG_OUT_DATA") {
    auto& parked = gw->state->parkedOut;
    if (parked.fetch_add(1) >= settings.rdgMaxParkedOut) {
      parked.fetch_sub(1);
      logClientCaused(*gw, true,
                      fmt::format("refusing RDG OUT data from {}: {} RDG_OUT_DATA connections already wait for their "
                                  "RDG_IN_DATA",
                                  remote, settings.rdgMaxParkedOut));
      auto text = errorAnswer(503, "too many RDG_OUT_DATA connections wait for their RDG_IN_DATA", true);
      co_await net::writeAll(*tls, asio::buffer(text));
      co_return Handled::Close;
    }
    LOG_INFO("Accept connection");
    LOG_INFO("opening RDGOUT for client {}", remote);
    auto ex = co_await asio::this_coro::executor;
    session.ConnectionOUT = std::make_shared<ClientWriter>(
        ex, [tls](const std::string& b, bool) { return writeText(tls, asio::buffer(b)); }, [tls] { tls->close(); },
        false);
    session.parking = std::make_shared<Parking>(ex);
    if (auto ec = co_await session.ConnectionOUT->send(acceptAnswer(true))) {
      LOG_WARN("{}", ec.message());
      parked.fetch_sub(1);
      tls->close();
      co_return Handled::TakenOver;
    }
    cache.Set(id, session);
    session.parking->timer.expires_after(settings.rdgParkedOutLifetime);
    net::spawnGuarded(ex, expireParked(gw, id, session));
    net::spawnGuarded(ex, watchParked(gw, id, session, tls));
    co_return Handled::TakenOver;
  }

  // RDG_IN_DATA.
  if (!session.ConnectionOUT) {
    LOG_WARN("no RDG_OUT_DATA connection for session {}, refusing RDG IN data", id);
    auto text = errorAnswer(400, "no RDG_OUT_DATA connection for this connection id", true);
    co_await net::writeAll(*tls, asio::buffer(text));
    co_return Handled::Close;
  }
  LOG_INFO("Accept connection");
  if (session.parking->taken.exchange(true)) {
    LOG_WARN("session {} already has an RDG IN connection, closing the new one", id);
    tls->close();
    co_return Handled::TakenOver;
  }
  gw->state->parkedOut.fetch_sub(1);
  asio::post(session.parking->timer.get_executor(), [p = session.parking] { p->timer.cancel(); });
  cache.Set(id, session);
  auto out = session.ConnectionOUT;
  auto endSession = [&] {
    tls->close();
    out->close();
    cache.Delete(id);
  };
  LOG_INFO("opening RDGIN for server {}", remote);
  std::string accepted = acceptAnswer(false);
  if (auto w = co_await net::writeAll(*tls, asio::buffer(accepted)); w.ec) {
    LOG_WARN("{}", w.ec.message());
    endSession();
    co_return Handled::TakenOver;
  }
  // The body: this request's own chunked body, or the one behind the head
  // the client sends again (see gateway.h).
  auto body = rdg::BodyDecoder::chunked();
  if (!parser.chunked()) {
    Parser resent;
    resent.header_limit(kMaxResentHead);
    resent.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    deadline.expiresAfter(settings.rdgRequestHeadTimeout);
    co_await http::async_read_header(stream, buf, resent, redirect_error(use_awaitable, ec));
    deadline.disarm();
    if (ec) {
      LOG_WARN("RDG IN data: {}", deadline.expired() ? std::string("no request head in time") : ec.message());
      endSession();
      co_return Handled::TakenOver;
    }
    if (!resent.chunked()) body = rdg::BodyDecoder::withLength(resent.content_length().value_or(0));
  }
  LOG_INFO("reading packet from server {}", remote);
  co_await legacyPacketLoop(*gw, *tls, buf, std::move(body), out, tls);
  endSession();
  co_return Handled::TakenOver;
}

// ---- requests ---------------------------------------------------------------------------

asio::awaitable<Handled> startWebsocket(GatewayPtr gw, const net::StreamPtr& tls, beast::flat_buffer& buf,
                                        Parser& parser) {
  auto& req = parser.get();
  LOG_INFO("request is {}", requestText(req));
  if (!originAllowed(req)) {
    LOG_WARN("websocket: request origin not allowed by Upgrader.CheckOrigin");
    auto text = errorAnswer(403, "Forbidden", true);
    co_await net::writeAll(*tls, asio::buffer(text));
    co_return Handled::Close;
  }
  req.method(http::verb::get);
  auto ex = co_await asio::this_coro::executor;
  // Bytes the client sent behind its request are the WebSocket's first.
  std::string leftover(static_cast<const char*>(buf.data().data()), buf.size());
  net::StreamPtr s = leftover.empty() ? tls : std::make_shared<net::BufferedStream>(tls, std::move(leftover));
  auto ws = std::make_shared<WsStream>(net::AsioStream(ex, s));
  ws->auto_fragment(false);
  ws->read_message_max(0);
  error_code ec;
  co_await ws->async_accept(req, redirect_error(use_awaitable, ec));
  if (ec) {
    LOG_WARN("websocket upgrade failed: {}", ec.message());
    tls->close();
    co_return Handled::TakenOver;
  }
  co_await handleWebsocketProtocol(gw, ws);
  tls->close();
  co_return Handled::TakenOver;
}

// `handleGatewayProtocol`.
asio::awaitable<Handled> handleGatewayProtocol(GatewayPtr gw, const net::StreamPtr& tls, net::AsioStream& stream,
                                               beast::flat_buffer& buf, Parser& parser, net::StreamDeadline& deadline) {
  auto& req = parser.get();
  LOG_INFO("handling gateway protocol {}", requestText(req));
  const Configuration& c = gw->ctx->config;
  if (auto st = co_await CheckCert(*gw->ctx, c.KeyFile, c.CertFile, c.CACertFile); !st) {
    LOG_WARN("user is not logged in: {}", st.error());
    auto text = errorAnswer(401, "user is not logged in", false);
    co_await net::writeAll(*tls, asio::buffer(text));
    co_return Handled::Answered;
  }
  std::vector<std::string> auth;
  for (const auto& f : req)
    if (beast::iequals(f.name_string(), "Authorization")) auth.emplace_back(f.value());
  if (rdg::inspectAuthorization(auth) == rdg::NtlmAction::SendChallenge) {
    auto msg = rdg::NewChallengeMessage();
    std::string text;
    if (!msg) {
      LOG_INFO("failed to generate challenge message in authorization header, err:{}", msg.error());
      text = fmt::format("HTTP/1.1 200 OK\r\nDate: {}\r\nContent-Length: 0\r\n\r\n", httpDate(false));
    } else {
      text = challengeAnswer(*msg);
    }
    co_await net::writeAll(*tls, asio::buffer(text));
    if (msg) LOG_INFO("sent NTLM HTTP status unauthorized with challenge message");
    co_return Handled::Answered;
  }
  const auto method = req.method_string();
  if (method == "RDG_IN_DATA") co_return co_await handleLegacyProtocol(gw, tls, stream, buf, parser, deadline);
  if (method == "RDG_OUT_DATA") {
    std::string connection(req[http::field::connection]), upgrade(req[http::field::upgrade]);
    if (beast::iequals(connection, "UPGRADE") || beast::iequals(upgrade, "WEBSOCKET"))
      co_return co_await startWebsocket(gw, tls, buf, parser);
    co_return co_await handleLegacyProtocol(gw, tls, stream, buf, parser, deadline);
  }
  auto text = errorAnswer(400, "bad method", false);
  co_await net::writeAll(*tls, asio::buffer(text));
  co_return Handled::Answered;
}

bool quietEnd(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted;
}

// A connection's time in the TLS handshake and request heads, counted
// for the accept loop (which counted it in at accept).
class HeadPhase {
 public:
  explicit HeadPhase(std::shared_ptr<GatewayState> st, std::size_t max) : st_(std::move(st)), max_(max) {}
  ~HeadPhase() { leave(); }
  HeadPhase(const HeadPhase&) = delete;
  HeadPhase& operator=(const HeadPhase&) = delete;
  void enter() {
    if (!std::exchange(in_, true)) st_->inHeadPhase.fetch_add(1);
  }
  void leave() {
    if (!std::exchange(in_, false)) return;
    if (st_->inHeadPhase.fetch_sub(1) >= max_) asio::post(st_->acceptEx, [st = st_] { st->headSlotFree.notify(); });
  }

 private:
  std::shared_ptr<GatewayState> st_;
  std::size_t max_;
  bool in_ = true;
};

// One client connection: TLS, then HTTP/1.1 requests until one is taken
// over or the connection ends. The handshake and every request head have
// a time limit; what follows a head has none (the login check may prompt
// the user, and the taken-over connections live as long as the session).
asio::awaitable<void> serveClient(GatewayPtr gw, std::shared_ptr<net::TcpStream> tcp) {
  auto ex = co_await asio::this_coro::executor;
  const Settings& settings = gw->ctx->settings;
  HeadPhase phase(gw->state, settings.rdgMaxHeadPhase);
  const std::string remote = tcp->remoteAddress();
  auto tls = std::make_shared<net::TlsStream>(ex, tcp, gw->tls, net::TlsStream::Role::Server, "");
  auto deadline = net::StreamDeadline::start(ex, tls);
  struct StopDeadline {
    std::shared_ptr<net::StreamDeadline> d;
    ~StopDeadline() { d->stop(); }
  } stopDeadline{deadline};
  deadline->expiresAfter(settings.rdgHandshakeTimeout);
  if (auto ec = co_await tls->handshake()) {
    libraryLog(fmt::format("http: TLS handshake error from {}: {}\n", remote,
                           deadline->expired() ? std::string("no handshake in time") : ec.message()));
    tls->close();
    co_return;
  }
  net::AsioStream stream(ex, tls);
  beast::flat_buffer buf;
  for (;;) {
    Parser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    phase.enter();
    deadline->expiresAfter(settings.rdgRequestHeadTimeout);
    co_await http::async_read_header(stream, buf, parser, redirect_error(use_awaitable, ec));
    deadline->disarm();
    phase.leave();
    if (ec) {
      if (deadline->expired()) {
        libraryLog(fmt::format("http: no request from {} in time\n", remote));
      } else if (!quietEnd(ec)) {
        libraryLog(fmt::format("http: reading a request from {}: {}\n", remote, ec.message()));
        static constexpr std::string_view kBad =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "400 Bad Request";
        co_await net::writeAll(*tls, asio::buffer(kBad.data(), kBad.size()));
      }
      break;
    }
    auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    Handled h;
    if (!path.starts_with(kGatewayPath)) {
      auto text = errorAnswer(404, "404 page not found", false);
      co_await net::writeAll(*tls, asio::buffer(text));
      h = Handled::Answered;
    } else {
      h = co_await handleGatewayProtocol(gw, tls, stream, buf, parser, *deadline);
    }
    if (h == Handled::TakenOver) co_return;
    // An answered request's body is not read: the connection ends unless
    // it has none.
    if (h == Handled::Close || !req.keep_alive() || !parser.is_done()) break;
  }
  if (!deadline->expired()) co_await tls->closeWrite();
  tls->close();
}

// The TCP endpoints of an accepted socket as the platform names them.
platform::TcpEndpoint endpointOf(const asio::ip::tcp::endpoint& ep) {
  return platform::TcpEndpoint{ep.address().to_string(), ep.port()};
}

// Only the user running the gateway may use it: the certificate it
// presents to the access tier is that user's. A peer whose owner cannot be
// told is refused too.
bool peerIsOurUser(const Gateway& gw, const asio::ip::tcp::socket& sock) {
  error_code ec1, ec2;
  auto local = sock.local_endpoint(ec1);
  auto remote = sock.remote_endpoint(ec2);
  if (ec1 || ec2) return false;
  const std::string who = fmt::format("{}:{}", remote.address().to_string(), remote.port());
  if (!gw.ctx->socketOwners || gw.state->user.empty()) {
    logClientCaused(gw, true, fmt::format("refusing the connection from {}: its owner cannot be told", who));
    return false;
  }
  auto owner = gw.ctx->socketOwners->peerUser(endpointOf(local), endpointOf(remote));
  if (!owner) {
    logClientCaused(gw, true,
                    fmt::format("refusing the connection from {}: its owner cannot be told: {}", who, owner.error()));
    return false;
  }
  if (*owner != gw.state->user) {
    logClientCaused(gw, true,
                    fmt::format("refusing the connection from {}: it belongs to user {}, the gateway serves user {}",
                                who, *owner, gw.state->user));
    return false;
  }
  return true;
}

}  // namespace

std::string acceptAnswer(bool withSeed) {
  std::string out = "HTTP/1.1 200 OK\r\nDate: " + httpDate(true) + "\r\n";
  if (!withSeed) out += "Content-Length: 0\r\n";
  out += "\r\n";
  if (withSeed) {
    unsigned char seed[kSeedSize];
    if (RAND_bytes(seed, sizeof seed) != 1)
      for (auto& b : seed) b = static_cast<unsigned char>(std::rand());
    out.append(reinterpret_cast<const char*>(seed), sizeof seed);
  }
  return out;
}

asio::awaitable<base::Status> serveRdpGateway(ToolContextPtr ctx, asio::ip::tcp::acceptor acceptor,
                                              crypto::TlsContextPtr tls, GatewayOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<GatewayState>(ex);
  if (ctx->socketOwners) {
    if (auto user = ctx->socketOwners->currentUser())
      state->user = *user;
    else
      LOG_ERROR("cannot tell which user runs the gateway, every connection will be refused: {}", user.error());
  }
  auto gw = std::make_shared<const Gateway>(Gateway{ctx, std::move(opts), std::move(tls), state});
  const Settings& settings = ctx->settings;
  net::AcceptBackoff backoff(settings.acceptRetryMin, settings.acceptRetryMax);
  net::AcceptLoopOptions o;
  // Connections still in their handshake or head hold their places:
  // accepting waits (the kernel's queue holds the rest).
  o.beforeAccept = [&]() -> asio::awaitable<void> {
    while (state->inHeadPhase.load() >= settings.rdgMaxHeadPhase && acceptor.is_open()) {
      if (std::uint64_t more = 0; backoff.shouldLog(std::chrono::steady_clock::now(), more))
        LOG_WARN(
            "{} connections are still in their TLS handshake or request head; accepting waits ({} more since "
            "the last report)",
            state->inHeadPhase.load(), more);
      co_await state->headSlotFree.wait(nullptr, std::chrono::seconds(1));
    }
  };
  o.onError = [&](const error_code& ec) -> std::optional<std::chrono::milliseconds> {
    if (!temporaryAcceptError(ec)) {
      LOG_ERROR("failed to accept a connection from a client application: {}", ec.message());
      return std::nullopt;
    }
    // Out of descriptors the listener stays readable: pause, doubling,
    // and log at a bounded rate.
    auto delay = backoff.next();
    if (std::uint64_t more = 0; backoff.shouldLog(std::chrono::steady_clock::now(), more)) {
      LOG_ERROR("failed to accept a connection from a client application: {}", ec.message());
      libraryLog(fmt::format("http: Accept error: {}; retrying in {} ({} more since the last report)\n", ec.message(),
                             durationText(delay), more));
    }
    return delay;
  };
  error_code ec = co_await net::acceptLoop(
      acceptor, backoff,
      [&](asio::ip::tcp::socket sock) {
        error_code ignored;
        LOG_INFO("accepted a connection from a client application");
        if (!peerIsOurUser(*gw, sock)) {
          sock.close(ignored);
          return;
        }
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        state->inHeadPhase.fetch_add(1);
        auto strand = sock.get_executor();
        net::spawnGuarded(strand, serveClient(gw, std::make_shared<net::TcpStream>(std::move(sock))));
      },
      std::move(o));
  error_code ignored;
  acceptor.close(ignored);
  co_return base::fail(fmt::format("accept tcp: {}", ec.message()));
}

asio::awaitable<base::Status> doRdpGateway(ToolContextPtr ctx, std::uint16_t listenPort, std::string proxyHost,
                                           std::string proxyPort) {
  const Configuration& c = ctx->config;
  auto tls = NewTLSConfigDynamic(c.KeyFile, c.CertFile, c.CACertFile);
  if (!tls) co_return std::unexpected(tls.error());
  auto ex = co_await asio::this_coro::executor;
  auto acc = listenLoopback(ex, listenPort);
  if (!acc) {
    ctx->console.Printf("Failed to open listener: {}\n", acc.error());
    co_return std::unexpected(acc.error());
  }
  writeStdout("Ready. Listening for connections.\n");
  co_return co_await serveRdpGateway(ctx, std::move(*acc), *tls,
                                     GatewayOptions{std::move(proxyHost), std::move(proxyPort)});
}

namespace rdg {

asio::awaitable<base::Status> ForwardDataPacket(net::Stream& conn, std::string_view body) {
  auto d = ReadDataPacket(body);
  if (!d.error.empty()) {
    LOG_WARN("{}", d.error);
    co_return base::fail(d.error);
  }
  auto w = co_await net::writeAll(conn, asio::buffer(d.data.data(), d.data.size()));
  if (w.ec) {
    LOG_WARN("{}", w.ec.message());
    co_return base::fail(w.ec.message());
  }
  co_return base::Status{};
}

}  // namespace rdg

}  // namespace proxytool
