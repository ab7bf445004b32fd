/*
 * Tests the JSON layer. json_parse reads one strict document into a value and records the
 * top-level keys it saw twice. json_read_record pulls named fields from an object or an array,
 * json_u8 narrows a value to a byte, and json_write renders a value back as compact text. Each
 * test runs a table of inputs through these calls and checks the result or the error text, tagging
 * any failure with the input that caused it.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lumacast {
namespace {

TEST(JsonParse, AcceptsOneValueWithWhiteSpaceAround) {
  // Spaces, tabs, CR and LF around a single value are accepted, and a bare scalar counts as a
  // whole document.
  for (const char* text : {"{}", " \t\r\n[1, 2]\n", "\"x\"", "true ", "0"}) {
    EXPECT_TRUE(json_parse(text).ok()) << text;
  }
}

TEST(JsonParse, RefusesWhatStrictReadersRefuse) {
  // Nesting of 128 levels is the most allowed, so 129 opening brackets with their closers must
  // fail while the 128 below pass.
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Each entry breaks one rule: a byte-order mark, text or a second value after the first, empty
  // or blank input, comments, a trailing comma, bad bytes inside a string, single quotes, and
  // nesting one level too deep.
  for (const std::string& text :
       {std::string("\xEF\xBB\xBF{}"), std::string("{} x"), std::string("{}{}"), std::string(""),
        std::string("  "), std::string("// c\n{}"), std::string("{\"a\":1,}"),
        std::string("[1] /* c */"), std::string("\"\xC3\x28\""), std::string("'x'"), too_deep}) {
    EXPECT_FALSE(json_parse(text).ok()) << text;
  }
  const std::string deep_enough = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json_parse(deep_enough).ok());
}

// The reader must see every byte: a NUL is no end of the input, so whatever
// follows it still counts (and a raw NUL is never valid JSON).
TEST(JsonParse, ANulByteIsNoEndOfInput) {
  using namespace std::string_literals;
  for (const std::string& text : {"[1]\0junk"s, "[1]\0"s, "true\0<html>"s, "{}\0{}"s, "\0[1]"s,
                                  " \0 "s, "[1,\0 2]"s, "\"a\0b\""s}) {
    // PrintToString escapes the NUL so the trace shows it, where streaming the string would emit
    // it raw.
    SCOPED_TRACE(::testing::PrintToString(text));
    const auto result = json_parse(text);
    ASSERT_FALSE(result.ok());
    // The error must name the NUL as the cause, not just report a generic syntax failure.
    EXPECT_NE(result.error().find("NUL"), std::string::npos) << result.error();
  }
  // Escaped, it is an ordinary character of a string.
  const auto escaped = json_parse(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.ok());
  // The decoded string keeps all three characters, so an escaped NUL does not cut a value short.
  EXPECT_EQ(escaped->value[0].get<std::string>(), "a\0b"s);
}

TEST(JsonParse, ErrorNamesLineAndColumn) {
  auto result = json_parse("{\n  \"a\": x }");
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("line 2"), std::string::npos) << result.error();
  // The message is reworded for people, so the JSON library's own exception prefix must not leak
  // through.
  EXPECT_EQ(result.error().find("[json.exception"), std::string::npos) << result.error();
}

TEST(JsonParse, RepeatedTopLevelKeysAreRecordedAndTheLastValueKept) {
  auto doc = json_parse(R"({"a":1,"b":{"c":1,"c":2},"a":3})");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->value["a"], 3);
  EXPECT_EQ(doc->value["b"]["c"], 2);
  // "a" is listed once even though it appears twice, and its last value, 3, wins; the repeated "c"
  // inside "b" is resolved to its last value without being listed.
  EXPECT_EQ(doc->repeated_keys, std::vector<std::string>{"a"});
}

TEST(JsonRecord, ObjectAndArrayForms) {
  static constexpr std::array<std::string_view, 2> kFields = {"x", "y"};
  struct Case {
    const char* text;
    UnknownKeys unknown;
    const char* error;  // nullptr: accepted
  };
  // Object form matches by name in any order and array form by position. In ignore mode unknown
  // keys are skipped even when repeated, but a repeated known key, a missing one or a wrong array
  // length is an error.
  const Case cases[] = {
      {R"({"y":2,"x":1})", UnknownKeys::kRefuse, nullptr},
      {R"([1,2])", UnknownKeys::kRefuse, nullptr},
      {R"({"x":1,"y":2,"z":[{}]})", UnknownKeys::kIgnore, nullptr},
      {R"({"x":1,"y":2,"z":0,"z":1})", UnknownKeys::kIgnore, nullptr},
      {R"({"x":1,"y":2,"z":3})", UnknownKeys::kRefuse,
       "unknown field `z`, expected one of `x`, `y`"},
      {R"({"x":1})", UnknownKeys::kIgnore, "missing field `y`"},
      {R"({"x":1,"y":2,"x":1})", UnknownKeys::kIgnore, "duplicate field `x`"},
      {R"([1])", UnknownKeys::kIgnore, "invalid length 1, expected 2 elements"},
      {R"([1,2,3])", UnknownKeys::kIgnore, "invalid length 3, expected 2 elements"},
      {R"("x")", UnknownKeys::kIgnore, "invalid type: string, expected a record"},
  };
  for (const auto& c : cases) {
    auto doc = json_parse(c.text);
    ASSERT_TRUE(doc.ok()) << c.text;
    auto fields = json_read_record(*doc, kFields, c.unknown);
    if (c.error == nullptr) {
      ASSERT_TRUE(fields.ok()) << c.text << ": " << fields.error();
      // Both forms must yield the fields in kFields order, so x is 1 and y is 2.
      EXPECT_EQ(*(*fields)[0], 1) << c.text;
      EXPECT_EQ(*(*fields)[1], 2) << c.text;
    } else {
      ASSERT_FALSE(fields.ok()) << c.text;
      EXPECT_EQ(fields.error(), c.error) << c.text;
    }
  }
}

