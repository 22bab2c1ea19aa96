// The WSQ codec: filter bank, subband layout, Huffman tables, and round trips of synthetic prints.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "entropy.h"
#include "fingerprint.h"
#include "format.h"
#include "wavelet.h"
#include "wsq.h"

namespace {

using namespace wsq;
using namespace wsq::detail;

GreyImage syntheticPrint(int width, int height, std::uint32_t seed) {
  auto print = standin::makeFingerprint(width, height, seed);
  return GreyImage{width, height, std::move(print.pixels)};
}

double psnr(const GreyImage& a, const GreyImage& b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    squared += d * d;
  }
  double mse = squared / a.pixels.size();
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Each analysis output is the published filter applied around its own sample: lowpass outputs sit on
// even samples with the 9 taps, highpass outputs on odd samples with the 7 taps.
TEST(WaveletTest, AnalysisOfAnImpulseGivesTheFilterTaps) {
  for (int impulse : {32, 33}) {
    constexpr int n = 64;
    std::vector<float> signal(n, 0.0f), scratch(n);
    signal[impulse] = 1.0f;
    analyse(signal.data(), n, 1, false, scratch.data());
    for (int k = 0; k < n / 2; ++k) {
      int low = std::abs(impulse - 2 * k);
      int high = std::abs(impulse - 2 * k - 1);
      double expectedLow = low < static_cast<int>(kLowpass.size()) ? kLowpass[low] : 0.0;
      double expectedHigh = high < static_cast<int>(kHighpass.size()) ? kHighpass[high] : 0.0;
      EXPECT_NEAR(signal[k], expectedLow, 1e-6) << "impulse " << impulse << " lowpass " << k;
      EXPECT_NEAR(signal[n / 2 + k], expectedHigh, 1e-6) << "impulse " << impulse << " highpass " << k;
    }
  }
}

// The transform filters all columns of a region at once; it must equal filtering each column alone.
TEST(WaveletTest, SplitFiltersRowsThenEachColumn) {
  constexpr int width = 23, height = 17;
  for (bool inverted : {false, true}) {
    std::mt19937 rng(inverted);
    std::uniform_real_distribution<float> value(-100, 100);
    std::vector<float> image(width * height);
    for (float& v : image) v = value(rng);
    std::vector<float> expected = image, scratch(64);
    for (int y = 0; y < height; ++y) analyse(&expected[y * width], width, 1, inverted, scratch.data());
    for (int x = 0; x < width; ++x) analyse(&expected[x], height, width, inverted, scratch.data());
    Layout one;
    one.splits.push_back(Split{Rect{0, 0, width, height}, inverted, inverted});
    forwardTransform(image, width, one);
    for (int i = 0; i < width * height; ++i) ASSERT_NEAR(image[i], expected[i], 1e-3) << "inverted " << inverted << " at " << i;
  }
}

TEST(WaveletTest, InverseTransformRestoresTheImage) {
  struct Size { int width, height; };
  for (Size size : {Size{320, 480}, Size{300, 400}, Size{37, 53}, Size{5, 3}, Size{1, 1}}) {
    std::mt19937 rng(size.width);
    std::uniform_real_distribution<float> value(-128, 128);
    std::vector<float> image(static_cast<std::size_t>(size.width) * size.height);
    for (float& v : image) v = value(rng);
    const auto original = image;
    const Layout layout = layoutFor(size.width, size.height);
    forwardTransform(image, size.width, layout);
    inverseTransform(image, size.width, layout);
    float worst = 0;
    for (std::size_t i = 0; i < image.size(); ++i) worst = std::max(worst, std::fabs(image[i] - original[i]));
    EXPECT_LT(worst, 2e-3) << size.width << "x" << size.height;
  }
}

// The 64 subbands cover every coefficient exactly once, and the decomposition is 20 splits deep.
TEST(WaveletTest, SubbandsTileTheImage) {
  for (auto [width, height] : {std::pair{320, 480}, std::pair{300, 400}, std::pair{545, 622}}) {
    const Layout layout = layoutFor(width, height);
    EXPECT_EQ(layout.splits.size(), 20u);
    std::vector<int> covered(static_cast<std::size_t>(width) * height, 0);
    for (const Rect& band : layout.subbands) {
      for (int y = band.y; y < band.y + band.height; ++y) {
        for (int x = band.x; x < band.x + band.width; ++x) ++covered[static_cast<std::size_t>(y) * width + x];
      }
    }
    EXPECT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; })) << width << "x" << height;
  }
  const Layout layout = layoutFor(320, 480);
  EXPECT_EQ(layout.subbands[0].width, 10);   // five halvings
  EXPECT_EQ(layout.subbands[0].height, 15);
  EXPECT_EQ(layout.subbands[51].width, 80);  // two halvings
  EXPECT_EQ(layout.subbands[52].width, 80);
  EXPECT_EQ(layout.subbands[52].x, 160);
}

