/*
 * Socket work runs on one strand of the caller's io_context, while the test calls in from another
 * thread. acceptLoop() starts a serve() coroutine per accepted socket, which does the TLS
 * handshake, records the upgrade request, accepts it and then records messages until a read fails.
 * The acceptor, the connection lists and the pause flag belong to the strand; the recorded results
 * and the coroutine count are guarded by mu_, and cv_ wakes the wait calls. The io_context must
 * already be running on another thread when the server is built, because the constructor blocks
 * until the strand has run listen().
 */
#pragma once
// A WebSocket-over-TLS server on 127.0.0.1 port 0 for the web tunnel's
// tests: Beast's server side on the code base's TLS stream, demanding a
// client certificate from the test CA. It records each upgrade request and
// each message, can send messages, drop its connections and stop listening.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "crypto/tls_context.h"
#include "net/asio_stream.h"
#include "net/tls.h"
#include "support/proxytool_tls.h"

namespace testsupport {

class WsTlsServer {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  struct Upgrade {
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;  // in order
  };

  // `cert`: the server's certificate; `clientCa`: the CA client certificates must chain to.
  WsTlsServer(net::asio::io_context& ioc, const Pem& cert, const Pem& clientCa)
      : ioc_(ioc), strand_(net::asio::make_strand(ioc)), acceptor_(strand_) {
    auto pair = crypto::parseKeyPair(cert.cert, cert.key);
    auto ctx = crypto::makeServerContext(*pair);
    ctx_ = *ctx;
    auto ca = crypto::parseFirstPemCertificate(clientCa.cert, "no ca");
    // The store takes its own reference to the certificate, so ca may go out of scope here.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca->get());
    // Without the second flag a client that presents no certificate at all would be accepted.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listen(0);
  }
  // Returns once none of its coroutines is left.
  ~WsTlsServer() {
    // Closing the acceptor and the streams makes the pending accept and reads fail, which is how
    // acceptLoop() and serve() come to return; their Active guards then bring active_ down to 0.
    stop();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [&] { return active_ == 0; });
  }

  uint16_t port() const { return port_; }

  // Listens again (on the same port when it can) after stop().
  void listen(uint16_t port) {
    run([&] {
      acceptor_ = net::asio::ip::tcp::acceptor(strand_);
      net::asio::ip::tcp::endpoint ep(net::asio::ip::make_address("127.0.0.1"), port);
      acceptor_.open(ep.protocol());
      // Allows binding the former port again while connections from before stop() still linger in
      // TIME_WAIT.
      acceptor_.set_option(net::asio::socket_base::reuse_address(true));
      acceptor_.bind(ep);
      acceptor_.listen();
      port_ = acceptor_.local_endpoint().port();
      net::asio::co_spawn(strand_, acceptLoop(), net::asio::detached);
    });
  }
  // Stops listening and drops every connection.
  void stop() {
    run([&] {
      net::error_code ec;
      acceptor_.close(ec);
      dropLocked();
    });
  }
  // Drops every connection (TCP closed, no close frame).
  void dropConnections() {
    run([&] { dropLocked(); });
  }
  // Stops reading its connections (the peer's writes back up).
  void pauseReading(bool paused) {
    run([&] { paused_ = paused; });
    if (!paused) resume_.notify_all();
  }

  // Sends `data` to the newest connection.
  bool send(std::string data, bool binary = true) {
    std::promise<bool> done;
    // The lambda is passed uncalled, so co_spawn keeps it, and with it data, alive for as long as
    // the coroutine runs.
    net::asio::co_spawn(
        strand_,
        [this, data = std::move(data), binary]() -> net::asio::awaitable<bool> {
          if (conns_.empty()) co_return false;
          auto ws = conns_.back();
          ws->binary(binary);
          net::error_code ec;
          co_await ws->async_write(net::asio::buffer(data), net::asio::redirect_error(net::asio::use_awaitable, ec));
          co_return !ec;
        },
        [&](std::exception_ptr, bool ok) { done.set_value(ok); });
    return done.get_future().get();
  }

