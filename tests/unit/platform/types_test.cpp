/*
 * Checks the small value types by turning text into values and back, with tables of accepted and
 * rejected spellings. The path tests then check how Windows-style names are mapped below a data
 * root and how the folders follow environment variables.
 */
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/types.h"

namespace {

using platform::Guid;
using platform::IPv4;
using platform::IPv4Prefix;

TEST(IPv4, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"10.0.0.1", true},  {"0.0.0.0", true},  {"255.255.255.255", true}, {"256.0.0.1", false},
               {"1.2.3", false},    {"1.2.3.4.5", false}, {"01.2.3.4", false},     {"1.2.3.-4", false},
               {"1.2.3.4 ", false}, {"", false},        {"a.b.c.d", false},        {"1..2.3", false}};
  for (const auto& c : cases) {
    auto a = IPv4::parse(c.text);
    EXPECT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      EXPECT_EQ(a->str(), c.text);
    }
  }
}

TEST(IPv4Prefix, ParseMaskContain) {
  auto p = IPv4Prefix::parse("10.1.2.3/16");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->str(), "10.1.2.3/16");
  // The prefix keeps the host part it was given; only masked() clears it, here the last 16 bits.
  EXPECT_EQ(p->masked().str(), "10.1.0.0/16");
  EXPECT_TRUE(p->contains(*IPv4::parse("10.1.255.1")));
  EXPECT_FALSE(p->contains(*IPv4::parse("10.2.0.1")));
  EXPECT_EQ(IPv4Prefix::parse("1.2.3.4")->str(), "1.2.3.4/32");
  // A /0 mask is worth its own check, because shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_TRUE(IPv4Prefix::parse("0.0.0.0/0")->contains(*IPv4::parse("8.8.8.8")));
  for (const char* bad : {"1.2.3.4/33", "1.2.3.4/", "1.2.3.4/x", "1.2.3/8"}) EXPECT_FALSE(IPv4Prefix::parse(bad)) << bad;
}

TEST(Guid, TextIsWindowsLayout) {
  Guid g;
  // Each byte holds its own index, so the text shows where every byte went: bytes 0 to 3 come out
  // as 03020100.
  for (int i = 0; i < 16; ++i) g.bytes[i] = static_cast<uint8_t>(i);
  // First three fields are little-endian in memory.
  EXPECT_EQ(g.str(), "{03020100-0504-0706-0809-0A0B0C0D0E0F}");
  EXPECT_EQ(Guid::parse(g.str()), g);
  EXPECT_EQ(Guid::parse("03020100-0504-0706-0809-0a0b0c0d0e0f"), g);
  // One digit short here, and on the next line the right digits without dashes.
  EXPECT_FALSE(Guid::parse("{03020100-0504-0706-0809-0A0B0C0D0E0}"));
  EXPECT_FALSE(Guid::parse("{030201000504070608090A0B0C0D0E0F}"));
}

TEST(EnvPaths, WindowsDataPathsResolveUnderTheRoot) {
  // The slash at the end of the root must not show up doubled in the results.
  platform::EnvPaths p("/tmp/root/");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/ProgramData/Corvel/corvelwgs/x.log", "/tmp/root/ProgramData/Corvel/corvelwgs/x.log"},
      {"c:\\ProgramData\\Corvel\\cwgsconfig", "/tmp/root/ProgramData/Corvel/cwgsconfig"},
      {"/ProgramData/Corvel/corvelwgs/pacconf", "/tmp/root/ProgramData/Corvel/corvelwgs/pacconf"},
      {"/etc/hosts", "/etc/hosts"},
      {"/ProgramDataX/y", "/ProgramDataX/y"},
      {"relative/file", "relative/file"},
  };
  // Drive letter, case and backslashes make no difference, but ProgramData must match as a whole
  // path component, so "/ProgramDataX" is left alone.
  for (const auto& c : cases) EXPECT_EQ(p.resolve(c.in), c.out) << c.in;
}

TEST(EnvPaths, DataRootAndUserFoldersFromEnvironment) {
  ::setenv("CORVEL_DATA_ROOT", "/srv/corvel", 1);
  // The environment belongs to the whole process, so each step changes it first and then builds a
  // new EnvPaths.
  EXPECT_EQ(platform::EnvPaths().dataRoot(), "/srv/corvel");
  ::unsetenv("CORVEL_DATA_ROOT");
  EXPECT_EQ(platform::EnvPaths().dataRoot(), platform::kDefaultDataRoot);

  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(platform::EnvPaths().userConfigDir().value(), "/cfg");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::EnvPaths().userConfigDir().value(), "/home/u/.config");
  EXPECT_EQ(platform::EnvPaths().homeDir().value(), "/home/u");
}

}  // namespace
