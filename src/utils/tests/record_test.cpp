#include "utils/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "utils/json.h"

namespace utils {
namespace {

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  static constexpr auto fields = std::tuple{field("name", &Inner::Name, omitEmpty), field("count", &Inner::Count, omitEmpty)};
};

struct Sample {
  std::string Text;
  std::int64_t Number = 0;
  bool Flag = false;
  double Ratio = 0;
  std::uint16_t Small = 0;
  std::optional<std::string> Maybe;
  std::vector<std::string> Always;
  std::optional<std::vector<Inner>> Items;
  Inner Nested;
  std::map<std::string, std::int64_t> Table;
  Any Extra;
  static constexpr auto fields = std::tuple{
      field("text", &Sample::Text),         field("number", &Sample::Number), field("flag", &Sample::Flag),
      field("ratio", &Sample::Ratio),       field("small", &Sample::Small),   field("maybe", &Sample::Maybe),
      field("always", &Sample::Always),     field("items", &Sample::Items),   field("nested", &Sample::Nested),
      field("table", &Sample::Table),       field("extra", &Sample::Extra)};
};

struct Sparse {
  std::string Text;
  std::int64_t Number = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  std::vector<std::string> List;
  std::optional<std::vector<std::string>> MaybeList;
  Inner Nested;
  Any Extra;
  static constexpr auto fields = std::tuple{
      field("text", &Sparse::Text, omitEmpty),     field("number", &Sparse::Number, omitEmpty),
      field("flag", &Sparse::Flag, omitEmpty),     field("maybe", &Sparse::Maybe, omitEmpty),
      field("list", &Sparse::List, omitEmpty),     field("maybeList", &Sparse::MaybeList, omitEmpty),
      field("nested", &Sparse::Nested, omitEmpty), field("extra", &Sparse::Extra, omitEmpty)};
};

struct TwoCase {
  std::string Lower, Upper;
  static constexpr auto fields = std::tuple{field("id", &TwoCase::Lower), field("ID", &TwoCase::Upper)};
};

std::string encodeText(std::string_view text) { return *ToJSON(std::string(text)); }

TEST(RecordEncoding, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"São Paulo €", "\"São Paulo €\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                         // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                 // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},       // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},              // a real U+FFFD stays as it is
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeText(c.in), c.out) << c.in;
}

