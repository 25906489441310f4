// Which DNS servers answer which name, the IPv6 policy, and what the tunnel
// manager learns from answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "dns/message.h"
#include "dns/proxy.h"
#include "service/hostdns/dns_callbacks.h"
#include "service/hostdns/dns_manager.h"
#include "service/hostdns/learning_post_dns_handler.h"
#include "service/tunnel/manager.h"
#include "support/log_capture.h"
#include "support/runtime.h"
#include "support/tempdir.h"

namespace {

using namespace service;
using Servers = std::vector<std::string>;

// PublicDomains is set only if at least one of its lists has an entry, so a tier made without them
// shows the handlers an absent record. Domains is present even when it is empty.
AccessTier tier(const std::string& tunnelIP, std::vector<std::string> domains, std::vector<std::string> include,
                std::vector<std::string> exclude) {
  AccessTier t;
  t.TunnelIPAddress = tunnelIP;
  t.Domains = std::move(domains);
  if (!include.empty() || !exclude.empty()) t.PublicDomains = IncludeExclude{std::move(include), std::move(exclude)};
  return t;
}

// What the handlers read, set by the test; the names they hand back are
// recorded.
class FakeDnsCallbacks : public DnsProxyCallbacks {
 public:
  using Seen = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The view is copied under the lock and returned by value, so a handler works on one consistent
  // snapshot even if set replaces it meanwhile.
  DnsView dnsView() const override {
    std::lock_guard lk(mu_);
    return view_;
  }
  // Calls are appended, not merged, which lets a test count how often a name was handed over.
  void ProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override {
    std::lock_guard lk(mu_);
    seen_.emplace_back(name, ips);
  }
  // These answers are fixed. ipv6Handler is expected to allow IPv6 under filtering although this
  // returns false, so for that decision the base configuration in the view is what counts.
  bool IsDnsFilterEnabled() override { return false; }
  bool IsDnsServerConfigured() override { return false; }
  bool IsFQDNServedByCvlFeatures(const std::string&) override { return false; }

  void set(DnsView v) {
    std::lock_guard lk(mu_);
    view_ = std::move(v);
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  Seen names() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  // Guards view_ and seen_. It is mutable because the const readers dnsView and names lock it as
  // well.
  mutable std::mutex mu_;
  DnsView view_;
  Seen seen_;
};

// Sets up what the handlers read, then asks them through connector and bypass. Tunnel and base
// configuration travel in the published view, whereas the primary servers live in hostDns, which
// each view points to. A call to primary therefore takes effect without publishing again.
class DnsCallbacksTest : public ::testing::Test {
 protected:
  // Both members are declared at the end of the class but are initialised before this body runs.
  // The starting view has a base configuration and no tunnel.
  DnsCallbacksTest() { pr->set(DnsView{nullptr, std::make_shared<const BaseConfig>(), hostDns}); }
  // Two tiers: the second's private domain is the first's include domain,
  // which shows the order of the lookups.
  void configure(bool tunnelDns = false, bool filtering = false) {
    EndUserServiceTunnelConfig c;
    // The overlaps are deliberate. corp.test is private to tier 1 and excluded by tier 2, and
    // bank.saas.test is excluded by tier 1 while lying under tier 2's private saas.test. Changing
    // one list shifts the expected answers of several tests.
    c.AccessTiers = std::vector<AccessTier>{
        tier("10.200.0.1", {"corp.test"}, {"saas.test"}, {"bank.saas.test"}),
        tier("10.200.0.2", {"saas.test", "lab.test"}, {"media.test"}, {"corp.test"})};
    if (tunnelDns) c.EndUserConfig.NameResolution = NameResolutionInfo{Servers{"10.53.0.1", "10.53.0.2"}, {}};
    // Filtering needs all three values here: the flag, a device identifier and at least one
    // server. The default record has none of them.
    publish(c, filtering ? BaseConfig{true, "dev-1", Servers{"198.51.100.53"}} : BaseConfig{});
  }
  void publish(const EndUserServiceTunnelConfig& c, const BaseConfig& b = {}) {
    // Every publish wraps fresh copies, so a handler still holding the earlier view keeps its own
    // unchanged configuration.
    pr->set(DnsView{std::make_shared<const EndUserServiceTunnelConfig>(c), std::make_shared<const BaseConfig>(b),
                    hostDns});
  }
  void primary(Servers servers, Servers search = {"home.lan"}) {
    DnsConfig d;
    d.Nameservers = std::move(servers);
    d.SearchDomains = std::move(search);
    d.IfaceID = "4";
    // A configuration without usable servers is not adopted, as the DnsManager test below shows,
    // so passing an empty server list would leave the earlier servers in place instead of clearing
    // them.
    hostDns->adoptPrimaryDnsConfig(d);
  }
  // A new resolver is made for each question, so an answer depends only on what pr and hostDns
  // hold at that moment.
  Servers connector(const std::string& name) { return *accessTierNameResolver(pr).ConnectorAddresses("127.0.0.1", name); }
  Servers bypass(const std::string& name) {
    return *preDnsFilterNameServerHandler(pr).GetNameServersToSkipDnsFilter(name);
  }

