#include "base/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"corp.test", R"("corp.test")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nforged\r\t", R"("line\nforged\r\t")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"b\xc3\xbc" "cher.test", "\"b\xc3\xbc" "cher.test\""},  // valid UTF-8 kept
      {"bad\xc3", R"("bad\xc3")"},                               // cut sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.want;
}

TEST(Quote, ListsWithBlanks) {
  EXPECT_EQ(base::quoteList({}), "[]");
  EXPECT_EQ(base::quoteList({"10.0.0.1:53", "a\"b"}), R"(["10.0.0.1:53" "a\"b"])");
}

}  // namespace
