/*
 * Checks how command-line arguments turn into a mode of operation, along with the texts, paths and
 * ids the tool derives from plain values. Arguments go through a flag parser that fills the
 * options and leaves the positional ones over; decideMode then weighs both and gives either a mode
 * with its addresses or a reason for refusing. Most combinations sit in one table, while the
 * parser's own rules have separate tests because a parse error never gets as far as the decision.
 */
#include "proxytool/options.h"

#include <gtest/gtest.h>

#include "base/flags.h"
#include "proxytool/context.h"

namespace proxytool {
namespace {

struct Parsed {
  Options opts;
  base::FlagSet::ParseResult res;
};

// registerOptions ties the flags to p.opts and so must run before the parse. Option values arrive
// in opts; positional arguments, outcome and error text arrive in res.
Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  base::FlagSet flags;
  registerOptions(flags, p.opts);
  p.res = flags.parse(args);
  return p;
}

struct ModeCase {
  std::vector<std::string> args;
  Decision::Outcome outcome;
  Mode mode;
  // With two positional arguments a Run row fills host and port and leaves the dest pair empty;
  // with four, the first two are the proxy and the last two the destination.
  std::string host, port, destHost, destPort, message;
};

class ModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeTable, DecidesAsTheTableSays) {
  const ModeCase& c = GetParam();
  Parsed p = parse(c.args);
  // Stops at a parser error, so that a failure further down is decideMode's and not the parser's.
  ASSERT_EQ(p.res.outcome, base::FlagSet::Outcome::Ok) << p.res.error;
  Decision d = decideMode(p.res.positional, p.opts);
  EXPECT_EQ(d.outcome, c.outcome);
  // Mode and addresses are compared for Run only. In other rows Mode::Unknown and the empty
  // strings are fillers that nothing checks.
  if (c.outcome == Decision::Outcome::Run) {
    EXPECT_EQ(d.mode, c.mode);
    EXPECT_EQ(d.host, c.host);
    EXPECT_EQ(d.port, c.port);
    EXPECT_EQ(d.destHost, c.destHost);
    EXPECT_EQ(d.destPort, c.destPort);
  } else {
    // Usage rows expect an empty message. Port rows tell two refusals apart: "0" is a readable
    // number that is not allowed, while "65536" and "abc" fail as numbers and carry the parse
    // error.
    EXPECT_EQ(d.message, c.message);
  }
}