TEST(HuffmanTest, SkewedFrequenciesStayWithinSixteenBitsAndRoundTrip) {
  std::array<std::uint32_t, 256> frequencies{};
  std::uint32_t a = 1, b = 1;
  for (int symbol = 1; symbol <= 40; ++symbol) {  // Fibonacci weights make the deepest possible tree
    frequencies[symbol] = a;
    std::uint32_t next = a + b;
    a = b;
    b = next;
  }
  const HuffmanTable table = buildTable(frequencies);
  EXPECT_EQ(table.values.size(), 40u);
  const CodeBook book = codeBook(table);
  for (int symbol = 1; symbol <= 40; ++symbol) {
    ASSERT_GT(book.length[symbol], 0);
    ASSERT_LE(book.length[symbol], 16);
    EXPECT_NE(book.code[symbol], (1u << book.length[symbol]) - 1) << "all-ones code for " << symbol;
  }
  std::vector<std::uint8_t> bytes;
  BitWriter writer(bytes);
  for (int symbol = 1; symbol <= 40; ++symbol) writer.put(book.code[symbol], book.length[symbol]);
  writer.flush();
  std::vector<std::uint8_t> unstuffed;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unstuffed.push_back(bytes[i]);
    if (bytes[i] == 0xFF) ++i;  // skip the stuffed zero
  }
  BitReader reader(unstuffed);
  Decoder decoder(table);
  for (int symbol = 1; symbol <= 40; ++symbol) EXPECT_EQ(decoder.next(reader), symbol);
}

TEST(EntropyTest, TokensCoverRunsAndEscapes) {
  std::vector<std::int32_t> coefficients(300, 0);
  coefficients.push_back(74);
  coefficients.push_back(-73);
  coefficients.push_back(75);
  coefficients.push_back(-300);
  coefficients.insert(coefficients.end(), 150, 0);
  coefficients.push_back(1);
  coefficients.insert(coefficients.end(), 7, 0);
  std::vector<Token> tokens;
  tokenize(coefficients, tokens);
  std::vector<int> symbols;
  for (const Token& t : tokens) symbols.push_back(t.symbol);
  EXPECT_EQ(symbols, (std::vector<int>{kRun16, 254, 107, kPositive8, kNegative16, kRun8, 181, 7}));
  EXPECT_EQ(tokens[0].extra, 300);
  EXPECT_EQ(tokens[3].extra, 75);
  EXPECT_EQ(tokens[4].extra, 300);
}

struct RoundTrip {
  int width;
  int height;
  std::uint32_t seed;
};

void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.width << "x" << c.height << " seed " << c.seed; }

class WsqRoundTripTest : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(WsqRoundTripTest, DecodesWhatItEncodedAtTheTargetRate) {
  const RoundTrip c = GetParam();
  const GreyImage image = syntheticPrint(c.width, c.height, c.seed);
  auto file = encode(image);
  ASSERT_TRUE(file) << file.error();
  auto decoded = decode(*file);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->width, c.width);
  ASSERT_EQ(decoded->height, c.height);
  EXPECT_GE(psnr(image, *decoded), 30.0);
  // 0.75 bits per pixel of coded data plus about a kilobyte of tables.
  const double bitsPerPixel = file->size() * 8.0 / (c.width * c.height);
  EXPECT_GT(bitsPerPixel, 0.6);
  EXPECT_LT(bitsPerPixel, 1.0);

  auto markers = markerSequence(*file);
  ASSERT_TRUE(markers) << markers.error();
  EXPECT_EQ(*markers, (std::vector<std::uint16_t>{kSOI, kCOM, kDTT, kDQT, kDHT, kDHT, kSOF, kSOB, kSOB, kSOB, kEOI}));
  auto frame = readFrameHeader(*file);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, c.width);
  EXPECT_EQ(frame->height, c.height);
  EXPECT_EQ(frame->black, 0);
  EXPECT_EQ(frame->white, 255);
}

INSTANTIATE_TEST_SUITE_P(Prints, WsqRoundTripTest,
                         ::testing::Values(RoundTrip{320, 480, 1}, RoundTrip{320, 480, 2}, RoundTrip{300, 400, 3},
                                           RoundTrip{300, 400, 4}));

