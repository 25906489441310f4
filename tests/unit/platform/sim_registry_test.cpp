// The simulated registry and group policy: Windows' rules for keys and
// typed values, subtree change notification, the TCP/IP interface keys
// that follow the adapters, and the machine file's registry part.
#include <atomic>
#include <thread>

#include "base/files.h"
#include "platform/winmodel/machine_file.h"
#include "platform/winmodel/powershell.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

using namespace std::chrono_literals;

// The path names no hive: each call passes the hive as its own argument, and the stored path gets
// its "HKLM\\" prefix from SimRegistryTree::fullPath.
constexpr const char* kKey = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
// The GUID has to be that of the simulated Ethernet adapter, because the tests change that adapter
// and read the result back under this key.
constexpr const char* kEthKey =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{2E5C3B7A-1F4D-4C8E-9A61-3D0B7C5E8F21}";

class SimRegistryTest : public SimPc {
 protected:
  Registry& reg() { return *host->registry; }
  // Counts the calls of a watch on `path`.
  std::shared_ptr<std::atomic<int>> watch(const std::string& path, base::Signal stop = {}) {
    // The callback holds its own share of the counter, so a delivery that comes after the test has
    // dropped its pointer still has a place to write. It is atomic because the callback may run on
    // another thread than the one that reads it.
    auto n = std::make_shared<std::atomic<int>>(0);
    // A fatal ASSERT_TRUE cannot stand here, as it needs a function that returns void.
    EXPECT_TRUE(reg().NotifyChange(Hive::LocalMachine, path, stop, [n] { ++*n; }));
    return n;
  }
  // An error comes back as its text in angle brackets, so a missing value can't be mistaken for a
  // value that is present and empty.
  std::string value(const std::string& k, const std::string& name) {
    auto v = reg().GetValue(Hive::LocalMachine, k, name);
    return v ? regValueText(*v) : "<" + v.error().text() + ">";
  }
};

TEST_F(SimRegistryTest, TypedValuesAreKeptAsWrittenAndNamesIgnoreCase) {
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, std::string(kKey) + "\\DnsPolicyConfig\\CVL_{A}"));
  std::string k = std::string(kKey) + "\\DnsPolicyConfig\\CVL_{A}";
  // The order of the rows matters: they are written in this order, and the name list further down
  // must match it. 1 << 40 needs more than 32 bits, so a value cut to a DWORD would compare
  // unequal.
  const std::pair<const char*, RegValue> values[] = {
      {"Version", uint32_t{2}},
      {"Name", std::vector<std::string>{".a.example", ".b.example"}},
      {"GenericDNSServers", std::string("127.0.0.5")},
      {"Big", uint64_t{1} << 40},
      {"Blob", RegBinary{{0x00, 0xff}}}};
  for (const auto& [n, v] : values) ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, n, v));
  for (const auto& [n, v] : values) {
    // Key and name are looked up in lower case although both were written in mixed case.
    auto got = reg().GetValue(Hive::LocalMachine, base::lower(k), base::lower(n));
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, v) << n;
  }
  // The names come back in the order of writing and in their first spelling, untouched by the
  // lower-case reads.
  EXPECT_EQ(reg().ValueNames(Hive::LocalMachine, k).value(),
            (std::vector<std::string>{"Version", "Name", "GenericDNSServers", "Big", "Blob"}));
  // Intermediate keys were created; the tree reports them.
  EXPECT_EQ(reg().SubKeyNames(Hive::LocalMachine, kKey).value(), (std::vector<std::string>{"DnsPolicyConfig"}));
  auto info = reg().KeyInfo(Hive::LocalMachine, k).value();
  EXPECT_EQ(info.valueCount, 5u);
  EXPECT_EQ(info.subKeyCount, 0u);
  // Rewriting keeps the value's place and takes the new type.
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, "VERSION", std::string("two")));
  // The write went to "VERSION", yet the first entry is still "Version": it found the old entry,
  // replaced its data and left both spelling and position alone.
  EXPECT_EQ(reg().ValueNames(Hive::LocalMachine, k).value().front(), "Version");
  EXPECT_EQ(value(k, "Version"), "two");
}