  std::shared_ptr<dnsManager> hostDns = std::make_shared<dnsManager>();
  std::shared_ptr<FakeDnsCallbacks> pr = std::make_shared<FakeDnsCallbacks>();
};

// A name matches an entry if it equals it or ends with it at a label boundary, ignoring case.
// badexample.test ends with example.test, but the character before that is d, not a dot. An entry
// with a leading dot matches names below the domain and not the domain itself, and an empty entry
// does not act as a wildcard.
TEST(IsSubDomain, SuffixMatchOnLabels) {
  struct Case {
    std::vector<std::string> list;
    std::string name;
    bool want;
  } cases[] = {
      {{"example.test"}, "example.test", true},
      {{"example.test"}, "Host.Example.test", true},
      {{"Example.TEST"}, "a.b.example.test", true},
      {{"example.test"}, "badexample.test", false},
      {{".example.test"}, "a.example.test", true},
      {{".example.test"}, "example.test", false},
      {{"example.test."}, "www.example.test", false},  // trailing dots are not removed
      {{"other.test", "example.test"}, "x.example.test", true},
      {{}, "example.test", false},
      {{"example.test"}, "", false},
      {{""}, "example.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSubDomain(c.list, c.name), c.want) << c.name;
}

TEST_F(DnsCallbacksTest, ConnectorServiceOrderWithoutTunnelDnsServers) {
  configure();
  primary({"192.168.1.1", "192.168.1.2"});
  struct Case {
    std::string name;
    Servers want;
  } cases[] = {
      {"git.corp.test", {"10.200.0.1:53"}},
      // Private domains of every tier come first: saas.test is tier 2's
      // private domain although it is tier 1's include domain.
      {"app.saas.test", {"10.200.0.2:53"}},
      // Excludes come before includes, across tiers.
      {"www.bank.saas.test", {"10.200.0.2:53"}},
      {"cdn.media.test", {"10.200.0.2:53"}},
      {"www.public.test", {"192.168.1.1:53", "192.168.1.2:53"}},
  };
  for (const auto& c : cases) EXPECT_EQ(connector(c.name), c.want) << c.name;
}

// With a single tier no private domain claims login.saas.test, so its exclude takes effect even
// though saas.test is included. While no primary servers are known the answer is an empty list and
// a warning; the name is not sent to the tier instead.
TEST_F(DnsCallbacksTest, ExcludedDomainGoesToThePrimaryServers) {
  EndUserServiceTunnelConfig c;
  c.AccessTiers = std::vector<AccessTier>{tier("10.200.0.1", {"corp.test"}, {"saas.test"}, {"login.saas.test"})};
  publish(c);
  testsupport::LogCapture logs;
  EXPECT_EQ(connector("login.saas.test"), Servers{}) << "no primary servers known";
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(
      logs.contains("WARN primary domain nameservers not configured, received request for exclude domain:login.saas.test"));
  EXPECT_EQ(connector("x.unknown.test"), Servers{});

  // Adopting servers in hostDns is enough for the next question to see them; the tunnel
  // configuration is not published again.
  primary({"192.168.1.1"});
  EXPECT_EQ(connector("login.saas.test"), Servers{"192.168.1.1:53"});
  EXPECT_EQ(connector("www.saas.test"), Servers{"10.200.0.1:53"});
}

TEST_F(DnsCallbacksTest, TunnelDnsServersTakeEveryNameTheyDoNotExclude) {
  configure(/*tunnelDns=*/true);
  primary({"192.168.1.1"});
  Servers tunnel{"10.53.0.1:53", "10.53.0.2:53"};
  EXPECT_EQ(connector("git.lab.test"), tunnel) << "private domains too";
  EXPECT_EQ(connector("www.public.test"), tunnel);
  EXPECT_EQ(connector("www.bank.saas.test"), Servers{"192.168.1.1:53"});
  // Tier 2 excludes corp.test, tier 1's private domain: the exclude wins here.
  EXPECT_EQ(connector("git.corp.test"), Servers{"192.168.1.1:53"});
}

TEST_F(DnsCallbacksTest, FilterBypassTestsEachTierCompletely) {
  configure(false, /*filtering=*/true);
  struct Case {
    std::string name;
    Servers want;
  } cases[] = {
      {"git.corp.test", {"10.200.0.1:53"}},
      // Tier 1 includes saas.test before tier 2 is asked for its private one.
      {"app.saas.test", {"10.200.0.1:53"}},
      {"cdn.media.test", {"10.200.0.2:53"}},
      {"www.public.test", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bypass(c.name), c.want) << c.name;
}

TEST_F(DnsCallbacksTest, LocalNamesBypassTheFilter) {
  configure(false, true);
  // One handler serves the whole test and must follow each change of the primary configuration, so
  // it may not keep what it read at construction.
  preDnsFilterNameServerHandler h(pr);
  EXPECT_EQ(*h.GetLocalNameServers("nas.home.lan"), Servers{}) << "no primary configuration yet";
  primary({"192.168.1.1"}, {"home.lan"});
  // A local name is one under a search domain of the primary configuration, and it is answered by
  // the primary servers. nas.home.lan.example contains home.lan but does not end with it.
  EXPECT_EQ(*h.GetLocalNameServers("nas.home.lan"), Servers{"192.168.1.1:53"});
  EXPECT_EQ(*h.GetLocalNameServers("nas.home.lan.example"), Servers{});
  primary({"192.168.1.1"}, {});
  EXPECT_EQ(*h.GetLocalNameServers("nas.home.lan"), Servers{}) << "no search domains";
}

// app.saas.test is the telling row: it is private to tier 2 and included by tier 1, and the
// include decides, so IPv6 stays off. git.corp.test is only private and keeps it.
TEST_F(DnsCallbacksTest, Ipv6OnlyWhileFilteringWithoutTunnelDnsAndNeverForIncludes) {
  struct Case {
    bool tunnelDns, filtering;
    std::string name;
    bool want;
  } cases[] = {
      {false, false, "www.public.test", false},
      {true, false, "www.public.test", false},
      {false, true, "www.public.test", true},
      {false, true, "git.corp.test", true},  // private domains are not include domains
      {false, true, "cdn.media.test", false},
      {false, true, "app.saas.test", false},
  };
  for (const auto& c : cases) {
    configure(c.tunnelDns, c.filtering);
    EXPECT_EQ(ipv6Handler(pr).IsEnabled(c.name), c.want) << c.name << " dns=" << c.tunnelDns << " filter=" << c.filtering;
  }
  // Filtering switched on but without a device identifier is not filtering.
  auto view = pr->dnsView();
  BaseConfig noDevice = *view.base;
  noDevice.ExternalDeviceID.clear();
  publish(*view.tunnel, noDevice);
  EXPECT_FALSE(ipv6Handler(pr).IsEnabled("www.public.test"));
}

TEST_F(DnsCallbacksTest, HandlersOfAGoneManagerAnswerNothing) {
  configure();
  // This local hides the fixture's helper of the same name for the rest of the test.
  accessTierNameResolver connector(pr);
  ipv6Handler v6(pr);
  LearningPostDnsHandler post(pr);
  pr.reset();
  EXPECT_EQ(*connector.ConnectorAddresses("127.0.0.1", "git.corp.test"), Servers{});
  EXPECT_FALSE(v6.IsEnabled("git.corp.test"));
  dns::Message m;
  m.SetQuestion("www.inc.test.", dns::TypeA);
  // The message carries an address, so the handler would have something to hand over if it still
  // had a manager.
  m.answer.push_back(dns::makeA("www.inc.test.", 60, {10, 0, 0, 1}));
  post.PostDnsResolveHandler(m);  // must not touch freed memory (ASan)
}

// Question and records are given separately, so a case can make them disagree, as the AAAA
// question with an A record does.
dns::Message answerFor(const std::string& name, uint16_t qtype, std::vector<dns::RR> rrs) {
  dns::Message m;
  m.SetQuestion(name, qtype);
  m.hdr.response = true;
  m.answer = std::move(rrs);
  return m;
}

// Builds one HTTPS record whose hint value is the four bytes of each address laid end to end: two
// hints make eight bytes. Without hints the parameter is left out, not added empty.
dns::RR https(const std::string& name, std::vector<std::array<uint8_t, 4>> hints) {
  dns::SVCB s;
  // A priority other than 0 marks a record that carries parameters, and the target "." stands for
  // the record's own name.
  s.priority = 1;
  s.target = ".";
  dns::Bytes v;
  for (const auto& h : hints) v.insert(v.end(), h.begin(), h.end());
  // A protocol entry starts with its length, so h2 is written as 2, 'h', '2'. It is pushed before
  // the hints because parameters go in ascending key order.
  s.params.push_back(dns::SvcParam{dns::SvcAlpn, {2, 'h', '2'}});
  if (!hints.empty()) s.params.push_back(dns::SvcParam{dns::SvcIpv4Hint, v});
  return dns::makeHTTPS(name, 300, s);
}

// An unusable message gives an empty name and an empty list, while an HTTPS answer without hints
// keeps its name and has only the list empty. Callers have to check both parts of the pair.
TEST(ExtractFQDNAndIP, AddressesOfAAndHttpsAnswers) {
  using Result = std::pair<std::string, std::vector<std::string>>;
  auto chCls = dns::makeA("www.a.test.", 60, {10, 0, 0, 7});
  chCls.hdr.cls = 3;
  // Either of these two messages would give a name and an address if it did not have the second
  // question or the TSIG record among the extra records.
  auto twoQuestions = answerFor("www.a.test.", dns::TypeA, {dns::makeA("www.a.test.", 60, {10, 0, 0, 1})});
  twoQuestions.question.push_back(twoQuestions.question.front());
  auto signed_ = answerFor("www.a.test.", dns::TypeA, {dns::makeA("www.a.test.", 60, {10, 0, 0, 1})});
  dns::RR tsig;
  tsig.hdr = dns::RRHeader{"key.", dns::TypeTSIG, 255, 0};
  signed_.extra.push_back(tsig);

  struct Case {
    std::string what;
    dns::Message msg;
    Result want;
  } cases[] = {
      {"A answers, sorted as text, trailing dot and case dropped",
       answerFor("WWW.A.test.", dns::TypeA,
                 {dns::makeA("www.a.test.", 60, {10, 0, 0, 9}), dns::makeA("www.a.test.", 60, {10, 0, 0, 10})}),
       {"www.a.test", {"10.0.0.10", "10.0.0.9"}}},
      {"CNAME records and other classes are skipped",
       answerFor("www.a.test.", dns::TypeA,
                 {dns::makeCNAME("www.a.test.", 60, "edge.cdn.test."), dns::makeA("edge.cdn.test.", 60, {10, 0, 0, 5}),
                  chCls}),
       {"www.a.test", {"10.0.0.5"}}},
      {"HTTPS ipv4hint values", answerFor("svc.a.test.", dns::TypeHTTPS, {https("svc.a.test.", {{10, 1, 0, 2}, {10, 1, 0, 1}})}),
       {"svc.a.test", {"10.1.0.1", "10.1.0.2"}}},
      {"HTTPS without hints", answerFor("svc.a.test.", dns::TypeHTTPS, {https("svc.a.test.", {})}), {"svc.a.test", {}}},
      {"AAAA question", answerFor("www.a.test.", dns::TypeAAAA, {dns::makeA("www.a.test.", 60, {10, 0, 0, 1})}), {}},
      {"no answer records", answerFor("www.a.test.", dns::TypeA, {}), {}},
      {"two questions", twoQuestions, {}},
      {"TSIG-signed", signed_, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extractFQDNAndIP(&c.msg), c.want) << c.what;
  EXPECT_EQ(extractFQDNAndIP(nullptr), Result{});
}

// Three messages, one hand-over: the second has no records and the third has a name but no
// address, so both are dropped. The first arrives in lower case, without the trailing dot and with
// its addresses sorted.
TEST_F(DnsCallbacksTest, PostHandlerHandsOverNamesWithAddressesOnly) {
  LearningPostDnsHandler post(pr);
  post.PostDnsResolveHandler(answerFor("Www.Inc.test.", dns::TypeA,
                                       {dns::makeA("www.inc.test.", 60, {10, 0, 0, 2}),
                                        dns::makeA("www.inc.test.", 60, {10, 0, 0, 1})}));
  post.PostDnsResolveHandler(answerFor("www.inc.test.", dns::TypeA, {}));
  post.PostDnsResolveHandler(answerFor("svc.inc.test.", dns::TypeHTTPS, {https("svc.inc.test.", {})}));
  ASSERT_EQ(pr->names().size(), 1u);
  EXPECT_EQ(pr->names()[0].first, "www.inc.test");
  EXPECT_EQ(pr->names()[0].second, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
}

// Names under "learn." leave work that needs the manager's lock; the
// others are settled at once.
class SplitCallbacks : public FakeDnsCallbacks {
 public:
  // An empty PostWork means that nothing is left to do. For learn. names the inherited version
  // returns work which records the name when it is run, not before. The counter goes up in both
  // cases, so the test can tell an offer that was settled from one that was not made.
  dns::PostWork TryProcessNewFqdnIPList(const std::string& name, const std::vector<std::string>& ips) override {
    ++tried;
    if (name.starts_with("learn.")) return FakeDnsCallbacks::TryProcessNewFqdnIPList(name, ips);
    return {};
  }
  std::atomic<int> tried{0};
};

// On the proxy's I/O thread the post handler logs an answer's lines once and
// leaves for a worker only what must wait for the manager's lock.
TEST(PostDnsHandlerFirstLook, LogsEachAnswerOnceAndLeavesOnlyLockingWork) {
  testsupport::LogCapture cap;
  auto pr = std::make_shared<SplitCallbacks>();
  LearningPostDnsHandler post(pr);
  struct Case {
    std::string name;
    std::vector<dns::RR> answers;
    bool work;  // left for a worker
    int tried;  // offers to the manager so far
  } cases[] = {
      {"quiet.test.", {dns::makeA("quiet.test.", 60, {10, 0, 0, 5})}, false, 1},
      {"learn.test.", {dns::makeA("learn.test.", 60, {10, 0, 0, 6})}, true, 2},
      {"learn.test.", {}, false, 2},  // no address: nothing to offer
  };
  // The capture is not cleared between rows, so the number of matching lines must equal the number
  // of answers so far. A second line written by the deferred work would push the count past n.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rest = post.TryPostDnsResolveHandler(answerFor(c.name, dns::TypeA, c.answers));
    EXPECT_EQ(static_cast<bool>(rest), c.work);
    EXPECT_EQ(pr->tried.load(), c.tried);
    // Checked before the work is run: a name recorded by now would mean that the first look had
    // done the locking part itself.
    EXPECT_TRUE(pr->names().empty()) << "nothing waited for the lock on the I/O thread";
    bool resumed = false;
    // Running the work here plays the worker's part; it must call the given function when it is
    // done. In rows without work the flag stays false, which is also what c.work says.
    if (rest) rest([&] { resumed = true; });
    EXPECT_EQ(resumed, c.work);
    ++n;
    ASSERT_TRUE(cap.sync());
    auto lines = cap.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("process dns response:") != std::string::npos; }),
              n);
    if (c.work) {
      ASSERT_EQ(pr->names().size(), 1u);
      EXPECT_EQ(pr->names()[0], (std::pair<std::string, std::vector<std::string>>{"learn.test", {"10.0.0.6"}}));
      // Without this the next row would find the old name and fail its check for an empty list.
      pr->clear();
    }
  }
  // Comes from the row without addresses: with no answer records the extraction yields neither
  // name nor address, so both are blank in the log line.
  EXPECT_TRUE(cap.contains("missing fqdn or ip, skip post dns resolve configuration; fqdn:, ips:[]"));
}

// A tunnel manager on an empty host, with short timings.
class ManagerTest : public testsupport::RuntimeTest {
 protected:
  // The members below are initialised before this body runs, so dir, rt and hostDns can be used
  // although they are declared later or in the base class.
  ManagerTest() {
    auto host = std::make_shared<platform::Host>();
    host->paths = std::make_shared<platform::EnvPaths>(dir.str());
    ManagerDeps deps;
    deps.host = host;
    deps.runtime = rt;
    deps.deviceName = "wg0";
    deps.hostDns = hostDns;
    // Port 0 lets the system choose a free port, so the proxy cannot collide with a resolver
    // already running on the machine.
    deps.settings.dnsListenAddress = "127.0.0.1:0";
    // The factory looks up makeFilter at each call and does not copy it, so a test can set or
    // exchange it after the manager has been built. It has to be set before a start with
    // filtering, because calling an empty std::function throws.
    deps.dnsFilterFactory = [this](const DnsFilterParams& p) { return makeFilter(p); };
    mgr = std::make_shared<TunnelManager>(std::move(deps));
  }
  std::function<base::Result<std::shared_ptr<PreDnsHandler>>(const DnsFilterParams&)> makeFilter;
  testsupport::TempDir dir;
  std::shared_ptr<dnsManager> hostDns = std::make_shared<dnsManager>();
  // Declared last, so this reference is released first on teardown, while makeFilter and dir,
  // which the manager was given access to, still exist.
  std::shared_ptr<TunnelManager> mgr;
};

TEST_F(ManagerTest, TunnelDomainTestForTheUrlFilter) {
  EXPECT_FALSE(mgr->matchFqdnWithTunnelDomains("git.corp.test")) << "no tunnel";
  EndUserServiceTunnelConfig c;
  c.AccessTiers = std::vector<AccessTier>{
      tier("10.200.0.1", {"corp.test"}, {"saas.test"}, {"bank.saas.test"}),
      tier("10.200.0.2", {"saas.test", "lab.test"}, {"media.test"}, {"corp.test"})};
  mgr->adoptTunnelConfigForTest(c);
  EXPECT_TRUE(mgr->matchFqdnWithTunnelDomains("git.corp.test"));
  EXPECT_TRUE(mgr->matchFqdnWithTunnelDomains("cdn.media.test"));
  // Names are compared from the end: this one contains tunnel domains but ends in example, so it
  // belongs to no tier.
  EXPECT_FALSE(mgr->matchFqdnWithTunnelDomains("www.bank.saas.test.example"));
  EXPECT_FALSE(mgr->matchFqdnWithTunnelDomains("www.public.test"));
}

// Loopback and unspecified addresses are taken out of a saved list, otherwise queries could come
// back to the proxy. If nothing is left, the saved configuration is ignored as a whole.
TEST(DnsManager, AdoptsSavedPrimaryServersButNeverTheProxy) {
  struct Case {
    Servers saved;
    Servers want;
  } cases[] = {
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {{"127.0.0.5", "10.0.0.1", "0.0.0.0"}, {"10.0.0.1"}},
      {{"127.0.0.5"}, {"192.168.1.1"}},  // not adopted: the earlier record stays
      {{}, {"192.168.1.1"}},
  };
  for (const auto& c : cases) {
    dnsManager m;
    DnsConfig before;
    before.Nameservers = Servers{"192.168.1.1"};
    m.adoptPrimaryDnsConfig(before);
    DnsConfig saved;
    saved.Nameservers = c.saved;
    saved.SearchDomains = Servers{"home.lan"};
    m.adoptPrimaryDnsConfig(saved);
    EXPECT_EQ(items(m.GetPrimaryDnsConfig().Nameservers), c.want) << c.saved.size();
  }
  dnsManager m;
  DnsConfig d;
  d.Nameservers = Servers{"10.0.0.1"};
  // Stored with capitals to show that the search domain match ignores case.
  d.SearchDomains = Servers{"Home.Lan"};
  m.adoptPrimaryDnsConfig(d);
  EXPECT_TRUE(m.MatchFQDNWithSearchDomains("nas.home.lan"));
  EXPECT_FALSE(m.MatchFQDNWithSearchDomains("nas.home.lan.evil.test"));
}

}  // namespace

namespace {

// A DNS filter that only says it is there.
class IdleFilter : public dns::PreDnsHandler {
 public:
  // The answers do not matter: the test only compares pointers to see which filter the proxy and
  // the manager hold.
  dns::ExchangeReply Handle(dns::Message&, const dns::Client&) override { return {}; }
  bool IsEnabled() override { return true; }
  void Stop() override {}
  base::Status UpdateLocalNameServers(const dns::NameServerList&) override { return {}; }
  base::Status UpdateNameServers(const dns::NameServerList&) override { return {}; }
};

// Three starts on one manager, and their order matters: the second, which fails, is checked for
// leaving the first one's filter in place, and the third shows a start without filtering.
TEST_F(ManagerTest, FilteringStartMakesTheFilterFromTheBaseAndPrimaryServers) {
  DnsConfig d;
  d.Nameservers = Servers{"192.168.1.1"};
  d.SearchDomains = Servers{"home.lan"};
  hostDns->adoptPrimaryDnsConfig(d);
  BaseConfig filtering{true, "dev-1", Servers{"198.51.100.53", "198.51.100.54"}};
  std::optional<DnsFilterParams> asked;
  auto filter = std::make_shared<IdleFilter>();
  makeFilter = [&](const DnsFilterParams& p) -> base::Result<std::shared_ptr<PreDnsHandler>> {
    // The parameters are stored for the checks after the start, because the factory runs inside
    // the manager's call.
    asked = p;
    return filter;
  };
  // Each start gets new handlers, all of them reading from the manager itself; only the base
  // configuration differs between the calls.
  auto start = [&](const BaseConfig* b) {
    return mgr->startDnsProxyForTest(
        std::make_shared<ipv6Handler>(mgr), std::make_shared<preDnsFilterNameServerHandler>(mgr),
        std::make_shared<accessTierNameResolver>(mgr), std::make_shared<LearningPostDnsHandler>(mgr), b, nullptr);
  };

  ASSERT_TRUE(start(&filtering));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->deviceID, "dev-1");
  // The two lists have different sources: these servers come from the base configuration, the
  // local ones below from the primary servers in hostDns. Port 53 is added to both.
  EXPECT_EQ(asked->nameServers, (Servers{"198.51.100.53:53", "198.51.100.54:53"}));
  EXPECT_EQ(asked->localNameServers, Servers{"192.168.1.1:53"});
  auto proxy = mgr->dnsProxyForTest();
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->config().preDnsHandler, filter);
  EXPECT_TRUE(proxy->config().preDnsFilterNameServerProvider);
  EXPECT_EQ(mgr->dnsFilterHandlerForTest(), filter);

