#include "biometric/bmp_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace biometric {
namespace {

std::uint32_t le32(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// Grey value of pixel (x, y) of a decoded picture, y counted from the top.
int grey(const Picture& p, std::uint32_t x, std::uint32_t y) { return p.rgb[(y * p.width + x) * 3]; }

TEST(GrayHeader, MatchesTheDriversLayoutByteForByte) {
  const std::string text = grayBmpHeaderHex(320, 480);
  ASSERT_EQ(text.size(), 2156u);
  EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << "upper case";
  auto h = decodeHex(text);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 'B');
  EXPECT_EQ((*h)[1], 'M');
  EXPECT_EQ(le32(*h, 2), 154678u);
  EXPECT_EQ(le32(*h, 6), 0u);
  EXPECT_EQ(le32(*h, 10), 1078u);
  EXPECT_EQ(le32(*h, 14), 40u);
  EXPECT_EQ(le32(*h, 18), 320u);
  EXPECT_EQ(le32(*h, 22), 480u);
  EXPECT_EQ(le16(*h, 26), 1);
  EXPECT_EQ(le16(*h, 28), 8);
  for (std::size_t at = 30; at < 54; at += 4) EXPECT_EQ(le32(*h, at), 0u) << at;
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(le32(*h, 54 + 4 * i), static_cast<std::uint32_t>(i | i << 8 | i << 16)) << i;
  }
  auto secugen = decodeHex(grayBmpHeaderHex(300, 400));
  ASSERT_TRUE(secugen);
  EXPECT_EQ(le32(*secugen, 2), 121078u);
  EXPECT_EQ(le32(*secugen, 18), 300u);
  EXPECT_EQ(le32(*secugen, 22), 400u);
}

TEST(Hex, AcceptsBothCasesAndRejectsOtherText) {
  EXPECT_EQ(decodeHex("0aFf").value(), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(decodeHex("").value(), Bytes{});
  for (const char* bad : {"0", "abc", "0g", "0x12", " 12", "12 "}) {
    EXPECT_FALSE(decodeHex(bad)) << bad;
  }
}

struct FrameCase {
  bool reverse;
  bool invert;
  Bytes frameAfter;
};

TEST(AppendBmpHeader, ReversesAndInvertsTheFrameInPlace) {
  const FrameCase cases[] = {
      {true, true, {0xFB, 0xFC, 0xFD, 0xFE}},
      {true, false, {0x04, 0x03, 0x02, 0x01}},
      {false, true, {0x01, 0x02, 0x03, 0x04}},  // inversion needs reversal
      {false, false, {0x01, 0x02, 0x03, 0x04}},
  };
  for (const auto& c : cases) {
    Bytes frame{1, 2, 3, 4};
    auto bmp = AppendBmpHeader(grayBmpHeaderHex(4, 1), frame, c.reverse, c.invert);
    ASSERT_TRUE(bmp) << bmp.error();
    EXPECT_EQ(frame, c.frameAfter) << c.reverse << c.invert;
  }
}

TEST(AppendBmpHeader, TopLeftFirstFrameComesOutUprightAnd24Bit) {
  // 4 x 2 frame, rows top to bottom: 10 20 30 35 / 40 50 60 65.
  Bytes frame{10, 20, 30, 35, 40, 50, 60, 65};
  auto bmp = AppendBmpHeader(grayBmpHeaderHex(4, 2), frame, true, false);
  ASSERT_TRUE(bmp) << bmp.error();
  const Bytes& b = *bmp;
  const std::size_t stride = 12;
  ASSERT_EQ(b.size(), 54 + stride * 2);
  EXPECT_EQ(le32(b, 2), b.size());
  EXPECT_EQ(le32(b, 10), 54u);
  EXPECT_EQ(le32(b, 14), 40u);
  EXPECT_EQ(le32(b, 18), 4u);
  EXPECT_EQ(le32(b, 22), 2u);
  EXPECT_EQ(le16(b, 28), 24);
  EXPECT_EQ(le32(b, 30), 0u);
  // Stored bottom-up: the first stored row is the bottom row 40 50 60 65.
  EXPECT_EQ(Bytes(b.begin() + 54, b.begin() + 66), (Bytes{40, 40, 40, 50, 50, 50, 60, 60, 60, 65, 65, 65}));
  auto picture = decodeBmp(b);
  ASSERT_TRUE(picture);
  EXPECT_EQ(grey(*picture, 0, 0), 10);
  EXPECT_EQ(grey(*picture, 3, 0), 35);
  EXPECT_EQ(grey(*picture, 0, 1), 40);
}

TEST(AppendBmpHeader, BadHeaderFailsBeforeTheFrameIsTouched) {
  Bytes frame{1, 2, 3, 4};
  auto bmp = AppendBmpHeader("42XD", frame, true, true);
  ASSERT_FALSE(bmp);
  EXPECT_EQ(frame, (Bytes{1, 2, 3, 4}));
}

TEST(AppendBmpHeader, FrameShorterThanAnnouncedFailsWithTheDecoderError) {
  for (std::size_t size : {0, 1, 100, 320 * 480 - 1}) {
    Bytes frame(size, 0x80);
    auto bmp = AppendBmpHeader(grayBmpHeaderHex(320, 480), frame, true, true);
    ASSERT_FALSE(bmp) << size;
    EXPECT_EQ(bmp.error(), "unexpected EOF");
  }
  Bytes exact(320 * 480, 0x80);
  EXPECT_TRUE(AppendBmpHeader(grayBmpHeaderHex(320, 480), exact, true, true));
}

TEST(AppendBmpHeader, HeaderThatIsNoBmpFails) {
  Bytes frame{1, 2, 3};
  auto empty = AppendBmpHeader("", frame, false, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "image: unknown format");
  auto png = AppendBmpHeader("89504E470D0A1A0A", frame, false, false);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "image: unknown format");
}