TEST_F(SimRegistryTest, WindowsRulesForMissingKeysAndKeysWithSubKeys) {
  struct Case {
    const char* what;
    base::Status result;
    // True asks for an error that isNotExist recognises. False asks for a different error, so a
    // failure for the wrong reason is caught too.
    bool notExist;
  };
  // Creating B also creates A, which gives the table a key that has a sub-key.
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, "SOFTWARE\\A\\B"));
  // The calls run while this table is built, in the order written, since braced initialisers are
  // evaluated left to right. The loop below only looks at the stored results.
  std::vector<Case> cases = {
      {"value of a missing key", reg().SetValue(Hive::LocalMachine, "SOFTWARE\\Nope", "x", uint32_t{1}), true},
      {"delete a missing key", reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\Nope"), true},
      {"delete a missing value", reg().DeleteValue(Hive::LocalMachine, "SOFTWARE\\A", "x"), true},
      {"delete a key with sub-keys", reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\A"), false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(platform::isNotExist(c.result.error()), c.notExist) << c.what << ": " << c.result.error().text();
  }
  // The refused delete is repeated to check its exact text. It also shows that the first attempt
  // left the key in place, as otherwise the error would now be that of a missing key.
  EXPECT_EQ(reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\A").error().text(), "Access is denied.");
  EXPECT_TRUE(platform::isNotExist(reg().GetValue(Hive::LocalMachine, "SOFTWARE\\A", "x").error()));
  EXPECT_TRUE(platform::isNotExist(reg().KeyInfo(Hive::LocalMachine, "SOFTWARE\\Nope").error()));
  // Asking whether a missing key exists succeeds with the answer false, whereas KeyInfo on the
  // same key is an error.
  EXPECT_FALSE(reg().KeyExists(Hive::LocalMachine, "SOFTWARE\\Nope").value());
  EXPECT_FALSE(reg().KeyExists(Hive::CurrentUser, "SOFTWARE\\A").value()) << "hives are apart";
  // The child has to go first. Once B is deleted, A has no sub-keys and the delete that was
  // refused above goes through.
  ASSERT_TRUE(reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\A\\B"));
  ASSERT_TRUE(reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\A"));
}

TEST_F(SimRegistryTest, InjectedFaultsFailTheNamedCallOnce) {
  // The fault is armed before CreateKey on purpose: it is bound to the name reg.SetValue, so the
  // key creation passes and leaves it pending for the first write.
  sim->injectFault("reg.SetValue", "Access is denied.");
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, "SOFTWARE\\A"));
  auto r = reg().SetValue(Hive::LocalMachine, "SOFTWARE\\A", "x", uint32_t{1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Access is denied.");
  // The same write, repeated, succeeds because the first one used up the fault.
  EXPECT_TRUE(reg().SetValue(Hive::LocalMachine, "SOFTWARE\\A", "x", uint32_t{1}));
}

TEST_F(SimRegistryTest, AWatchHearsOfChangesAtAndBelowItsKeyOnly) {
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, "SOFTWARE\\W\\Sub"));
  // "SOFTWARE\\Wx" begins with the watched path as a string but is a sibling key. A watch that
  // compared plain prefixes would wrongly count the write to it.
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, "SOFTWARE\\Wx"));
  base::Signal stop;
  auto n = watch("SOFTWARE\\W", stop);
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, "SOFTWARE\\Wx", "x", uint32_t{1}));
  // Without this wait the zero below would prove nothing, since a wrong notification could still
  // be on its way.
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(n->load(), 0);
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, "SOFTWARE\\W\\Sub", "x", uint32_t{1}));
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(n->load(), 1);
  // Writing the same value again changes nothing.
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, "SOFTWARE\\W\\Sub", "x", uint32_t{1}));
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, "SOFTWARE\\W\\New"));
  sim->waitNotificationsDeliveredForTest();
  // The repeated write adds nothing and the new key adds one, so the count goes from 1 to 2. It
  // also shows that a watch goes on after its first call.
  EXPECT_EQ(n->load(), 2);
  stop.close();
  // Deleting a key below the watched one is a change, so an open watch would have counted 3.
  ASSERT_TRUE(reg().DeleteKey(Hive::LocalMachine, "SOFTWARE\\W\\New"));
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(n->load(), 2) << "a closed watch hears nothing";
  // A watch needs an existing key; it cannot be set up in advance for one that may be created
  // later.
  EXPECT_FALSE(reg().NotifyChange(Hive::LocalMachine, "SOFTWARE\\Nope", {}, [] {}));
}

