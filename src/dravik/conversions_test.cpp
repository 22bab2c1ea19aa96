#include "dravik/conversions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

namespace dravik {
namespace {

std::string bytesOf(const ByteBuffer& b) { return b.str(); }

TEST(Base64, EncodeFollowsRfc4648) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text) << c.text;
  }
}

TEST(Base64, DecodeLengthRuleAndTrailingZero) {
  const struct {
    std::string text;
    std::string bytes;  // exactly the buffer's stated length
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm\r\n8=", "fo"},       // line breaks anywhere are dropped
      {"\nZ\rm8=\r\n", "fo"},
      // An "=" inside the text: the length counts it, the data stops short, the rest is zero.
      {"Zg==Zm9v", std::string("ffoo\0\0", 6)},
      // Not a multiple of four: the trailing partial group is ignored.
      {"Zm9vYg", "foo"},
      {"Zm9vY", "foo"},
      {"Zm9", ""},
      // "=" alone must not make the length wrap around.
      {"=", ""},
      {"==", ""},
      {"===", ""},
      {"====", std::string("\0", 1)},
      // Characters outside the alphabet in the first two places of a group write nothing for it.
      {"*m9vZm9v", std::string("foo") + std::string(3, '\0')},
      {"Z*9vZm9v", std::string("foo") + std::string(3, '\0')},
      {"Zm*vZm9v", std::string("f") + std::string("foo") + std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    const ByteBuffer out = base64Decode(c.text);
    EXPECT_EQ(bytesOf(out), c.bytes) << c.text;
    EXPECT_EQ(out.data()[out.size()], 0) << c.text;
  }
}

TEST(Base64, DecodeNeverWritesPastItsLength) {
  // A first group of three bytes with a length of two (the text ends in "=" but is 7 long):
  // writes are cut at the computed length. Run under the sanitizers to see a stray write.
  const ByteBuffer out = base64Decode("Zm9vYg=");
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(bytesOf(out), "fo");
}

TEST(Base64, ArbitraryTextStaysInBounds) {
  // Random texts of every shape (fill characters anywhere, line breaks, bytes outside the
  // alphabet, lengths that are not multiples of four); the sanitizer build turns any stray read
  // or write into a failure.
  std::mt19937 generator(12345);
  const std::string pool = "AZaz09+/====\r\n*-_ \x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string text(generator() % 23, ' ');
    for (char& c : text) {
      c = pool[generator() % pool.size()];
    }
    const ByteBuffer out = base64Decode(text);
    const std::string kept = removeLineBreaks(text);
    EXPECT_LE(out.size(), kept.size() / 4 * 3) << text;
    EXPECT_EQ(out.data()[out.size()], 0) << text;
    const ByteBuffer hex = hexDecode(text);
    EXPECT_EQ(hex.size(), text.size() / 2);
  }
}

TEST(Base64, RoundTripsEveryLengthUpToFifty) {
  std::string bytes;
  for (int n = 0; n <= 50; ++n) {
    const ByteBuffer back = base64Decode(base64Encode(bytes));
    ASSERT_EQ(bytesOf(back), bytes) << n;
    bytes += static_cast<char>(n * 37 + 11);
  }
}

TEST(ByteBuffer, TextStopsAtFirstZero) {
  const ByteBuffer b = base64Decode(base64Encode(std::string("ab\0cd", 5)));
  EXPECT_EQ(b.size(), 5u);
  EXPECT_EQ(b.text(), "ab");
}

TEST(Hex, EncodeAndDecode) {
  EXPECT_EQ(hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(bytesOf(hexDecode("00abff")), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hexDecode("00abff").data()[3], 0);
  // Odd length: the last character is ignored. Other characters count as 0.
  EXPECT_EQ(bytesOf(hexDecode("abc")), "\xab");
  EXPECT_EQ(bytesOf(hexDecode("AB")), std::string(1, '\0'));
  EXPECT_EQ(bytesOf(hexDecode("zf")), "\x0f");
  EXPECT_EQ(hexDecode("").size(), 0u);
}

TEST(ReverseBytes, ReversesAndKeepsTrailingZero) {
  EXPECT_EQ(bytesOf(reverseBytes(asBytes("abc"))), "cba");
  EXPECT_EQ(reverseBytes(asBytes("")).size(), 0u);
  EXPECT_EQ(reverseBytes(asBytes("ab")).data()[2], 0);
}

TEST(Trim, RemovesEveryKindOfWhiteSpace) {
  EXPECT_EQ(trim(" \t\n\v\f\rname \t\n\v\f\r"), "name");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trimLeft("  x  "), "x  ");
  EXPECT_EQ(trimRight("  x  "), "  x");
}

TEST(FieldText, ReadsTheWholeFieldAndTrims) {
  unsigned char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "SoftHSM1", 8);
  EXPECT_EQ(fieldText(label, 33), "SoftHSM1");
  EXPECT_EQ(fieldText(label), "SoftHSM1");
  // A field filled to the last byte has no terminator: exactly the field is read.
  unsigned char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(fieldText(full), "abcd");
  unsigned char zeroed[8] = {'x', 0, 'y', 0, 0, 0, 0, 0};
  EXPECT_EQ(fieldText(zeroed), "x");
  EXPECT_EQ(fieldText(full, 0), "");
}

TEST(BooleanWord, TrueOnlyForTheWordTrue) {
  const struct {
    const char* word;
    bool value;
  } cases[] = {
      {"true", true},  {"TRUE", true},   {"TrUe", true},  {" true", true}, {"\ttrue", true},
      {"truest", true}, {"false", false}, {"1", false},    {"yes", false},  {"t", false},
      {"", false},     {"tru", false},    {"xtrue", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBooleanWord(c.word), c.value) << '"' << c.word << '"';
  }
}

TEST(IntegerWord, ReadsLikeAtoi) {
  const struct {
    const char* word;
    int value;
  } cases[] = {
      {"2048", 2048}, {"2048bits", 2048}, {"abc", 0},   {"", 0},         {"-5", -5},
      {"+7", 7},      {"  12", 12},       {"- 1", 0},   {"0x10", 0},     {"3000", 3000},
      {"99999999999999999999", 2147483647},             {"-99999999999999999999", -2147483648},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIntegerWord(c.word), c.value) << '"' << c.word << '"';
  }
}

TEST(RandomAlphanumeric, DistinctCharactersOfTheAlphabet) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const std::string four = randomAlphanumeric(4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(std::set<char>(four.begin(), four.end()).size(), 4u);
  for (char c : four) {
    EXPECT_NE(alphabet.find(c), std::string::npos);
  }
  const std::string all = randomAlphanumeric(100);
  EXPECT_EQ(std::set<char>(all.begin(), all.end()), std::set<char>(alphabet.begin(), alphabet.end()));
  EXPECT_EQ(randomAlphanumeric(0), "");
}

TEST(RemoveLineBreaks, RemovesOnlyLineBreaks) {
  EXPECT_EQ(removeLineBreaks("a\r\nb\nc\rd e\t"), "abcd e\t");
}

TEST(FileExists, FilesAndFolders) {
  EXPECT_TRUE(fileExists("/"));
  EXPECT_TRUE(fileExists("/proc/self/exe"));
  EXPECT_FALSE(fileExists("/nonexistent/dravik/path"));
}

}  // namespace
}  // namespace dravik
