// WSQ encoder: normalise, decompose, choose bin widths for the target bit rate from the subband
// variances, quantise, Huffman-code, and frame the result with the WSQ markers.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "entropy.h"
#include "format.h"
#include "wavelet.h"
#include "wsq.h"

namespace wsq {
namespace {

using namespace detail;

constexpr int kEncoderVersion = 2;
constexpr int kSoftwareNumber = 0;
constexpr double kZeroBinRatio = 1.2;  // Z = 1.2 Q
constexpr double kOffset = 0.44;       // reconstruction offset C
constexpr double kSmallestVariance = 1.01;
constexpr double kRateTolerance = 0.03;  // how close the coded size must come to the target

// Relative weights of the eight largest coded subbands.
double subbandWeight(int k) {
  static constexpr std::array<double, 8> kLarge{1.32, 1.08, 1.42, 1.08, 1.32, 1.42, 1.08, 1.08};
  return k >= 52 && k < 60 ? kLarge[k - 52] : 1.0;
}

// Variance over the subband's central window, where the finger usually is.
double centralVariance(const std::vector<float>& image, int width, const Rect& band) {
  const int x0 = band.x + band.width / 8;
  const int columns = 3 * band.width / 4;
  const int y0 = band.y + 9 * band.height / 32;
  const int rows = 7 * band.height / 16;
  const long n = static_cast<long>(columns) * rows;
  if (n < 2) return 0;
  double sum = 0;
  double squares = 0;
  for (int y = y0; y < y0 + rows; ++y) {
    for (int x = x0; x < x0 + columns; ++x) {
      double v = image[static_cast<std::size_t>(y) * width + x];
      sum += v;
      squares += v * v;
    }
  }
  return std::max(0.0, (squares - sum * sum / n) / (n - 1));
}

struct Plan {
  std::array<double, kSubbands> variance{};
  std::array<double, kSubbands> relativeWidth{};  // Q'_k
  std::array<bool, kSubbands> coded{};
  double sumOfShares = 0;  // S: the share of the image the coded subbands cover
};

Plan planSubbands(const std::vector<float>& image, int width, int height, const Layout& layout) {
  Plan plan;
  const double area = static_cast<double>(width) * height;
  for (int k = 0; k < kCodedSubbands; ++k) {
    const Rect& band = layout.subbands[k];
    plan.variance[k] = centralVariance(image, width, band);
    plan.coded[k] = band.width > 0 && band.height > 0 && plan.variance[k] >= kSmallestVariance;
    if (!plan.coded[k]) continue;
    plan.relativeWidth[k] = k < 4 ? 1.0 : 10.0 / (subbandWeight(k) * std::log(plan.variance[k]));
    plan.sumOfShares += band.width * static_cast<double>(band.height) / area;
  }
  return plan;
}

// A first guess of the quantiser scale q from the high-rate model: each coded subband costs about
// log2(2 sigma_k q / Q'_k) bits per coefficient.
double initialScale(const Plan& plan, const Layout& layout, int width, int height, double bitRate) {
  if (plan.sumOfShares <= 0) return 1.0;
  const double area = static_cast<double>(width) * height;
  double logSum = 0;
  for (int k = 0; k < kCodedSubbands; ++k) {
    if (!plan.coded[k]) continue;
    const double share = layout.subbands[k].width * static_cast<double>(layout.subbands[k].height) / area;
    logSum += share * std::log2(2.0 * std::sqrt(plan.variance[k]) / plan.relativeWidth[k]);
  }
  return std::exp2((bitRate - logSum) / plan.sumOfShares);
}

Quantiser quantiserFor(const Plan& plan, double scale) {
  Quantiser quantiser;
  quantiser.offset = representable(kOffset, 0xFFFF);
  for (int k = 0; k < kCodedSubbands; ++k) {
    if (!plan.coded[k]) continue;
    const double q = representable(plan.relativeWidth[k] / scale, 0xFFFF);
    if (q <= 0) continue;
    quantiser.binWidth[k] = q;
    quantiser.zeroBin[k] = representable(kZeroBinRatio * q, 0xFFFF);
  }
  return quantiser;
}

// The quantised coefficients of each block, in subband order.
using Blocks = std::array<std::vector<std::int32_t>, kBlocks>;

void quantiseBlocks(const std::vector<float>& image, int width, const Layout& layout, const Quantiser& quantiser,
                    Blocks& blocks) {
  for (int b = 0; b < kBlocks; ++b) {
    auto& block = blocks[b];
    block.clear();
    for (int k = kBlockStart[b]; k < kBlockStart[b + 1]; ++k) {
      const double q = quantiser.binWidth[k];
      if (q <= 0) continue;
      // The dead-zone quantiser of quantise(), with the division turned into a product.
      const float inverse = static_cast<float>(1.0 / q);
      const float half = static_cast<float>(quantiser.zeroBin[k] / 2);
      const Rect& band = layout.subbands[k];
      for (int y = band.y; y < band.y + band.height; ++y) {
        const float* row = &image[static_cast<std::size_t>(y) * width + band.x];
        for (int x = 0; x < band.width; ++x) {
          const float a = row[x];
          std::int32_t p = 0;
          if (a > half) {
            p = std::min(static_cast<std::int32_t>((a - half) * inverse) + 1, 65535);
          } else if (a < -half) {
            p = -std::min(static_cast<std::int32_t>((-a - half) * inverse) + 1, 65535);
          }
          block.push_back(p);
        }
      }
    }
  }
}

int tableOf(int block) { return block == 0 ? 0 : 1; }  // table 0 for block 1, table 1 for blocks 2 and 3

struct Tables {
  std::array<HuffmanTable, 2> tables;
  std::uint64_t bits = 0;  // the coded size of all three blocks with these tables
};

Tables tablesFor(const Blocks& blocks) {
  std::array<std::array<std::uint32_t, 256>, 2> histograms{};
  std::uint64_t extraBits = 0;
  for (int b = 0; b < kBlocks; ++b) {
    auto& histogram = histograms[tableOf(b)];
    tokenize(blocks[b], [&](const Token& token) {
      ++histogram[token.symbol];
      extraBits += token.extraBits;
    });
  }
  Tables out;
  out.bits = extraBits;
  for (int t = 0; t < 2; ++t) {
    out.tables[t] = buildTable(histograms[t]);
    const CodeBook book = codeBook(out.tables[t]);
    for (int symbol = 0; symbol < 256; ++symbol) out.bits += static_cast<std::uint64_t>(histograms[t][symbol]) * book.length[symbol];
  }
  return out;
}

void putScaled16(ByteWriter& out, double number) {
  Scaled s = toScaled(number, 0xFFFF);
  out.u8(s.exponent);
  out.u16(s.value);
}

void writeSegmentLength(ByteWriter& out, std::size_t lengthAt) {
  std::size_t length = out.bytes.size() - lengthAt;
  out.bytes[lengthAt] = static_cast<std::uint8_t>(length >> 8);
  out.bytes[lengthAt + 1] = static_cast<std::uint8_t>(length);
}

// The NIST attribute comment: "name value" lines, the first one "NIST_COM <n>" where n counts every
// line including itself. Readers that follow the NIST layout ignore a comment without that header.
std::string nistComment(const GreyImage& image, const EncodeOptions& options) {
  const std::string attributes[] = {
      "PIX_WIDTH " + std::to_string(image.width), "PIX_HEIGHT " + std::to_string(image.height), "PIX_DEPTH 8",
      "PPI " + std::to_string(options.ppi),       "LOSSY 1",                                    "COLORSPACE GRAY"};
  std::string text = "NIST_COM " + std::to_string(std::size(attributes) + 1);
  for (const std::string& line : attributes) text += "\n" + line;
  return text;
}

void writeComment(ByteWriter& out, const GreyImage& image, const EncodeOptions& options) {
  const std::string text = nistComment(image, options);
  out.u16(kCOM);
  out.u16(static_cast<unsigned>(2 + text.size()));
  for (char c : text) out.u8(static_cast<unsigned char>(c));
}

void writeTransformTable(ByteWriter& out) {
  out.u16(kDTT);
  std::size_t lengthAt = out.bytes.size();
  out.u16(0);
  out.u8(2 * kLowpass.size() - 1);
  out.u8(2 * kHighpass.size() - 1);
  auto coefficient = [&](double c) {
    out.u8(c < 0 ? 1 : 0);
    Scaled s = toScaled(std::fabs(c), 0xFFFFFFFFu);
    out.u8(s.exponent);
    out.u32(s.value);
  };
  for (double c : kLowpass) coefficient(c);
  for (double c : kHighpass) coefficient(c);
  writeSegmentLength(out, lengthAt);
}

void writeQuantisationTable(ByteWriter& out, const Quantiser& quantiser) {
  out.u16(kDQT);
  std::size_t lengthAt = out.bytes.size();
  out.u16(0);
  putScaled16(out, quantiser.offset);
  for (int k = 0; k < kSubbands; ++k) {
    putScaled16(out, quantiser.binWidth[k]);
    putScaled16(out, quantiser.zeroBin[k]);
  }
  writeSegmentLength(out, lengthAt);
}

void writeHuffmanTable(ByteWriter& out, int id, const HuffmanTable& table) {
  out.u16(kDHT);
  out.u16(static_cast<unsigned>(2 + 1 + 16 + table.values.size()));
  out.u8(id);
  for (std::uint8_t count : table.counts) out.u8(count);
  for (std::uint8_t value : table.values) out.u8(value);
}

void writeFrameHeader(ByteWriter& out, const GreyImage& image, double shift, double scale) {
  out.u16(kSOF);
  out.u16(17);
  out.u8(0);    // black
  out.u8(255);  // white
  out.u16(image.height);
  out.u16(image.width);
  putScaled16(out, shift);
  putScaled16(out, scale);
  out.u8(kEncoderVersion);
  out.u16(kSoftwareNumber);
}

void writeBlock(ByteWriter& out, int tableId, const std::vector<std::int32_t>& block, const CodeBook& book) {
  out.u16(kSOB);
  out.u16(3);
  out.u8(tableId);
  BitWriter bits(out.bytes);
  tokenize(block, [&](const Token& token) {
    bits.put(book.code[token.symbol], book.length[token.symbol]);
    if (token.extraBits > 0) bits.put(token.extra, token.extraBits);
  });
  bits.flush();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode(const GreyImage& image, const EncodeOptions& options) {
  if (image.width < 1 || image.height < 1 || image.width > 0xFFFF || image.height > 0xFFFF) {
    return std::unexpected("image size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " cannot be coded");
  }
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  if (image.pixels.size() != count) return std::unexpected(std::string("pixel count does not match the image size"));
  if (!(options.bitRate > 0)) return std::unexpected(std::string("bit rate must be positive"));

  // Centre and scale the grey values to about -128..128, with the values a decoder will read.
  const auto [lowest, highest] = std::minmax_element(image.pixels.begin(), image.pixels.end());
  const double mean = std::accumulate(image.pixels.begin(), image.pixels.end(), 0.0) / count;
  const double shift = representable(mean, 0xFFFF);
  double scale = std::max(*highest - shift, shift - *lowest) / 128.0;
  scale = scale > 0 ? representable(scale, 0xFFFF) : 1.0;
  if (scale <= 0) scale = 1.0;
  std::vector<float> data(count);
  const float inverseScale = static_cast<float>(1.0 / scale);
  const float offset = static_cast<float>(shift);
  for (std::size_t i = 0; i < count; ++i) data[i] = (image.pixels[i] - offset) * inverseScale;

  const Layout layout = layoutFor(image.width, image.height);
  forwardTransform(data, image.width, layout);
  const Plan plan = planSubbands(data, image.width, image.height, layout);

  // Find the scale q whose coded size meets the bit rate: start from the model, then correct
  // with measured sizes (log-bits is close to linear in log q).
  const double targetBits = options.bitRate * static_cast<double>(count);
  double logScale = std::log2(initialScale(plan, layout, image.width, image.height, options.bitRate));
  Quantiser quantiser = quantiserFor(plan, std::exp2(logScale));
  Blocks blocks;
  quantiseBlocks(data, image.width, layout, quantiser, blocks);
  Tables coded = tablesFor(blocks);
  double previousLog = 0;
  double previousBits = 0;
  for (int round = 0; round < 8 && plan.sumOfShares > 0; ++round) {
    const double bits = std::max<double>(coded.bits, 1.0);
    if (std::fabs(bits - targetBits) <= kRateTolerance * targetBits) break;
    double slope = static_cast<double>(count) * plan.sumOfShares;  // bits per doubling of q, by the model
    if (round > 0 && logScale != previousLog && bits != previousBits) {
      slope = (bits - previousBits) / (logScale - previousLog);
      if (slope <= 0) slope = static_cast<double>(count) * plan.sumOfShares;
    }
    previousLog = logScale;
    previousBits = bits;
    logScale += std::clamp((targetBits - bits) / slope, -4.0, 4.0);
    quantiser = quantiserFor(plan, std::exp2(logScale));
    quantiseBlocks(data, image.width, layout, quantiser, blocks);
    coded = tablesFor(blocks);
  }

  ByteWriter out;
  out.bytes.reserve(static_cast<std::size_t>(coded.bits / 8) + 2048);
  out.u16(kSOI);
  writeComment(out, image, options);
  writeTransformTable(out);
  writeQuantisationTable(out, quantiser);
  writeHuffmanTable(out, 0, coded.tables[0]);
  writeHuffmanTable(out, 1, coded.tables[1]);
  writeFrameHeader(out, image, shift, scale);
  const std::array<CodeBook, 2> books{codeBook(coded.tables[0]), codeBook(coded.tables[1])};
  for (int b = 0; b < kBlocks; ++b) writeBlock(out, tableOf(b), blocks[b], books[tableOf(b)]);
  out.u16(kEOI);
  return std::move(out.bytes);
}

}  // namespace wsq
