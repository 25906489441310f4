/*
 * Exercises the JSON layer in both directions with two sample records. decode() ends in a
 * from_json overload, which checks with isRecord() that it has an object and then fills members
 * through readField(); null or missing keys leave members as they were, and a wrong type becomes
 * an error naming the field. Writing goes through dump(), which escapes HTML characters, with
 * encodeValue() turning optionals into JSON first.
 */
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using base::json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// A small record exercising every field decoder.
struct Inner {
  std::uint8_t n = 0;
};
// Found by argument-dependent lookup, so it has to sit in the same namespace as the type. When
// isRecord() returns false, as for null, reading ends early and v keeps its values.
void from_json(const Json& j, Inner& v) {
  if (!base::json::isRecord(j, "Inner")) return;
  base::json::readField(j, "Inner", "n", v.n);
}

// The presets for s and u8 let a test tell a member left alone from one set to empty or zero.
struct Probe {
  std::string s = "preset";
  bool b = false;
  std::uint8_t u8 = 7;
  std::int64_t i64 = 0;
  std::optional<std::vector<std::string>> list;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
};
// The names passed here appear in the error texts compared below, such as Probe.u8, so both must
// change together.
void from_json(const Json& j, Probe& v) {
  if (!base::json::isRecord(j, "Probe")) return;
  base::json::readField(j, "Probe", "s", v.s);
  base::json::readField(j, "Probe", "b", v.b);
  base::json::readField(j, "Probe", "u8", v.u8);
  base::json::readField(j, "Probe", "i64", v.i64);
  base::json::readField(j, "Probe", "list", v.list);
  base::json::readField(j, "Probe", "inner", v.inner);
  base::json::readField(j, "Probe", "inners", v.inners);
}

// ---- dump ---------------------------------------------------------------------

TEST(JsonDump, EscapesHtmlCharactersInsideTexts) {
  struct Case {
    Json value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {Json{{"a<b", "c>d"}}, R"({"a\u003cb":"c\u003ed"})"},
      // A backslash before '<' stays an escaped backslash.
      {"\\<", R"("\\\u003c")"},
      {Json::array({"&", 1, true, nullptr}), R"(["\u0026",1,true,null])"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"tab\tnl\n\x01", R"("tab\tnl\n\u0001")"},
      {"plain é", "\"plain \xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::dump(c.value), c.want) << c.want;
}

TEST(JsonDump, KeepsInsertionOrderAndIndents) {
  // The keys are added out of alphabetical order, so an object type that sorts them would fail
  // here.
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array({1, 2});
  j["m"] = Json::object();
  j["e"] = Json::array();
  EXPECT_EQ(base::json::dump(j), R"({"z":1,"a":[1,2],"m":{},"e":[]})");
  EXPECT_EQ(base::json::dump(j, 1), "{\n \"z\": 1,\n \"a\": [\n  1,\n  2\n ],\n \"m\": {},\n \"e\": []\n}");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // The literal is split because b is a hex digit and would be read as part of the \xFF escape.
  // The byte FF cannot occur in UTF-8 and comes out as U+FFFD, the bytes EF BF BD.
  const std::string out = base::json::dump(Json("a\xFF" "b"));
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonDump, EscapedTextParsesBackToTheSameCharacters) {
  const Json original = {{"k<&>", "x<y>&z\xE2\x80\xA8"}};
  const auto back = base::json::parse(base::json::dump(original));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, original);
}

// ---- parse ----------------------------------------------------------------------

TEST(JsonParse, RejectsInvalidTextWithAnError) {
  // Comments, single quotes and trailing commas are refused, and so is the invalid byte FF, which
  // dump() would replace instead.
  const std::vector<std::string> bad = {
      "", "{", R"({"a":1,})", "[1 2]", "{} extra", "nul", "'a'", R"({"a":1} // c)", R"({"a":"\x"})", "\"\xFF\"",
  };
  for (const auto& text : bad) {
    const auto r = base::json::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_THAT(r.error().text(), HasSubstr("invalid JSON")) << text;
    // The JSON library's own exception prefix must not show in the message.
    EXPECT_THAT(r.error().text(), Not(HasSubstr("json.exception"))) << text;
  }
}

TEST(JsonParse, BoundsNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: kMaxDepth open brackets still parse, one more is refused.
  const auto ok = base::json::parse(nested(base::json::kMaxDepth));
  EXPECT_TRUE(ok.has_value());
  const auto deep = base::json::parse(nested(base::json::kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_THAT(deep.error().text(), HasSubstr("max depth"));
  // Brackets inside texts do not count.
  EXPECT_TRUE(base::json::parse("\"" + std::string(base::json::kMaxDepth + 5, '[') + "\"").has_value());
}

// ---- decode -------------------------------------------------------------------------

TEST(JsonDecode, AcceptsValuesWithinRange) {
  struct Case {
    std::string text;
    std::uint8_t u8;
    std::int64_t i64;
  };
  // The ends of both ranges: 0 and 255 for uint8, and the two int64 limits, of which the upper one
  // would lose its exact value in a double.
  const std::vector<Case> cases = {
      {R"({"u8":0,"i64":-9223372036854775808})", 0, INT64_MIN},
      {R"({"u8":255,"i64":9223372036854775807})", 255, INT64_MAX},
      {R"({"u8":17,"i64":-1})", 17, -1},
  };
  for (const auto& c : cases) {
    const auto r = base::json::decode<Probe>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->u8, c.u8) << c.text;
    EXPECT_EQ(r->i64, c.i64) << c.text;
  }
}

TEST(JsonDecode, TypeMismatchIsAnErrorNamingTheField) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Integers must be written as integers: 1.0 and 1e3 are refused although their values are whole.
  // 9223372036854775808 is one above INT64_MAX. A bad list element is reported with the element
  // type, and the path carries no index, as in Probe.inners.n for the second entry.
  const std::vector<Case> cases = {
      {R"({"u8":256})", "json: cannot unmarshal number 256 into field Probe.u8 of type uint8"},
      {R"({"u8":-1})", "json: cannot unmarshal number -1 into field Probe.u8 of type uint8"},
      {R"({"u8":1.0})", "json: cannot unmarshal number 1.0 into field Probe.u8 of type uint8"},
      {R"({"u8":"1"})", "json: cannot unmarshal string into field Probe.u8 of type uint8"},
      {R"({"u8":true})", "json: cannot unmarshal bool into field Probe.u8 of type uint8"},
      {R"({"i64":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Probe.i64 of type int64"},
      {R"({"i64":1e3})", "into field Probe.i64 of type int64"},
      {R"({"s":1})", "json: cannot unmarshal number 1 into field Probe.s of type string"},
      {R"({"s":{}})", "json: cannot unmarshal object into field Probe.s of type string"},
      {R"({"b":"true"})", "json: cannot unmarshal string into field Probe.b of type bool"},
      {R"({"b":0})", "json: cannot unmarshal number 0 into field Probe.b of type bool"},
      {R"({"list":"a"})", "json: cannot unmarshal string into field Probe.list of type list"},
      {R"({"list":["a",2]})", "json: cannot unmarshal number 2 into field Probe.list of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into field Probe.inner of type Inner"},
      {R"({"inner":{"n":300}})", "json: cannot unmarshal number 300 into field Probe.inner.n of type uint8"},
      {R"({"inners":[{"n":1},{"n":-5}]})", "json: cannot unmarshal number -5 into field Probe.inners.n of type uint8"},
      {R"([1])", "json: cannot unmarshal array into value of type Probe"},
      {R"("x")", "json: cannot unmarshal string into value of type Probe"},
  };
  for (const auto& c : cases) {
    const auto r = base::json::decode<Probe>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // A substring match, which lets the 1e3 row leave out how the number itself is printed.
    EXPECT_THAT(r.error().text(), HasSubstr(c.want)) << c.text;
  }
}

TEST(JsonDecode, InvalidTextIsAnError) {
  const auto r = base::json::decode<Probe>(R"({"u8":)");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("invalid JSON"));
}

