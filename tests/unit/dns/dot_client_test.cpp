// DNS over TLS with several queries in flight on one connection, against a
// scripted server that answers in the order the test says.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dns/client.h"
#include "dns/errors.h"
#include "support/dot_script_server.h"
#include "support/runtime.h"

namespace {

using namespace dns;
using namespace std::chrono_literals;
using testsupport::DotScriptServer;
using DotClient = testsupport::RuntimeTest;

Client dotClient(const net::RuntimePtr& rt, const DotScriptServer& server, size_t maxInFlight, size_t maxConns,
                 std::chrono::milliseconds readTimeout = 5s) {
  ClientSettings s;
  s.net = "tcp-tls";
  s.tlsServerName = "dot.test";
  s.tlsCaFile = server.caFile();
  s.dialTimeout = s.writeTimeout = 5s;
  s.readTimeout = readTimeout;
  s.tlsMaxInFlight = maxInFlight;
  s.tlsMaxConnections = maxConns;
  return Client(s, rt);
}

Message query(const std::string& name, uint16_t id) {
  Message q;
  q.hdr.id = id;
  q.SetQuestion(name, TypeA);
  return q;
}

// "n<k>.example." is answered with 10.0.0.k.
std::array<uint8_t, 4> addrOf(const std::string& name) {
  return {10, 0, 0, static_cast<uint8_t>(std::stoi(name.substr(1)))};
}
Message numbered(int k, uint16_t id) { return query("n" + std::to_string(k) + ".example.", id); }

// The exchanges at once, one thread each; replies in the order asked.
std::vector<ExchangeReply> exchangeAll(const Client& c, const std::vector<Message>& qs, const std::string& addr) {
  std::vector<ExchangeReply> out(qs.size());
  std::vector<std::thread> ts;
  for (size_t i = 0; i < qs.size(); ++i) ts.emplace_back([&, i] { out[i] = c.Exchange(qs[i], addr); });
  for (auto& t : ts) t.join();
  return out;
}

// The reply answers `q`: its id, its name, its address.
void expectAnswers(const ExchangeReply& r, const Message& q) {
  const std::string& name = q.question[0].name;
  ASSERT_FALSE(r.err) << name << ": " << r.err->text();
  ASSERT_TRUE(r.msg) << name;
  EXPECT_EQ(r.msg->hdr.id, q.hdr.id) << name;
  ASSERT_EQ(r.msg->answer.size(), 1u) << name;
  EXPECT_EQ(r.msg->answer[0].hdr.name, name);
  EXPECT_EQ(r.msg->answer[0].as<A>()->addr, addrOf(name)) << name;
}

// Keeps a connection open until the client ends it.
void drain(DotScriptServer::Conn& c) {
  while (c.read()) {
  }
}

TEST_F(DotClient, AnswersInReverseOrderOnOneConnectionReachTheirQueries) {
  // Ids as callers pick them: two chose the same one.
  const std::vector<Message> qs = {numbered(1, 7), numbered(2, 7), numbered(3, 9), numbered(4, 65535),
                                   numbered(5, 0)};
  std::mutex mu;
  std::vector<uint16_t> wireIds;
  DotScriptServer server([&](DotScriptServer::Conn& c) {
    // Every query is in before the first answer goes out.
    std::vector<Message> got;
    while (got.size() < qs.size())
      if (auto q = c.read()) got.push_back(*q);
      else return;
    {
      std::lock_guard lk(mu);
      for (const auto& q : got) wireIds.push_back(q.hdr.id);
    }
    for (auto it = got.rbegin(); it != got.rend(); ++it)
      c.send(DotScriptServer::answer(*it, addrOf(it->question[0].name)));
    drain(c);
  });
  Client c = dotClient(rt, server, 8, 1);
  auto replies = exchangeAll(c, qs, server.addr());
  for (size_t i = 0; i < qs.size(); ++i) expectAnswers(replies[i], qs[i]);
  std::lock_guard lk(mu);
  EXPECT_EQ(std::set<uint16_t>(wireIds.begin(), wireIds.end()).size(), qs.size()) << "ids on one connection differ";
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(DotClient, OneQueryTimesOutWhileTheOthersOnItsConnectionAreAnswered) {
  const Message slow = query("slow.example.", 2);
  const std::vector<Message> qs = {numbered(1, 1), slow, numbered(3, 3)};
  DotScriptServer server([&](DotScriptServer::Conn& c) {
    std::optional<Message> slowOnWire;
    for (size_t i = 0; i < qs.size(); ++i) {
      auto q = c.read();
      if (!q) return;
      if (q->question[0].name == "slow.example.") slowOnWire = *q;
      else c.send(DotScriptServer::answer(*q, addrOf(q->question[0].name)));
    }
    // The next query comes once the slow one has timed out; its answer is
    // preceded by the slow one's, too late.
    auto next = c.read();
    if (!next || !slowOnWire) return;
    c.send(DotScriptServer::answer(*slowOnWire, {9, 9, 9, 9}));
    c.send(DotScriptServer::answer(*next, addrOf(next->question[0].name)));
    drain(c);
  });
  Client c = dotClient(rt, server, 8, 1, 1s);
  auto replies = exchangeAll(c, qs, server.addr());
  expectAnswers(replies[0], qs[0]);
  expectAnswers(replies[2], qs[2]);
  ASSERT_TRUE(replies[1].err);
  EXPECT_TRUE(IsTimeout(*replies[1].err)) << replies[1].err->text();
  EXPECT_EQ(replies[1].err->text(), "read tcp-tls " + server.addr() + ": i/o timeout");

  // The same id again, on the same connection: the late answer is not its.
  const Message next = numbered(4, slow.hdr.id);
  expectAnswers(c.Exchange(next, server.addr()), next);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(DotClient, AReusedConnectionDroppedWithQueriesInFlightMovesExactlyThemToAFreshOne) {
  std::mutex mu;
  std::map<int, std::vector<std::string>> namesByConn;
  DotScriptServer server([&](DotScriptServer::Conn& c) {
    auto record = [&](const Message& q) {
      std::lock_guard lk(mu);
      namesByConn[c.index()].push_back(q.question[0].name);
    };
    if (c.index() == 0) {
      // Answers the first query, then takes three more and goes away.
      auto first = c.read();
      if (!first) return;
      c.send(DotScriptServer::answer(*first, addrOf(first->question[0].name)));
      for (int i = 0; i < 3; ++i)
        if (auto q = c.read()) record(*q);
      c.drop();
      return;
    }
    while (auto q = c.read()) {
      record(*q);
      c.send(DotScriptServer::answer(*q, addrOf(q->question[0].name)));
    }
  });
  Client c = dotClient(rt, server, 3, 2);
  const Message warm = numbered(100, 100);
  expectAnswers(c.Exchange(warm, server.addr()), warm);

  const std::vector<Message> qs = {numbered(1, 1), numbered(2, 2), numbered(3, 3), numbered(4, 4)};
  auto replies = exchangeAll(c, qs, server.addr());
  for (size_t i = 0; i < qs.size(); ++i) expectAnswers(replies[i], qs[i]);

  std::lock_guard lk(mu);
  const auto& dropped = namesByConn[0];
  ASSERT_EQ(dropped.size(), 3u);
  std::map<std::string, int> elsewhere;
  for (const auto& [conn, names] : namesByConn)
    if (conn != 0)
      for (const auto& n : names) ++elsewhere[n];
  // Each query on the dropped connection was asked again once; the one
  // that was not on it, once.
  for (const auto& q : qs) {
    const std::string& n = q.question[0].name;
    EXPECT_EQ(elsewhere[n], 1) << n;
  }
  EXPECT_LE(server.accepted(), 3);
}

TEST_F(DotClient, AFreshConnectionDroppedWithQueriesInFlightFailsThem) {
  DotScriptServer server([](DotScriptServer::Conn& c) {
    // The first connection takes both queries; a later one (a retry of a
    // query that came after the handshake) takes one.
    for (int i = 0; i < (c.index() == 0 ? 2 : 1); ++i)
      if (!c.read()) return;
    c.drop();
  });
  Client c = dotClient(rt, server, 2, 1);
  auto replies = exchangeAll(c, {numbered(1, 1), numbered(2, 2)}, server.addr());
  for (const auto& r : replies) {
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.msg);
    EXPECT_EQ(r.err->text().rfind("read tcp-tls " + server.addr() + ": ", 0), 0u) << r.err->text();
    EXPECT_FALSE(IsTimeout(*r.err)) << r.err->text();
  }
  EXPECT_LE(server.accepted(), 2);
}

TEST_F(DotClient, QueriesBeyondTheLimitsWaitForRoom) {
  struct Case {
    size_t maxInFlight, maxConns;
  };
  for (Case k : {Case{1, 1}, Case{2, 2}}) {
    SCOPED_TRACE(testing::Message() << k.maxInFlight << " in flight, " << k.maxConns << " connections");
    std::mutex mu;
    size_t mostOutstanding = 0;
    DotScriptServer server([&](DotScriptServer::Conn& c) {
      for (;;) {
        // Takes what the client sends before anything is answered (it must
        // stop at its limit), then answers it all.
        std::vector<Message> got;
        auto q = c.read();
        if (!q) return;
        got.push_back(*q);
        while (got.size() <= k.maxInFlight && c.readable(150ms))
          if (auto more = c.read()) got.push_back(*more);
          else break;
        {
          std::lock_guard lk(mu);
          mostOutstanding = std::max(mostOutstanding, got.size());
        }
        for (auto it = got.rbegin(); it != got.rend(); ++it)
          c.send(DotScriptServer::answer(*it, addrOf(it->question[0].name)));
      }
    });
    Client c = dotClient(rt, server, k.maxInFlight, k.maxConns);
    std::vector<Message> qs;
    for (int i = 1; i <= 6; ++i) qs.push_back(numbered(i, static_cast<uint16_t>(i)));
    auto replies = exchangeAll(c, qs, server.addr());
    for (size_t i = 0; i < qs.size(); ++i) expectAnswers(replies[i], qs[i]);
    std::lock_guard lk(mu);
    EXPECT_LE(mostOutstanding, k.maxInFlight);
    EXPECT_LE(server.accepted(), static_cast<int>(k.maxConns));
  }
}

TEST_F(DotClient, CancelEndsOneQueryAndLeavesItsConnectionToTheOthers) {
  std::promise<void> heldArrived;
  DotScriptServer server([&](DotScriptServer::Conn& c) {
    if (!c.read()) return;  // never answered
    heldArrived.set_value();
    while (auto q = c.read()) c.send(DotScriptServer::answer(*q, addrOf(q->question[0].name)));
  });
  Client c = dotClient(rt, server, 8, 1);
  base::CancelSource cancel;
  auto token = cancel.token();
  auto held = std::async(std::launch::async, [&] { return c.Exchange(numbered(1, 1), server.addr(), &token); });
  ASSERT_EQ(heldArrived.get_future().wait_for(10s), std::future_status::ready);
  cancel.cancel();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  auto r = held.get();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text(), "read tcp-tls " + server.addr() + ": operation was canceled");

  const Message next = numbered(2, 1);
  expectAnswers(c.Exchange(next, server.addr()), next);
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(DotClient, ClosingTheClientClosesItsConnections) {
  DotScriptServer server([](DotScriptServer::Conn& c) {
    while (auto q = c.read()) c.send(DotScriptServer::answer(*q, addrOf(q->question[0].name)));
  });
  {
    Client c = dotClient(rt, server, 8, 2);
    const Message q = numbered(1, 1);
    expectAnswers(c.Exchange(q, server.addr()), q);
  }
  // The script ends when its connection does; a connection left open
  // would keep it reading until its 10 s limit.
  EXPECT_TRUE(server.waitScriptsDone(5s));
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