TEST(RecordEncoding, Numbers) {
  EXPECT_EQ(*ToJSON(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(*ToJSON(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  struct Case {
    double in;
    std::string out;
  };
  const Case cases[] = {{0, "0"},         {-0.0, "-0"},       {1.5, "1.5"},        {100, "100"},
                        {0.1, "0.1"},     {1e20, "100000000000000000000"},         {1e21, "1e+21"},
                        {1e-6, "0.000001"}, {1e-7, "1e-7"},    {-2.5e-10, "-2.5e-10"}, {1.7976931348623157e308, "1.7976931348623157e+308"}};
  for (const auto& c : cases) EXPECT_EQ(*ToJSON(c.in), c.out) << c.in;
  EXPECT_EQ(*ToJSON(0.1f), "0.1");

  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    const auto encoded = ToJSON(bad);
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(encoded.error().starts_with("json: unsupported value: ")) << encoded.error();
  }
  Sample withNaN;
  withNaN.Ratio = std::nan("");
  EXPECT_FALSE(ToJSON(withNaN));
}

TEST(RecordEncoding, EveryFieldWritten) {
  Sample s;
  EXPECT_EQ(*ToJSON(s),
            R"({"text":"","number":0,"flag":false,"ratio":0,"small":0,"maybe":null,"always":[],"items":null,)"
            R"("nested":{},"table":{},"extra":null})");
  s.Text = "t";
  s.Number = -7;
  s.Flag = true;
  s.Ratio = 0.25;
  s.Small = 65535;
  s.Maybe = "";
  s.Always = {"a", "b"};
  s.Items = std::vector<Inner>{};
  s.Nested = {"n", 2};
  s.Table = {{"z", 1}, {"a", 2}};
  s.Extra = Inner{"x", 0};
  EXPECT_EQ(*ToJSON(s),
            R"({"text":"t","number":-7,"flag":true,"ratio":0.25,"small":65535,"maybe":"","always":["a","b"],)"
            R"("items":[],"nested":{"name":"n","count":2},"table":{"a":2,"z":1},"extra":{"name":"x"}})");
}

TEST(RecordEncoding, OmitEmpty) {
  Sparse s;
  EXPECT_EQ(*ToJSON(s), R"({"nested":{}})");  // a record is never left out
  s.Maybe = "";
  s.MaybeList = std::vector<std::string>{};
  s.Extra = std::string();
  // A present text or value is written; an optional list is left out when empty as when null.
  EXPECT_EQ(*ToJSON(s), R"({"maybe":"","nested":{},"extra":""})");
  s.List = {"x"};
  s.MaybeList = std::vector<std::string>{"y"};
  EXPECT_EQ(*ToJSON(s), R"({"maybe":"","list":["x"],"maybeList":["y"],"nested":{},"extra":""})");
}

TEST(RecordEncoding, AnyHoldsRecordsListsTextsAndRawJson) {
  struct Case {
    Any value;
    std::string out;
  };
  const Case cases[] = {
      {Any(), "null"},
      {Any("text <b>"), R"("text \u003cb\u003e")"},
      {Any(std::vector<Inner>{{"a", 1}, {}}), R"([{"name":"a","count":1},{}])"},
      {Any(std::optional<std::vector<std::string>>()), "null"},
      {Any(std::int64_t{42}), "42"},
      {Any::raw(" { \"a\" : [ 1 , true , null ] , \"b\" : \"<\\u00e9>\" } "), R"({"a":[1,true,null],"b":"\u003cé\u003e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*c.value.toJson(), c.out);

  const auto bad = Any::raw("{\"a\":").toJson();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "json: invalid raw JSON value: unexpected end of JSON input");
}

TEST(RecordEncoding, AnyCopiesAreDeepAndTyped) {
  Any a = Inner{"one", 1};
  Any b = a;
  b.get<Inner>()->Name = "two";
  EXPECT_EQ(a.get<Inner>()->Name, "one");
  EXPECT_EQ(b.get<Inner>()->Name, "two");
  EXPECT_EQ(a.get<std::string>(), nullptr);
  EXPECT_EQ(a.rawJson(), nullptr);
  EXPECT_EQ(*Any::raw("[1]").rawJson(), "[1]");
}

TEST(RecordDecoding, AllTypesAndLastOccurrenceWins) {
  Sample s;
  ASSERT_TRUE(FromJSON(R"( {"TEXT":"first","text":"second","Number":-12,"flag":true,"ratio":1e2,"small":65535,)"
                       R"("maybe":"m","always":["x"],"items":[{"NAME":"i","count":3}],"nested":{"name":"a"},)"
                       R"("nested":{"count":5},"table":{"k":1},"extra":{"any" : [1, "two"]},"unknown":{"deep":[1]}} )",
                       &s));
  EXPECT_EQ(s.Text, "second");
  EXPECT_EQ(s.Number, -12);
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.Ratio, 100);
  EXPECT_EQ(s.Small, 65535);
  EXPECT_EQ(s.Maybe, "m");
  EXPECT_EQ(s.Always, std::vector<std::string>{"x"});
  ASSERT_TRUE(s.Items);
  ASSERT_EQ(s.Items->size(), 1u);
  EXPECT_EQ((*s.Items)[0].Name, "i");
  EXPECT_EQ((*s.Items)[0].Count, 3);
  // Every occurrence is decoded in order into the same record, so later members add to it.
  EXPECT_EQ(s.Nested.Name, "a");
  EXPECT_EQ(s.Nested.Count, 5);
  EXPECT_EQ(s.Table.at("k"), 1);
  ASSERT_NE(s.Extra.rawJson(), nullptr);
  EXPECT_EQ(*s.Extra.rawJson(), R"({"any" : [1, "two"]})");
}

TEST(RecordDecoding, ExactKeyPreferredOverFoldedOne) {
  TwoCase t;
  ASSERT_TRUE(FromJSON(R"({"ID":"upper","id":"lower","Id":"folded"})", &t));
  EXPECT_EQ(t.Upper, "upper");
  EXPECT_EQ(t.Lower, "folded");  // "Id" matches no key exactly: the first folded match takes it
}

TEST(RecordDecoding, NullLeavesValuesAndEmptiesContainers) {
  Sample s;
  s.Text = "kept";
  s.Number = 9;
  s.Flag = true;
  s.Maybe = "gone";
  s.Always = {"gone"};
  s.Items = std::vector<Inner>{{}};
  s.Nested.Name = "kept";
  s.Extra = "gone";
  ASSERT_TRUE(FromJSON(R"({"text":null,"number":null,"flag":null,"maybe":null,"always":null,"items":null,)"
                       R"("nested":null,"extra":null})",
                       &s));
  EXPECT_EQ(s.Text, "kept");
  EXPECT_EQ(s.Number, 9);
  EXPECT_TRUE(s.Flag);
  EXPECT_FALSE(s.Maybe);
  EXPECT_TRUE(s.Always.empty());
  EXPECT_FALSE(s.Items);
  EXPECT_EQ(s.Nested.Name, "kept");
  EXPECT_TRUE(s.Extra.empty());

  ASSERT_TRUE(FromJSON("null", &s));
  EXPECT_EQ(s.Text, "kept");
}

TEST(RecordDecoding, StringsAreUnescapedAndMadeUtf8) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "é€"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},    // surrogate pair
      {R"("\ud83dx")", "\xef\xbf\xbdx"},             // lone high surrogate
      {R"("\ude00")", "\xef\xbf\xbd"},               // lone low surrogate
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},     // high surrogate followed by a non-surrogate escape
      {"\"\xff\xfe ok\"", "\xef\xbf\xbd\xef\xbf\xbd ok"},
      {"\"\xe2\x80\xa8\"", "\xe2\x80\xa8"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(FromJSON(c.json, &out)) << c.json;
    EXPECT_EQ(out, c.text) << c.json;
  }
}