// NIST's reader takes the resolution from the comment only when it opens with "NIST_COM <lines>".
TEST(WsqTest, CommentFollowsTheNistAttributeLayout) {
  auto file = encode(syntheticPrint(300, 400, 6));
  ASSERT_TRUE(file) << file.error();
  // SOI, then the comment segment: marker, 16-bit length (itself included), text.
  ASSERT_GT(file->size(), 6u);
  ASSERT_EQ(((*file)[2] << 8) | (*file)[3], kCOM);
  const std::size_t length = ((*file)[4] << 8) | (*file)[5];
  const std::string text(file->begin() + 6, file->begin() + 4 + length);
  EXPECT_EQ(text, "NIST_COM 7\nPIX_WIDTH 300\nPIX_HEIGHT 400\nPIX_DEPTH 8\nPPI 500\nLOSSY 1\nCOLORSPACE GRAY");
}

TEST(WsqTest, HigherRatesGiveBetterPictures) {
  const GreyImage image = syntheticPrint(300, 400, 5);
  double previous = 0;
  for (double rate : {0.3, 0.75, 2.0}) {
    auto file = encode(image, EncodeOptions{rate});
    ASSERT_TRUE(file);
    auto decoded = decode(*file);
    ASSERT_TRUE(decoded);
    double quality = psnr(image, *decoded);
    EXPECT_GT(quality, previous) << "rate " << rate;
    previous = quality;
  }
}

TEST(WsqTest, FlatAndTinyImagesStillRoundTrip) {
  for (auto [width, height, grey] : {std::tuple{64, 64, 200}, std::tuple{7, 5, 0}, std::tuple{1, 1, 255}}) {
    GreyImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height, static_cast<std::uint8_t>(grey))};
    auto file = encode(image);
    ASSERT_TRUE(file) << file.error();
    auto decoded = decode(*file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->pixels, image.pixels) << width << "x" << height;
  }
}

TEST(WsqTest, EncoderRefusesImagesItCannotCode) {
  EXPECT_FALSE(encode(GreyImage{0, 10, {}}));
  EXPECT_FALSE(encode(GreyImage{10, 10, std::vector<std::uint8_t>(99)}));
  EXPECT_FALSE(encode(GreyImage{70000, 1, std::vector<std::uint8_t>(70000)}));
}

// Damaged files give an error or a picture of the announced size; never a crash or a read out of
// bounds (run under -DMIRELOK_SANITIZE=ON to see the latter).
TEST(WsqTest, DamagedFilesAreRejectedOrDecodedSafely) {
  const auto file = encode(syntheticPrint(64, 80, 9)).value();
  EXPECT_FALSE(decode({}));
  const std::uint8_t bmp[] = {'B', 'M', 0, 0};
  EXPECT_FALSE(decode(bmp));
  for (std::size_t length = 0; length < file.size(); length += std::max<std::size_t>(1, file.size() / 97)) {
    auto result = decode(std::span(file).first(length));
    EXPECT_FALSE(result) << "prefix of " << length << " bytes";
  }
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    auto damaged = file;
    damaged[rng() % damaged.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto result = decode(damaged);
    if (result) {
      EXPECT_EQ(result->pixels.size(), static_cast<std::size_t>(result->width) * result->height);
    }
  }
}

// A frame header or quantisation table after the coded blocks would change the coefficient layout
// the blocks were read into (found by fuzzing: reconstruction read past the coefficients).
TEST(WsqTest, TablesThatChangeTheLayoutAfterTheCodedDataAreRefused) {
  const auto file = encode(syntheticPrint(32, 40, 4)).value();
  auto segment = [&](std::uint16_t marker) {
    for (std::size_t i = 2; i + 4 <= file.size();) {
      const std::uint16_t at = static_cast<std::uint16_t>(file[i] << 8 | file[i + 1]);
      const std::size_t length = static_cast<std::size_t>(file[i + 2] << 8 | file[i + 3]);
      if (at == marker) return std::vector<std::uint8_t>(file.begin() + i, file.begin() + i + 2 + length);
      i += 2 + length;
    }
    return std::vector<std::uint8_t>();
  };
  for (std::uint16_t marker : {std::uint16_t{kSOF}, std::uint16_t{kDQT}}) {
    const auto copy = segment(marker);
    ASSERT_FALSE(copy.empty()) << std::hex << marker;
    auto late = file;
    late.insert(late.end() - 2, copy.begin(), copy.end());  // just before the end-of-image marker
    auto result = decode(late);
    ASSERT_FALSE(result) << std::hex << marker;
    EXPECT_NE(result.error().find("after the coded data"), std::string::npos) << result.error();
  }
  // The input the fuzzer found: a second quantisation table with more coded subbands.
  std::ifstream in(MIRELOK_SOURCE_DIR "/fuzz/corpus/wsq/regression-tables-after-blocks.wsq", std::ios::binary);
  const std::vector<std::uint8_t> found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(found.empty());
  EXPECT_FALSE(decode(found));
}

}  // namespace
