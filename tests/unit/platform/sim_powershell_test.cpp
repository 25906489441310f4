/*
 * Sends command texts to a simulated PowerShell session and compares the replies with the
 * machine's NRPT rule table. The helpers build add, list and remove commands the way the service
 * does; a test executes them through ps, then reads the rules back through sim, so both the
 * printed text and the stored state are checked. Other tests cover rejected commands, a closed
 * session, injected faults and texts of several lines. Faults are armed on sim before the command
 * they are meant to hit.
 */
#include "platform/winmodel/powershell.h"
#include "sim_fixture.h"

namespace simtest {
namespace {

// A single-quoted PowerShell literal, as the service writes values.
std::string quote(const std::string& v) {
  // Doubling is the only escape a single-quoted literal needs: .o'brien.example becomes
  // '.o''brien.example', while $, backticks and double quotes stay plain text.
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The commas that separate namespaces stand outside the quotes, so a comma within a name remains
// part of it. The list must not be empty, because the display name is built from its first
// element.
std::string addRuleCommand(const std::vector<std::string>& namespaces, const std::string& server) {
  std::string ns;
  for (const auto& n : namespaces) ns += (ns.empty() ? "" : ",") + quote(n);
  return "Add-DnsClientNrptRule -Namespace " + ns + " -NameServers " + quote(server) + " -DisplayName " +
         quote("CVL_" + namespaces.front()) + " -PassThru";
}

// The CVL_ prefix marks the service's own rules. Removal pipes this same filtered list, which is
// why rules with other display names are left alone.
const std::string kList = "Get-DnsClientNrptRule|?{$_.displayname -like 'CVL_*'}";
const std::string kRemove = kList + " | Remove-DnsClientNrptRule -Force -PassThru";

class SimPowerShellTest : public SimPc {
 protected:
  // The base set-up has to run first, as it provides the host that starts the session.
  void SetUp() override {
    SimPc::SetUp();
    auto s = host->powerShell->Start();
    ASSERT_TRUE(s);
    ps = std::move(*s);
  }
  // Returns a snapshot copied inside with(), so call it again after each command to see that
  // command's effect.
  std::vector<SimNrptRule> rules() {
    return sim->with([](SimMachine& m) { return m.nrptRules; });
  }
  std::unique_ptr<PowerShellSession> ps;
};

TEST_F(SimPowerShellTest, NrptRulesRoundTripWithAwkwardNamespaces) {
  // The names hold characters that would end a literal, split a list, start a new statement or
  // expand a variable if quoting failed. The name made of two quotes, for example, is sent as six:
  // each one doubled, plus the outer pair.
  const std::vector<std::vector<std::string>> cases = {
      {".corp.example", ".lab.example"},
      {".o'brien.example"},
      {"''"},
      {".a,b.example", "'"},
      {".x' ; Remove-Item C:\\ ; '"},
      {"$(Get-Process)", "`n\"q\""},
      {".{brace}|pipe.example"},
  };
  for (const auto& namespaces : cases) {
    SCOPED_TRACE(namespaces.front());
    // Another owner's rule survives every removal.
    sim->with([](SimMachine& m) {
      // Assigning the whole table resets it for each case. The foreign rule is then at index 0 and
      // the added one at index 1, which the checks below rely on.
      m.nrptRules = {SimNrptRule{
          *Guid::parse("{11111111-2222-3333-4444-555555555555}"), 2, {".other.example"}, {"10.1.1.1"}, "Other VPN"}};
    });

    auto added = ps->Execute(addRuleCommand(namespaces, "10.0.0.53"));
    ASSERT_TRUE(added) << added.error().text();
    auto r = rules();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].namespaces, namespaces);
    EXPECT_EQ(r[1].nameServers, std::vector<std::string>{"10.0.0.53"});
    EXPECT_EQ(r[1].displayName, "CVL_" + namespaces.front());
    EXPECT_EQ(*added, formatNrptRules({r[1]})) << "-PassThru shows the new rule";

    auto listed = ps->Execute(kList);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(*listed, formatNrptRules({r[1]}));

    auto removed = ps->Execute(kRemove);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(*removed, formatNrptRules({r[1]}));
    ASSERT_EQ(rules().size(), 1u);
    EXPECT_EQ(rules()[0].displayName, "Other VPN");
    // A list without matches is a success with empty output, not an error.
    EXPECT_EQ(ps->Execute(kList).value(), "") << "nothing lingers";
  }
}

TEST_F(SimPowerShellTest, RuleListUsesPowerShellListFormat) {
  ASSERT_TRUE(ps->Execute(addRuleCommand({".corp.example", ".lab.example"}, "10.0.0.53")));
  // The rule's name is a GUID the command does not supply, so it is read back from the machine to
  // build the expected line.
  auto name = rules()[0].name.str();
  auto out = ps->Execute(kList).value();
  EXPECT_EQ(out.substr(0, 2), "\r\n");
  // The strings are wrapped in std::string because a braced list in a range-for needs elements of
  // one type. Searching with a line break on both sides makes sure the text fills a whole line.
  for (std::string line :
       {"Name                             : " + name, std::string("Version                          : 2"),
        std::string("Namespace                        : {.corp.example, .lab.example}"),
        std::string("NameServers                      : 10.0.0.53"),
        std::string("DisplayName                      : CVL_.corp.example")})
    EXPECT_NE(out.find("\r\n" + line + "\r\n"), std::string::npos) << line;
  ASSERT_TRUE(ps->Execute(addRuleCommand({".two.example"}, "10.0.0.54")));
  auto two = ps->Execute(kList).value();
  EXPECT_NE(two.find("CVL_.corp.example\r\nComment                          : \r\n\r\nName "), std::string::npos)
      << "a blank line between rules";
}

TEST_F(SimPowerShellTest, MalformedOrForeignCommandsFailAndChangeNothing) {
  struct Case {
    std::string command;
    // Only the start of the error is compared. Syntax errors begin with a position whose column is
    // left open, while errors from a command that parsed begin with that command's name.
    std::string errorStart;
  } cases[] = {
      {"Add-DnsClientNrptRule -Namespace 'a.example -NameServers '10.0.0.53'", "At line:1 char:"},
      {"Add-DnsClientNrptRule -Namespace 'a.example' ; Remove-Item x", "At line:1 char:"},
      {"Add-DnsClientNrptRule -Namespace \"a.example\" -NameServers '10.0.0.53'", "At line:1 char:"},
      {"Add-DnsClientNrptRule -Namespace $ns -NameServers '10.0.0.53'", "At line:1 char:"},
      {"Add-DnsClientNrptRule -Namespace 'a'b -NameServers '10.0.0.53'", "At line:1 char:"},
      {"Add-DnsClientNrptRule -Namespace '.a' -NameServers 'dns.example'",
       "Add-DnsClientNrptRule : The parameter is incorrect."},
      {"Add-DnsClientNrptRule -Namespace '.a' -Bogus 'x'",
       "Add-DnsClientNrptRule : A parameter cannot be found that matches parameter name 'Bogus'."},
      {"Add-DnsClientNrptRule -NameServers '10.0.0.53'",
       "Add-DnsClientNrptRule : Cannot process command because of one or more missing mandatory parameters: "
       "Namespace."},
      {"Add-DnsClientNrptRule -Namespace ''", "Add-DnsClientNrptRule : Cannot validate argument on parameter"},
      {"Add-DnsClientNrptRule -Namespace", "Add-DnsClientNrptRule : Missing an argument for parameter 'Namespace'."},
      {"Get-DnsClientNrptRules",
       "Get-DnsClientNrptRules : The term 'Get-DnsClientNrptRules' is not recognized as the name of a cmdlet, "
       "function, script file, or operable program."},
      {"Clear-DnsClientCache", "Clear-DnsClientCache : The term 'Clear-DnsClientCache' is not recognized"},
  };
  for (const auto& c : cases) {
    auto r = ps->Execute(c.command);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().text().substr(0, c.errorStart.size()), c.errorStart) << r.error().text();
  }
  // Checked once after all cases, so a single rule stored by any of them fails the test.
  EXPECT_TRUE(rules().empty());
}

