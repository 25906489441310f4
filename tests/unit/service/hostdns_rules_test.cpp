// The DNS manager's pure parts: the NRPT rules of a configuration and the
// registry's list values.
#include <gtest/gtest.h>

#include "service/hostdns/dns_manager.h"

namespace {

using namespace service;

// The number in each name is its index, so the first name of a rule tells where its slice began:
// names(101) runs from n0.example to n100.example.
std::vector<std::string> names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("n" + std::to_string(i) + ".example");
  return out;
}

// In both list arguments nullopt means the list is absent, which differs from a list that is
// present but empty. Neither kind should produce a rule.
EnduserFacingAccessTierInfo tier(const std::string& tunnelIP, StringList priv, std::optional<IncludeExclude> pub) {
  EnduserFacingAccessTierInfo t;
  t.TunnelIPAddress = tunnelIP;
  t.Domains = std::move(priv);
  t.PublicDomains = std::move(pub);
  return t;
}

// Tier 1 gives a private rule with two names, as "" is dropped, and an include rule, but nothing
// for its empty exclude list. Tier 2 gives one exclude rule. The 101 names of tier 3 split into
// 50, 50 and 1. Tier 4 has only an empty name and gives no rule, which makes six in all.
TEST(NrptRules, OneRulePerNonEmptyListInTierOrderAtMostFiftyNamesEach) {
  EndUserServiceTunnelConfig cfg;
  cfg.AccessTiers = std::vector<EnduserFacingAccessTierInfo>{
      tier("10.0.0.1", std::vector<std::string>{"a.example", "", "b.example"},
           IncludeExclude{std::vector<std::string>{"inc.example"}, std::vector<std::string>{}}),
      tier("10.0.0.2", std::nullopt, IncludeExclude{std::nullopt, std::vector<std::string>{"exc.example"}}),
      tier("10.0.0.3", names(101), std::nullopt),
      tier("10.0.0.4", std::vector<std::string>{""}, std::nullopt),
  };
  auto rules = nrptRulesFor(cfg);
  struct Want {
    NrptRuleKind kind;
    size_t count;
    std::string first;
    std::string server;
  };
  std::vector<Want> want = {
      {NrptRuleKind::Private, 2, "a.example", "10.0.0.1"},   {NrptRuleKind::Include, 1, "inc.example", "127.0.0.5"},
      {NrptRuleKind::Exclude, 1, "exc.example", "127.0.0.5"}, {NrptRuleKind::Private, 50, "n0.example", "10.0.0.3"},
      {NrptRuleKind::Private, 50, "n50.example", "10.0.0.3"}, {NrptRuleKind::Private, 1, "n100.example", "10.0.0.3"},
  };
  // Stops the test on a mismatch, because the loop indexes rules by the positions in want.
  ASSERT_EQ(rules.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rules[i].kind, want[i].kind);
    EXPECT_EQ(rules[i].rule.domains.size(), want[i].count);
    EXPECT_EQ(rules[i].rule.domains.front(), want[i].first);
    EXPECT_EQ(rules[i].rule.server, want[i].server);
  }
  EXPECT_EQ(rules[0].rule.domains, (std::vector<std::string>{"a.example", "b.example"})) << "empty names left out";
}

// A single comma anywhere makes commas the only separator, so "a.example,b.example c" keeps the
// blank inside its second entry. Without a comma, a run of blanks counts as one separator. An
// empty value gives an empty list, not a list with one empty string.
TEST(RegistryLists, SplitOnCommasElseOnBlanks) {
  struct Case {
    std::string value;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"10.0.0.1", {"10.0.0.1"}},
      {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"10.0.0.1 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {"a.example,b.example c", {"a.example", "b.example c"}},
      {"a  b", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRegList(c.value), c.want) << c.value;
}

}  // namespace