  // A filter that cannot be made leaves no proxy; the filter in place stays.
  makeFilter = [](const DnsFilterParams&) -> base::Result<std::shared_ptr<PreDnsHandler>> {
    return base::fail("no filtering service");
  };
  // The capture begins only now, so the error line found below belongs to the second start.
  testsupport::LogCapture logs;
  auto r = start(&filtering);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no filtering service");
  ASSERT_TRUE(logs.sync());
  EXPECT_TRUE(logs.contains("DNS filtering handler initialisation error, err:no filtering service"));
  // A proxy was there after the first start, so this also shows that a failed start does not leave
  // the old one behind.
  EXPECT_FALSE(mgr->dnsProxyForTest());
  EXPECT_EQ(mgr->dnsFilterHandlerForTest(), filter);

  // Filtering off in the base configuration: no filter; the caller's bypass
  // provider still applies.
  BaseConfig off = filtering;
  // Only the flag changes; device identifier and servers are still there, so they cannot be why no
  // filter is made. makeFilter still returns an error at this point, so the successful start also
  // shows that the factory's failure plays no part when filtering is off.
  off.IsDnsfilterEnabled = false;
  ASSERT_TRUE(start(&off));
  proxy = mgr->dnsProxyForTest();
  ASSERT_TRUE(proxy);
  EXPECT_FALSE(proxy->config().preDnsHandler);
  EXPECT_TRUE(proxy->config().preDnsFilterNameServerProvider);
  mgr->stopDnsProxyForTest();
  EXPECT_FALSE(mgr->dnsProxyForTest());
}

}  // namespace