  // Waits (bounded) until `n` messages have arrived in all.
  bool waitMessages(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return messages_.size() >= n; });
  }
  // The count runs from construction and is not reset by a drop or a new listen(): after one
  // reconnect, the second upgrade is awaited with waitUpgrades(2).
  bool waitUpgrades(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return upgrades_.size() >= n; });
  }
  bool waitCloses(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closes_.size() >= n; });
  }
  std::vector<Message> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::vector<Upgrade> upgrades() {
    std::lock_guard lk(mu_);
    return upgrades_;
  }
  // Close frames received: code and reason.
  std::vector<std::pair<int, std::string>> closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  int handshakeFailures() {
    std::lock_guard lk(mu_);
    return handshakeFailures_;
  }

 private:
  using Ws = boost::beast::websocket::stream<net::AsioStream>;

  template <typename F>
  void run(F fn) {
    // Waits for fn to finish on the strand, so its effects are visible to the caller on return and
    // the references it captures stay valid meanwhile. Calling this from the strand would block
    // forever, since the posted handler could not start.
    std::promise<void> done;
    net::asio::post(strand_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().get();
  }

  void dropLocked() {
    for (auto& s : streams_) s->close();
    streams_.clear();
    conns_.clear();
  }

  // Counts a coroutine of the server while it runs.
  struct Active {
    WsTlsServer* s;
    explicit Active(WsTlsServer* srv) : s(srv) {
      std::lock_guard lk(s->mu_);
      ++s->active_;
    }
    ~Active() {
      std::lock_guard lk(s->mu_);
      --s->active_;
      // Notified with mu_ held, so the destructor cannot see 0 and go on to destroy cv_ before
      // this call is done.
      s->cv_.notify_all();
    }
  };

  net::asio::awaitable<void> acceptLoop() {
    Active active(this);
    for (;;) {
      net::error_code ec;
      auto sock = co_await acceptor_.async_accept(net::asio::redirect_error(net::asio::use_awaitable, ec));
      if (ec) co_return;
      net::asio::co_spawn(strand_, serve(std::move(sock)), net::asio::detached);
    }
  }

  net::asio::awaitable<void> serve(net::asio::ip::tcp::socket sock) {
    Active active(this);
    namespace http = boost::beast::http;
    auto tcp = std::make_shared<net::TcpStream>(std::move(sock));
    auto tls = std::make_shared<net::TlsStream>(strand_, tcp, ctx_, net::TlsStream::Role::Server, "");
    const net::error_code hs = co_await tls->handshake();
    if (hs) {
      std::lock_guard lk(mu_);
      ++handshakeFailures_;
      cv_.notify_all();
      co_return;
    }
    auto ws = std::make_shared<Ws>(strand_, tls);
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    net::error_code ec;
    co_await http::async_read(ws->next_layer(), buf, req, net::asio::redirect_error(net::asio::use_awaitable, ec));
    if (ec) co_return;
    Upgrade up;
    up.target = std::string(req.target());
    for (const auto& f : req) up.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    co_await ws->async_accept(req, net::asio::redirect_error(net::asio::use_awaitable, ec));
    if (ec) co_return;
    {
      std::lock_guard lk(mu_);
      upgrades_.push_back(up);
      cv_.notify_all();
    }
    // Nothing suspends between recording the upgrade and this line, so a send() made after
    // waitUpgrades() returns runs later on the strand and finds the connection.
    conns_.push_back(ws);
    streams_.push_back(tls);
    for (;;) {
      // Checked between reads: a read already pending when the pause begins still completes and
      // its message is recorded; after that the flag is polled every 5 ms.
      while (paused_) {
        net::asio::steady_timer t(strand_, std::chrono::milliseconds(5));
        co_await t.async_wait(net::asio::redirect_error(net::asio::use_awaitable, ec));
      }
      boost::beast::flat_buffer in;
      co_await ws->async_read(in, net::asio::redirect_error(net::asio::use_awaitable, ec));
      if (ec) {
        // The peer's close frame, whether or not the close handshake completed.
        if (ws->reason().code != boost::beast::websocket::close_code::none) {
          std::lock_guard lk(mu_);
          closes_.emplace_back(ws->reason().code, std::string(ws->reason().reason.c_str()));
          cv_.notify_all();
        }
        co_return;
      }
      // Taken after the read has finished: mu_ is a thread mutex and must not be held across a
      // co_await.
      std::lock_guard lk(mu_);
      messages_.push_back({ws->got_binary(), boost::beast::buffers_to_string(in.data())});
      cv_.notify_all();
    }
  }

  net::asio::io_context& ioc_;
  net::asio::any_io_executor strand_;
  net::asio::ip::tcp::acceptor acceptor_;
  crypto::TlsContextPtr ctx_;
  uint16_t port_ = 0;
  bool paused_ = false;
  std::condition_variable resume_;
  // Touched on the strand alone. A connection that its peer ends stays listed until the next drop,
  // so send() goes on choosing it while it is the newest.
  std::vector<std::shared_ptr<Ws>> conns_;
  std::vector<net::StreamPtr> streams_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> messages_;
  std::vector<Upgrade> upgrades_;
  std::vector<std::pair<int, std::string>> closes_;
  int handshakeFailures_ = 0;
  int active_ = 0;
};

}  // namespace testsupport