TEST_F(SimRegistryTest, InterfaceKeysFollowTheAdaptersDnsSettings) {
  // The machine starts with DHCP on and no static servers. The empty text means that NameServer is
  // there and empty, as a missing value would show in angle brackets.
  EXPECT_EQ(value(kEthKey, "NameServer"), "");
  EXPECT_EQ(value(kEthKey, "DhcpNameServer"), kSimHostDnsServer);
  EXPECT_EQ(value(kEthKey, "EnableDHCP"), "1");
  auto n = watch(kEthKey);
  cmd("netsh interface ipv4 set dnsservers name=Ethernet source=static address=10.0.0.1 validate=no");
  cmd("netsh interface ipv4 add dnsservers name=Ethernet address=10.0.0.2 validate=no");
  // Static servers are joined with commas in the order they were added, while the DHCP list
  // further down is joined with spaces.
  EXPECT_EQ(value(kEthKey, "NameServer"), "10.0.0.1,10.0.0.2");
  sim->waitNotificationsDeliveredForTest();
  // Two commands ran, but the number of notifications they cause is left open, so the test asks
  // only for one or more.
  EXPECT_GE(n->load(), 1);
  // A DHCP renewal the test plays.
  sim->with([](SimMachine& m) {
    // Only the adapter is changed here and no registry call is made, so the values read next must
    // be derived from the adapter's state.
    auto* a = m.adapterByName("Ethernet");
    a->dhcpDns = {ip("10.1.1.1"), ip("10.1.1.2")};
    a->dhcpDomain = "home.example";
  });
  EXPECT_EQ(value(kEthKey, "DhcpNameServer"), "10.1.1.1 10.1.1.2");
  EXPECT_EQ(value(kEthKey, "DhcpDomain"), "home.example");
  auto guid = adapter("Ethernet").guid;
  // The empty server list clears the two static servers set above, and the suffixes appear
  // comma-joined as SearchList.
  ASSERT_TRUE(host->ipHelper->SetInterfaceDnsSettings(guid, {}, {"corp.example", "lab.example"}));
  EXPECT_EQ(value(kEthKey, "NameServer"), "");
  EXPECT_EQ(value(kEthKey, "SearchList"), "corp.example,lab.example");
  // A WireGuard adapter has a key while it exists.
  auto wg = makeWg("wg0");
  std::string wgKey = std::string(kTcpipInterfacesKey) + "\\" + adapter("wg0").guid.str();
  EXPECT_TRUE(reg().KeyExists(Hive::LocalMachine, wgKey).value());
  // Closing the handle from makeWg removes the adapter, and its interface key must vanish with it.
  ASSERT_TRUE(wg->Close());
  EXPECT_FALSE(reg().KeyExists(Hive::LocalMachine, wgKey).value());
}

// DHCP values exist only on an interface that had a lease.
TEST_F(SimRegistryTest, AnInterfaceWithoutALeaseHasNoDhcpValues) {
  // Looks through the listed names instead of reading the value, so a value that is present but
  // empty still counts as there. The comparison is exact, so the name must be spelled as the
  // registry lists it.
  auto has = [&](const std::string& name) {
    auto names = reg().ValueNames(Hive::LocalMachine, kEthKey).value();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ASSERT_TRUE(has("DhcpNameServer"));
  // Configured statically from the start: no lease, no DHCP values.
  sim->with([](SimMachine& m) {
    auto* a = m.adapterByName("Ethernet");
    a->dhcpEnabled = false;
    a->dhcpDns.clear();
    a->dhcpDomain.clear();
  });
  EXPECT_FALSE(has("DhcpNameServer"));
  EXPECT_FALSE(has("DhcpDomain"));
  // Listing and direct reading must agree: a value left out of the names may not be readable
  // either.
  EXPECT_FALSE(reg().GetValue(Hive::LocalMachine, kEthKey, "DhcpNameServer"));
  // EnableDHCP does not depend on a lease: it stays and turns to 0.
  EXPECT_EQ(value(kEthKey, "EnableDHCP"), "0");
  // The first lease writes them.
  sim->with([](SimMachine& m) {
    auto* a = m.adapterByName("Ethernet");
    a->dhcpEnabled = true;
    a->dhcpDns = {ip("10.1.1.1")};
  });
  EXPECT_EQ(value(kEthKey, "DhcpNameServer"), "10.1.1.1");
  // The domain was left empty this time, yet DhcpDomain is listed. Its presence follows the lease
  // and not whether there is a domain to show.
  EXPECT_TRUE(has("DhcpDomain"));
}

TEST_F(SimRegistryTest, PolicyRefreshNotifiesEveryComputerPolicyWatch) {
  base::Signal stop;
  // The watch helper serves registry keys only, so the policy callback gets a counter of its own,
  // shared for the same reason.
  auto n = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(host->groupPolicy->NotifyChange(stop, [n] { ++*n; }));
  ASSERT_TRUE(host->groupPolicy->RefreshPolicy(true));
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(n->load(), 1);
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.policyRefreshes; }), 1);
  // A failed refresh must not reach the watch. The count is read only after the wait, so a late
  // notification would be noticed.
  sim->injectFault("gp.RefreshPolicy", "The group policy framework should call the extension.");
  EXPECT_FALSE(host->groupPolicy->RefreshPolicy(true));
  sim->waitNotificationsDeliveredForTest();
  EXPECT_EQ(n->load(), 1) << "no refresh, no notification";
  sim->injectFault("gp.NotifyChange", "Access is denied.");
  EXPECT_FALSE(host->groupPolicy->NotifyChange(stop, [] {}));
}