TEST(JsonDecode, NullAndMissingKeysLeaveScalarsAndEmptyOptionals) {
  // Null counts as not given, and a key that no readField() asks for, here unknown, is ignored.
  const auto r = base::json::decode<Probe>(
      R"({"s":null,"b":null,"u8":null,"i64":null,"list":null,"inner":null,"inners":null,"unknown":[1,{"x":2}]})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->s, "preset");
  EXPECT_FALSE(r->b);
  EXPECT_EQ(r->u8, 7);
  EXPECT_EQ(r->i64, 0);
  EXPECT_FALSE(r->list.has_value());
  EXPECT_FALSE(r->inner.has_value());
  EXPECT_TRUE(r->inners.empty());

  const auto top = base::json::decode<Probe>("null");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->s, "preset");
}

TEST(JsonDecode, EmptyListDiffersFromAbsentList) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> want;
  };
  // Absent and null give no list, while [] gives an empty one; a null element is kept as an empty
  // text, so c stays at index 2.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt},
      {R"({"list":null})", std::nullopt},
      {R"({"list":[]})", std::vector<std::string>{}},
      {R"({"list":["a",null,"c"]})", std::vector<std::string>{"a", "", "c"}},
  };
  for (const auto& c : cases) {
    const auto r = base::json::decode<Probe>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->list, c.want) << c.text;
  }
}

TEST(JsonDecode, LaterDuplicateKeyWins) {
  const auto r = base::json::decode<Probe>(R"({"s":"first","s":"second"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->s, "second");
}

TEST(JsonEncode, AbsentOptionalIsNull) {
  EXPECT_EQ(base::json::dump(base::json::encodeValue(std::optional<std::vector<std::string>>{})), "null");
  // An optional holding an empty list or false has a value, so it is not written as null.
  EXPECT_EQ(base::json::dump(base::json::encodeValue(std::optional<std::vector<std::string>>{std::vector<std::string>{}})),
            "[]");
  EXPECT_EQ(base::json::dump(base::json::encodeValue(std::optional<bool>{false})), "false");
}

}  // namespace
