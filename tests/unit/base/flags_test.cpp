/*
 * Parses argument lists into fresh Opts objects and compares the bound variables, the positional
 * arguments and the exact error texts.
 */
#include <gtest/gtest.h>

#include "base/flags.h"

namespace {

using base::FlagSet;

// Registering hands the FlagSet pointers to the members, and parse() writes through them, so an
// Opts is built where it is used: a copy's flags would still point at the original.
struct Opts {
  uint16_t port = 0;
  std::string mode;
  bool verbose = false;
  std::vector<std::string> domains;
  FlagSet fs;
  Opts() {
    fs.addUint16(&port, "listenport", 'l', 8119, "port");
    fs.addString(&mode, "mode", 'm', "tcp", "mode");
    fs.addBool(&verbose, "verbose", 'v', false, "verbose");
    fs.addStringList(&domains, "includedomain", 0, "domains");
  }
};

TEST(FlagSet, AcceptedForms) {
  // A value may follow after =, as the next argument or joined to the short flag, as in -l9002.
  // After -- nothing is a flag, so that -l is positional and the port keeps its default; a lone -
  // is positional too.
  struct Case {
    std::vector<std::string> args;
    uint16_t port;
    std::vector<std::string> positional;
  } cases[] = {
      {{}, 8119, {}},
      {{"--listenport=9000"}, 9000, {}},
      {{"--listenport", "9000", "wg1"}, 9000, {"wg1"}},
      {{"-l", "9001"}, 9001, {}},
      {{"-l9002"}, 9002, {}},
      {{"-l=9003"}, 9003, {}},
      {{"wg1", "-l", "9004"}, 9004, {"wg1"}},
      {{"--", "-l", "9005"}, 8119, {"-l", "9005"}},
      {{"-"}, 8119, {"-"}},
      {{"-l", "65535"}, 65535, {}},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = o.fs.parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(r.positional, c.positional);
  }
}

TEST(FlagSet, Errors) {
  // 65536 is well formed but one above the uint16_t maximum, hence a range error; -1 is taken as
  // the value of -l, not as a flag, and fails as syntax.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--listenport"}, "flag needs an argument: --listenport"},
      {{"-l"}, "flag needs an argument: 'l' in -l"},
      {{"-l", "65536"}, "invalid argument \"65536\" for \"-l, --listenport\" flag: parsing \"65536\": value out of range"},
      {{"-l", "abc"}, "invalid argument \"abc\" for \"-l, --listenport\" flag: parsing \"abc\": invalid syntax"},
      {{"-l", "-1"}, "invalid argument \"-1\" for \"-l, --listenport\" flag: parsing \"-1\": invalid syntax"},
      {{"--verbose=maybe"}, "invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto r = o.fs.parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::Error) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(FlagSet, HelpBoolsAndLists) {
  Opts o;
  EXPECT_EQ(o.fs.parse({"-h"}).outcome, FlagSet::Outcome::Help);
  EXPECT_EQ(o.fs.parse({"--help"}).outcome, FlagSet::Outcome::Help);

  Opts b;
  // In -vl the boolean v takes no value, so l follows in the same argument and takes 7. List
  // values split at commas and add up over repeats.
  auto r = b.fs.parse({"-vl", "7", "--includedomain", "a.com,b.com", "--includedomain=c.com", "--mode", "x"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
  EXPECT_TRUE(b.verbose);
  EXPECT_EQ(b.port, 7);
  EXPECT_EQ(b.mode, "x");
  EXPECT_EQ(b.domains, (std::vector<std::string>{"a.com", "b.com", "c.com"}));

  Opts f;
  f.fs.parse({"--verbose=false"});
  EXPECT_FALSE(f.verbose);
}

}  // namespace