TEST_F(SimRegistryTest, TheMachineFileKeepsTheRegistryWithItsTypes) {
  std::string k = std::string(kKey) + "\\DnsPolicyConfig\\CVL_{A}";
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, k));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, "Version", uint32_t{2}));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, "Name", std::vector<std::string>{".a.example"}));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, "Blob", RegBinary{{1, 2, 0xab}}));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, k, "Big", uint64_t{1} << 33));
  // Takes a copy of the machine, so that each encoding below works on the same state.
  auto m = sim->with([](SimMachine& mm) { return mm; });
  // Decoding is given a default machine, so whatever the result shares with m must have come
  // through the text.
  auto back = decodeMachine(encodeMachine(m), SimMachine{});
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two encodings checks the round trip of whatever the file format holds, not just
  // the registry part.
  EXPECT_EQ(encodeMachine(*back), encodeMachine(m));
  const auto* key = back->registry.find(SimRegistryTree::fullPath(Hive::LocalMachine, k));
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->path, "HKLM\\" + k);
  ASSERT_EQ(key->values.size(), 4u);
  // The indexes follow the order of the writes above: Version, Name, Blob, Big. Comparing whole
  // RegValues checks the type along with the data, and 1 << 33 would not survive being stored in
  // 32 bits.
  EXPECT_EQ(key->values[0].second, RegValue(uint32_t{2}));
  EXPECT_EQ(key->values[1].second, RegValue(std::vector<std::string>{".a.example"}));
  EXPECT_EQ(key->values[2].second, RegValue(RegBinary{{1, 2, 0xab}}));
  EXPECT_EQ(key->values[3].second, RegValue(uint64_t{1} << 33));
  // A value of type REG_NONE makes the whole decode fail; it is not silently left out.
  EXPECT_FALSE(decodeMachine(R"({"registry":{"keys":[{"path":"HKLM\\X","values":[{"name":"a","type":"REG_NONE","data":1}]}]}})",
                             SimMachine{}));
}

TEST_F(SimRegistryTest, TheStateDumpShowsNameResolution) {
  cmd("netsh interface ipv4 set dnsservers name=Ethernet source=static address=127.0.0.5 validate=no");
  ASSERT_TRUE(reg().CreateKey(Hive::LocalMachine, std::string(kKey) + "\\DnsPolicyConfig\\CVL_{A}"));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, kKey, "SearchList", std::string("corp.example")));
  std::string rule = std::string(kKey) + "\\DnsPolicyConfig\\CVL_{A}";
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, rule, "Name", std::vector<std::string>{".a.example", ".b.example"}));
  ASSERT_TRUE(reg().SetValue(Hive::LocalMachine, rule, "GenericDNSServers", std::string("127.0.0.5")));
  std::string many;
  // Builds 51 quoted names, from '.n0.example' to '.n50.example', one more than the 50 a rule may
  // have. The comma is put before each name but the first.
  for (int i = 0; i < 51; ++i) many += fmt::format("{}'.n{}.example'", i ? "," : "", i);
  ASSERT_TRUE(sim->with([&](SimMachine& m) {
    return runPowerShell(m, "Add-DnsClientNrptRule -Namespace " + many + " -NameServers '10.0.0.53' -DisplayName 'CVL_many'");
  }));
  std::string text = sim->with([](SimMachine& m) { return m.describe(); });
  // The searched texts include indentation and line ends, so they pin whole lines of the dump; a
  // change to its layout has to be made here as well.
  EXPECT_NE(text.find("    dns static: 127.0.0.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dns client policy:\n  SearchList REG_SZ corp.example\n"), std::string::npos) << text;
  EXPECT_NE(text.find("group policy nrpt rules:\n  CVL_{A} .a.example .b.example -> 127.0.0.5\n"), std::string::npos)
      << text;
  // The rule with 51 names was accepted by the command and still shows in the dump, but marked as
  // having no effect.
  EXPECT_NE(text.find("(ignored: more than 50 names)"), std::string::npos) << text;
}

}  // namespace
}  // namespace simtest