TEST_F(SimPowerShellTest, RemoveNeedsForceInAPipedSession) {
  ASSERT_TRUE(ps->Execute(addRuleCommand({".corp.example"}, "10.0.0.53")));
  // Without -Force the cmdlet would ask for confirmation, which a non-interactive session cannot
  // do, so the command fails and the rule stays.
  auto r = ps->Execute(kList + " | Remove-DnsClientNrptRule -PassThru");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("NonInteractive mode"), std::string::npos);
  EXPECT_EQ(rules().size(), 1u);
}

TEST_F(SimPowerShellTest, FlushDnsRunsIpconfig) {
  auto out = ps->Execute("ipconfig /flushdns");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("Successfully flushed the DNS Resolver Cache."), std::string::npos);
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.dnsCacheFlushes; }), 1);
}

TEST_F(SimPowerShellTest, ClosedSessionFailsEveryCommand) {
  ps->Exit();
  for (const auto& c : {std::string("ipconfig /flushdns"), kList}) EXPECT_FALSE(ps->Execute(c)) << c;
  // The counter shows that the flush was really not run, beyond the session merely reporting an
  // error.
  EXPECT_EQ(sim->with([](SimMachine& m) { return m.dnsCacheFlushes; }), 0);
}

TEST_F(SimPowerShellTest, FaultsFailStartsAndCommands) {
  sim->injectFault("ps.Start", "The system cannot find the file specified.");
  auto start = host->powerShell->Start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "The system cannot find the file specified.");
  EXPECT_TRUE(host->powerShell->Start()) << "fault fires once";

  // The last argument is how many matching commands fail. The third add, after the list command,
  // goes through again.
  sim->injectPowerShellFault("Add-DnsClientNrptRule", "Add-DnsClientNrptRule : Access is denied.", 2);
  for (int i = 0; i < 2; ++i) {
    auto r = ps->Execute(addRuleCommand({".corp.example"}, "10.0.0.53"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Add-DnsClientNrptRule : Access is denied.");
  }
  EXPECT_TRUE(rules().empty());
  EXPECT_TRUE(ps->Execute(kList)) << "other commands are not affected";
  EXPECT_TRUE(ps->Execute(addRuleCommand({".corp.example"}, "10.0.0.53")));
  EXPECT_EQ(rules().size(), 1u);
  // Two faulted adds, one list and one add make four: faulted commands are recorded too, while the
  // failed session start is not counted.
  EXPECT_EQ(sim->powerShellCommandsRun().size(), 4u);
}

// The instance reads its standard input line by line: a line break in a
// command text starts a command of its own, even inside a quoted literal.
TEST_F(SimPowerShellTest, EveryLineRunsAsACommandOfItsOwn) {
  // Three lines go in with one call: an add with an open quote, a complete add for .b, and a
  // flush. The call reports the first line's error, but the other two still take effect.
  auto r = ps->Execute("Add-DnsClientNrptRule -Namespace '.a\nAdd-DnsClientNrptRule -Namespace '.b' -NameServers "
                       "'10.0.0.53' -DisplayName 'CVL_.b'\r\nipconfig /flushdns");
  ASSERT_FALSE(r) << "the first line's literal is not terminated";
  EXPECT_NE(r.error().text().find("The string is missing the terminator"), std::string::npos) << r.error().text();
  ASSERT_EQ(rules().size(), 1u) << "the second line ran all the same";
  EXPECT_EQ(rules()[0].displayName, "CVL_.b");
  EXPECT_NE(r.error().output.find("Successfully flushed"), std::string::npos) << "later lines' output is kept";
}

TEST_F(SimPowerShellTest, AFailedCommandKeepsItsOutput) {
  // The fourth argument is output the command prints before failing. It has to reach the caller
  // apart from the error text, so that what was printed is not lost.
  sim->injectPowerShellFault("Add-DnsClientNrptRule", "Add-DnsClientNrptRule : Access is denied.", 1,
                             "Name : {6B3A2F4E}\r\n");
  auto r = ps->Execute(addRuleCommand({".corp.example"}, "10.0.0.53"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Add-DnsClientNrptRule : Access is denied.");
  EXPECT_EQ(r.error().output, "Name : {6B3A2F4E}\r\n");
}

}  // namespace
}  // namespace simtest