TEST(JsonFields, VersionIsAnIntegerFrom0To255) {
  // Only plain integer literals from 0 to 255 pass: 256 and -1 are out of range, 1.0 and 1e0 are
  // refused for their form even though they equal 1, and "-0" reads as 0.
  const std::pair<const char*, int> cases[] = {
      {"0", 0},    {"1", 1},      {"255", 255}, {"256", -1},  {"-1", -1}, {"1.0", -1},
      {"1e0", -1}, {"\"1\"", -1}, {"true", -1}, {"null", -1}, {"-0", 0},
  };
  for (const auto& [text, expected] : cases) {
    auto doc = json_parse(text);
    ASSERT_TRUE(doc.ok()) << text;
    auto v = json_u8(doc->value);
    if (expected < 0) {
      EXPECT_FALSE(v.has_value()) << text;
    } else {
      ASSERT_TRUE(v.has_value()) << text;
      EXPECT_EQ(*v, expected) << text;
    }
  }
}

TEST(JsonWrite, CompactSortedAndEscapedAsStored) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({ "b" : 1, "a" : [ true, null ], "B": {} })", R"({"B":{},"a":[true,null],"b":1})"},
      {R"({"k":2,"k":1})", R"({"k":1})"},
      {R"("q\"b\\s\/e\b\f\n\r\t")", R"("q\"b\\s/e\b\f\n\r\t")"},
      {R"("\u0001\u001F\u007f")", "\"\\u0001\\u001f\x7f\""},
      {R"("é€😀 \u00e9")", "\"é€😀 é\""},
      {"[100, -5, 1.5, 0.1, 1.0, 1e300, 12345678901234567890]",
       "[100,-5,1.5,0.1,1.0,1e300,12345678901234567890]"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = json_parse(in);
    ASSERT_TRUE(doc.ok()) << in;
    auto written = json_write(doc->value);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, out) << in;
  }
}

// The shortest digits that read back, with the layout of the stored files:
// plain decimals from 1e-5 up to 1e16, exponents without "+" or leading zeros
// beyond that.
TEST(JsonWrite, NumbersInTheirShortestForm) {
  // 1e15 lies below 1e16, so it is printed in full with ".0". 12345678901234567.0 lies above it
  // and becomes the nearest double in exponent form, 1.2345678901234568e16. 0.00001 stays plain,
  // while 0.000001 turns into 1e-6.
  const std::pair<const char*, const char*> cases[] = {
      {"1e-7", "1e-7"},
      {"0.0000001", "1e-7"},
      {"1e16", "1e16"},
      {"1.5e300", "1.5e300"},
      {"-2.5E-7", "-2.5e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"12345678901234567.0", "1.2345678901234568e16"},
      {"1e15", "1000000000000000.0"},
      {"1234567890123456.7", "1234567890123456.8"},
      {"1.0E+2", "100.0"},
      {"100.0", "100.0"},
      {"123.456", "123.456"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"0.1", "0.1"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"-1.5", "-1.5"},
  };
  for (const auto& [in, out] : cases) {
    auto doc = json_parse(in);
    ASSERT_TRUE(doc.ok()) << in;
    auto written = json_write(doc->value);
    ASSERT_TRUE(written.ok()) << in;
    EXPECT_EQ(*written, out) << in;
    // Stable: what was written writes back the same.
    auto again = json_parse(*written);
    ASSERT_TRUE(again.ok()) << *written;
    EXPECT_EQ(json_write(again->value).value(), out);
  }
}

TEST(JsonWrite, NumbersReadBackAsTheSameNumber) {
  // The list includes the smallest subnormal and the largest finite double, and the check is exact
  // equality, so the written digits must round-trip bit for bit.
  for (double d : {0.1, 1.0 / 3.0, 5e-324, 1.7976931348623157e308, -2.5e-7}) {
    auto written = json_write(Json(d));
    ASSERT_TRUE(written.ok());
    auto back = json_parse(*written);
    ASSERT_TRUE(back.ok()) << *written;
    EXPECT_EQ(back->value.get<double>(), d) << *written;
  }
}

TEST(JsonWrite, RefusesTextThatIsNotUtf8) {
  // Bytes that are not UTF-8 are refused rather than escaped or passed through.
  EXPECT_FALSE(json_write(Json(std::string("\xFF"))).ok());
}

}  // namespace
}  // namespace lumacast