using O = Decision::Outcome;
// The rows fix the precedence of the flags. With two positional arguments -c, -d and -r each need
// -l; -c together with -d is refused, -c wins over -r, and -d wins over -r. Without them -l alone
// decides: {"host", "22"} is SshProxy, and adding "-l 2222" makes it TcpProxy. Four positional
// arguments need -d and must not have -l. No name generator is given, so gtest numbers the rows
// from 0, and a row put in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModeTable,
    ::testing::Values(
        // Two positional arguments.
        ModeCase{{"-c", "-d", "-l", "8080", "h", "22"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-c", "h", "22"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-c", "-l", "8080", "gw", "443"}, O::Run, Mode::HttpConnectProxy, "gw", "443", "", "", ""},
        // The bastion host is not tested for emptiness.
        ModeCase{{"-c", "-l", "8080", "", "443"}, O::Run, Mode::HttpConnectProxy, "", "443", "", "", ""},
        ModeCase{{"-c", "-r", "-l", "8080", "gw", "443"}, O::Run, Mode::HttpConnectProxy, "gw", "443", "", "", ""},
        ModeCase{{"-d", "h", "443"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-d", "-l", "8080", "tier", "443"}, O::Run, Mode::HttpConnectDaisyChain, "tier", "443", "", "", ""},
        ModeCase{{"-d", "-r", "-l", "8080", "tier", "443"}, O::Run, Mode::HttpConnectDaisyChain, "tier", "443", "", "",
                 ""},
        ModeCase{{"-d", "-l", "8080", "", "443"}, O::EmptyHost, Mode::Unknown, "", "", "", "", "empty proxy host"},
        ModeCase{{"-r", "h", "443"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-r", "-l", "8080", "tier", "443"}, O::Run, Mode::RdpGateway, "tier", "443", "", "", ""},
        ModeCase{{"-r", "-l", "8080", "", "443"}, O::EmptyHost, Mode::Unknown, "", "", "", "", "empty proxy host"},
        ModeCase{{"host", "22"}, O::Run, Mode::SshProxy, "host", "22", "", "", ""},
        ModeCase{{"-l", "2222", "host", "22"}, O::Run, Mode::TcpProxy, "host", "22", "", "", ""},
        // The destination host of modes 2 and 3 is not tested either.
        ModeCase{{"", "22"}, O::Run, Mode::SshProxy, "", "22", "", "", ""},
        // Four positional arguments.
        ModeCase{{"-d", "tier", "443", "db", "5432"}, O::Run, Mode::SshConnectDaisyChain, "tier", "443", "db", "5432",
                 ""},
        ModeCase{{"-d", "-l", "9000", "tier", "443", "db", "5432"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"tier", "443", "db", "5432"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-d", "", "443", "db", "22"}, O::EmptyHost, Mode::Unknown, "", "", "", "", "empty proxy host"},
        ModeCase{{"-d", "tier", "443", "", "22"}, O::EmptyHost, Mode::Unknown, "", "", "", "", "empty dest host"},
        ModeCase{{"-d", "tier", "0", "db", "22"}, O::PortError, Mode::Unknown, "", "", "", "", "invalid port number 0"},
        ModeCase{{"-d", "tier", "443", "db", "x"}, O::PortError, Mode::Unknown, "", "", "", "",
                 "strconv.ParseUint: parsing \"x\": invalid syntax"},
        // Other counts.
        ModeCase{{}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"a"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"a", "1", "b"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        ModeCase{{"-d", "a", "1", "b", "2", "c"}, O::Usage, Mode::Unknown, "", "", "", "", ""},
        // Ports.
        ModeCase{{"host", "0"}, O::PortError, Mode::Unknown, "", "", "", "", "invalid port number 0"},
        ModeCase{{"host", "65536"}, O::PortError, Mode::Unknown, "", "", "", "",
                 "strconv.ParseUint: parsing \"65536\": value out of range"},
        ModeCase{{"host", "abc"}, O::PortError, Mode::Unknown, "", "", "", "",
                 "strconv.ParseUint: parsing \"abc\": invalid syntax"},
        ModeCase{{"host", "65535"}, O::Run, Mode::SshProxy, "host", "65535", "", "", ""}));

TEST(ProxyOptions, IncludeDomainRepeatsAndSplitsAtCommas) {
  // Short form, long form and the form with an equals sign all append to one list. Values keep the
  // order of the command line, and a later flag does not replace an earlier one.
  Parsed p = parse({"-i", "corp,intranet", "--includedomain", "lab", "--includedomain=x,y"});
  ASSERT_EQ(p.res.outcome, base::FlagSet::Outcome::Ok);
  EXPECT_EQ(p.opts.includeDomains, (std::vector<std::string>{"corp", "intranet", "lab", "x", "y"}));
}

TEST(ProxyOptions, ListenPortOutOfRangeIsRejectedByTheParser) {
  // 70000 does not fit a port, and the flag parser itself refuses it. Positional ports are plain
  // strings to the parser and are judged later, in decideMode.
  Parsed p = parse({"-l", "70000", "h", "1"});
  EXPECT_EQ(p.res.outcome, base::FlagSet::Outcome::Error);
  EXPECT_NE(p.res.error.find("value out of range"), std::string::npos) << p.res.error;
}

TEST(ProxyOptions, ProxyAndNoSystemProxyAreRead) {
  // -p takes the next argument whole, scheme and port included, while -n only switches a setting
  // on.
  Parsed p = parse({"-p", "https://proxy:3128", "-n", "h", "22"});
  EXPECT_EQ(p.opts.proxy, "https://proxy:3128");
  EXPECT_TRUE(p.opts.noSystemProxy);
}

TEST(ProxyUsage, IsTheLiteralWithTheProgramNameInSixPlaces) {
  // 519 bytes with the six placeholders as two-character "%s".
  EXPECT_EQ(usageText("%s").size(), 519u);
  std::string u = usageText("corvelproxy");
  // Each placeholder of two characters gives way to a name of 11, so the text grows by 6 * 9 = 54
  // bytes, from 519 to 573. Any edit of the usage text must update the 519 in both places.
  EXPECT_EQ(u.size(), 519u + 6 * (std::string("corvelproxy").size() - 2));
  EXPECT_NE(u.find("\t[SSH CONNECT proxy daisy chain]\tcorvelproxy -d proxy_host"), std::string::npos);
  EXPECT_TRUE(u.starts_with("Usage:\n\t[SSH proxy] corvelproxy dest_host dest_port\n"));
  EXPECT_TRUE(u.ends_with("\t-n, --nosystemproxy: Disable use of system proxy [optional]\n"));
}

TEST(ProxyModes, DisplayNames) {
  // The numbers are fixed along with the names, so reordering the modes breaks this test. Number 8
  // lies past the last named mode and gets the same text as 1.
  EXPECT_EQ(modeLookup(0), "Unknown");
  EXPECT_EQ(modeLookup(1), "Illegal");
  EXPECT_EQ(modeLookup(2), "SSH Proxy");
  EXPECT_EQ(modeLookup(3), "TCP Proxy");
  EXPECT_EQ(modeLookup(4), "HTTP CONNECT Proxy Daisy Chain");
  EXPECT_EQ(modeLookup(5), "SSH CONNECT Proxy Daisy Chain");
  EXPECT_EQ(modeLookup(6), "RDP Gateway");
  EXPECT_EQ(modeLookup(7), "Tunnel");
  EXPECT_EQ(modeLookup(8), "Illegal");
}

TEST(ProxyFiles, NamesOfFoldersAndFiles) {
  EXPECT_EQ(logFileName("/h/logs", 9000), "/h/logs/proxy-port-9000.log");
  // Port 0 means there is no port to name, and the file name loses its port part.
  EXPECT_EQ(logFileName("/h/logs", 0), "/h/logs/proxy.log");
  EXPECT_EQ(logFolder("/home/u"), "/home/u/AppData/Roaming/corvelapp/logs/corvelproxy");
  // This path ends in a slash while the log and config folders do not, which matters to code that
  // appends a name.
  EXPECT_EQ(appFolder("/home/u"), "/home/u/AppData/Roaming/corvelapp/");
  EXPECT_EQ(configFolder("/home/u/.config"), "/home/u/.config/corvelapp");
  // The login tests search error texts for these file names, so renaming one affects them too.
  Configuration c = configurationFor("/cfg/corvelapp");
  EXPECT_EQ(c.KeyFile, "/cfg/corvelapp/login-key.pem");
  EXPECT_EQ(c.CertFile, "/cfg/corvelapp/login-cert.pem");
  EXPECT_EQ(c.CACertFile, "/cfg/corvelapp/login-cacert.pem");
}

TEST(ProxyState, ConnTagCountsFromOne) {
  ConnTag t;
  EXPECT_EQ(t.NewID(), "cid-1");
  EXPECT_EQ(t.NewID(), "cid-2");
}

}  // namespace
}  // namespace proxytool