TEST(RecordDecoding, SyntaxErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"text":"a")", "unexpected end of JSON input"},
      {R"({"text":"a)", "unexpected end of JSON input"},
      {R"({"text":"a"} {})", "invalid character '{' after top-level value"},
      {R"({"text":"a"}x)", "invalid character 'x' after top-level value"},
      {R"({"text" "a"})", "invalid character '\"' after object key"},
      {R"({"text":"a" "b":1})", "invalid character '\"' after object key:value pair"},
      {R"({"text":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({text:1})", "invalid character 't' looking for beginning of object key string"},
      {R"({"always":[1 2]})", "invalid character '2' after array element"},
      {R"({"always":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"text":'a'})", "invalid character '\\'' looking for beginning of value"},
      {"{\"text\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {R"({"text":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"text":"\u12g4"})", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"flag":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"flag":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"number":-})", "invalid character '}' in numeric literal"},
      {R"({"number":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"number":1e})", "invalid character '}' in exponent of numeric literal"},
      {R"({"number":01})", "invalid character '1' after object key:value pair"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {std::string(20000, '['), "invalid character '[' exceeded max depth"},
      // A syntax error is reported even when a type error comes before it.
      {R"({"number":"17",)", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.Text = "untouched";
    const auto result = FromJSON(c.json, &s);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
    EXPECT_EQ(s.Text, "untouched");
  }
}

TEST(RecordDecoding, TypeErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"text":1})", "json: cannot unmarshal number into field Sample.text of type string"},
      {R"({"text":{}})", "json: cannot unmarshal object into field Sample.text of type string"},
      {R"({"number":"17"})", "json: cannot unmarshal string into field Sample.number of type int64"},
      {R"({"number":1.5})", "json: cannot unmarshal number 1.5 into field Sample.number of type int64"},
      {R"({"number":1e3})", "json: cannot unmarshal number 1e3 into field Sample.number of type int64"},
      {R"({"number":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Sample.number of type int64"},
      {R"({"small":65536})", "json: cannot unmarshal number 65536 into field Sample.small of type uint16"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Sample.small of type uint16"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field Sample.ratio of type float64"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field Sample.flag of type bool"},
      {R"({"always":"x"})", "json: cannot unmarshal string into field Sample.always of type []string"},
      {R"({"always":[1]})", "json: cannot unmarshal number into field Sample.always of type string"},
      {R"({"items":[{"count":"x"}]})", "json: cannot unmarshal string into field Inner.items.count of type int64"},
      {R"({"nested":[]})", "json: cannot unmarshal array into field Sample.nested of type Inner"},
      {R"([])", "json: cannot unmarshal array into value of type Sample"},
      {R"("x")", "json: cannot unmarshal string into value of type Sample"},
  };
  for (const auto& c : cases) {
    Sample s;
    s.Text = "untouched";
    const auto result = FromJSON(c.json, &s);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
    EXPECT_EQ(s.Text, "untouched") << "a failed decode must leave the destination as it was";
  }
}

TEST(RecordDecoding, IntegerLimitsAndForms) {
  struct Case {
    std::string json;
    std::int64_t value;
  };
  const Case cases[] = {{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                        {"-0", 0},
                        {" 17 ", 17}};
  for (const auto& c : cases) {
    std::int64_t v = -1;
    ASSERT_TRUE(FromJSON(c.json, &v)) << c.json;
    EXPECT_EQ(v, c.value);
  }
}

TEST(RecordDecoding, DeepButAllowedNestingInAny) {
  Any any;
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  ASSERT_TRUE(FromJSON(deep, &any));
  EXPECT_EQ(*any.toJson(), deep);
}

TEST(RecordDecoding, ListsOfRecordsAndNullDestination) {
  std::vector<Inner> list{{"old", 1}};
  ASSERT_TRUE(FromJSON(R"([{"name":"a"},{"count":2}])", &list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].Count, 2);

  std::vector<Inner>* nowhere = nullptr;
  const auto result = FromJSON("[]", nowhere);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "output should is pointer");
}

TEST(RecordRoundTrip, EncodedRecordsDecodeToTheSameText) {
  Sample s;
  s.Text = "<tag> & \u2028 é";
  s.Number = std::numeric_limits<std::int64_t>::min();
  s.Ratio = 1e-7;
  s.Maybe = "";
  s.Items = std::vector<Inner>{{"a", 1}};
  s.Extra = std::vector<std::string>{"x"};
  const std::string first = *ToJSON(s);
  Sample back;
  ASSERT_TRUE(FromJSON(first, &back));
  EXPECT_EQ(*ToJSON(back), first);
}

}  // namespace
}  // namespace utils