// A BMP header with chosen fields, for the decoder's refusals.
Bytes header(std::int32_t width, std::int32_t height, std::uint16_t bits, std::uint32_t compression = 0,
             std::uint32_t infoSize = 40, std::uint32_t colours = 0, std::uint32_t pixelOffset = 54) {
  Bytes h(54, 0);
  h[0] = 'B';
  h[1] = 'M';
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&h[at], &v, 4); };
  put32(10, pixelOffset);
  put32(14, infoSize);
  put32(18, static_cast<std::uint32_t>(width));
  put32(22, static_cast<std::uint32_t>(height));
  h[26] = 1;
  h[28] = static_cast<std::uint8_t>(bits);
  put32(30, compression);
  put32(46, colours);
  return h;
}

struct DecodeCase {
  const char* what;
  Bytes file;
  const char* error;
};

TEST(DecodeBmp, RefusesMalformedFilesWithoutReadingPastThem) {
  const Bytes small = header(1, 1, 24);
  Bytes hugeFrame = header(0x7fffffff, 0x7fffffff, 24);
  hugeFrame.resize(200, 0);
  Bytes shortPalette = header(2, 2, 8, 0, 40, 0, 1078);
  shortPalette.resize(300, 0);
  Bytes offsetInsideHeader = header(1, 1, 24, 0, 40, 0, 20);
  offsetInsideHeader.resize(60, 0);
  Bytes offsetPastEnd = header(1, 1, 24, 0, 40, 0, 5000);
  const DecodeCase cases[] = {
      {"empty", {}, "image: unknown format"},
      {"magic only", {'B', 'M'}, "unexpected EOF"},
      {"truncated info header", Bytes(small.begin(), small.begin() + 30), "unexpected EOF"},
      {"huge size, little data", hugeFrame, "unexpected EOF"},
      {"4 bits per pixel", header(2, 2, 4), "bmp: unsupported BMP image"},
      {"run-length compressed", header(2, 2, 8, 1), "bmp: unsupported BMP image"},
      {"old 12-byte info header", header(2, 2, 24, 0, 12), "bmp: unsupported BMP image"},
      {"negative width", header(-2, 2, 24), "bmp: unsupported BMP image"},
      // Found by fuzzing: no columns and 2^30 rows passed every size check and took seconds.
      {"no columns, 2^30 rows", header(0, 0x40000000, 24), "bmp: unsupported BMP image"},
      {"no columns, top-down", header(0, -5, 8), "bmp: unsupported BMP image"},
      {"no rows", header(2, 0, 24), "bmp: unsupported BMP image"},
      {"palette of 300 colours", header(2, 2, 8, 0, 40, 300), "bmp: unsupported BMP image"},
      {"palette cut short", shortPalette, "unexpected EOF"},
      {"pixels inside the header", offsetInsideHeader, "bmp: invalid format"},
      {"pixels past the end", offsetPastEnd, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto picture = decodeBmp(c.file);
    ASSERT_FALSE(picture) << c.what;
    EXPECT_EQ(picture.error(), c.error) << c.what;
  }
}

TEST(DecodeBmp, ReadsTopDownRowsAndShortPalettes) {
  // 2 x 2 top-down, 8 bits, a palette of 2 colours; index 7 lies outside it and reads black.
  Bytes file = header(2, -2, 8, 0, 40, 2, 62);
  Bytes palette{0, 0, 255, 0, 255, 0, 0, 0};  // red, blue (stored blue, green, red, 0)
  file.insert(file.end(), palette.begin(), palette.end());
  Bytes rows{0, 1, 0, 0, 1, 7, 0, 0};
  file.insert(file.end(), rows.begin(), rows.end());
  auto picture = decodeBmp(file);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->rgb, (Bytes{255, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 0}));
}

TEST(EncodeBmp24, PadsRowsToFourBytes) {
  Picture p{3, 2, Bytes(18, 7)};
  const Bytes b = encodeBmp24(p);
  ASSERT_EQ(b.size(), 54u + 12 * 2);
  EXPECT_EQ(Bytes(b.begin() + 54 + 9, b.begin() + 54 + 12), (Bytes{0, 0, 0}));
  auto back = decodeBmp(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rgb, p.rgb);
}

// Damaged headers in front of small frames: every outcome is a picture or an error, never a read past
// the bytes given (run under -fsanitize=address,undefined to see it).
TEST(AppendBmpHeader, SurvivesDamagedHeaders) {
  const Bytes good = decodeHex(grayBmpHeaderHex(8, 8)).value();
  std::mt19937 random(2024);
  for (int round = 0; round < 3000; ++round) {
    Bytes header = good;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      // Mostly the 54 header bytes, where the sizes and offsets live.
      const std::size_t at = random() % 4 == 0 ? random() % header.size() : random() % 54;
      header[at] = static_cast<std::uint8_t>(random());
    }
    header.resize(header.size() - (random() % 3 == 0 ? random() % header.size() : 0));
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : header) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 15]);
    }
    Bytes frame(random() % 100);
    auto bmp = AppendBmpHeader(text, frame, true, true);
    if (bmp) {
      auto again = decodeBmp(*bmp);
      ASSERT_TRUE(again) << "what we write we can read";
    }
  }
}

TEST(Mirror, SwapsColumnsOfEveryRow) {
  Picture p{3, 2, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 6, 6, 6}};
  mirrorLeftRight(p);
  EXPECT_EQ(p.rgb, (Bytes{3, 3, 3, 2, 2, 2, 1, 1, 1, 6, 6, 6, 5, 5, 5, 4, 4, 4}));
}

}  // namespace
}  // namespace biometric
