// WSQ decoder: reads the marker segments, decodes the three blocks of quantised coefficients,
// dequantises them and runs the inverse transform. Every length and index read from the file is
// checked before use.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "entropy.h"
#include "format.h"
#include "wavelet.h"
#include "wsq.h"

namespace wsq {
namespace {

using namespace detail;
using Failure = std::unexpected<std::string>;

Failure fail(const std::string& text) { return std::unexpected(text); }

std::string hex(unsigned marker) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(marker >> shift) & 0xF];
  return out;
}

std::optional<double> readScaled16(ByteReader& in) {
  auto exponent = in.u8();
  auto value = in.u16();
  if (!exponent || !value) return std::nullopt;
  return fromScaled(Scaled{static_cast<std::uint8_t>(*exponent), *value});
}

struct State {
  std::optional<FrameHeader> frame;
  std::optional<Quantiser> quantiser;
  std::array<std::optional<HuffmanTable>, 8> tables;
  bool transformSeen = false;
  int blocksRead = 0;
  std::vector<std::int32_t> coefficients;  // every coded subband, in subband order
  std::array<std::size_t, kBlocks + 1> blockOffset{};
  Layout layout;
};

std::expected<void, std::string> readFrame(ByteReader& in, State& state) {
  FrameHeader frame;
  auto black = in.u8(), white = in.u8(), height = in.u16(), width = in.u16();
  auto shift = readScaled16(in);
  auto scale = readScaled16(in);
  auto encoder = in.u8();
  auto software = in.u16();
  if (!black || !white || !height || !width || !shift || !scale || !encoder || !software) {
    return fail("truncated frame header");
  }
  frame.black = static_cast<int>(*black);
  frame.white = static_cast<int>(*white);
  frame.height = static_cast<int>(*height);
  frame.width = static_cast<int>(*width);
  frame.shift = *shift;
  frame.scale = *scale;
  frame.encoder = static_cast<int>(*encoder);
  frame.software = static_cast<int>(*software);
  if (frame.width < 1 || frame.height < 1) return fail("frame header gives an empty image");
  constexpr long kLargestImage = 1L << 24;  // 4096 x 4096: far beyond any fingerprint
  if (static_cast<long>(frame.width) * frame.height > kLargestImage) return fail("frame header gives a too large image");
  if (!(frame.scale > 0)) return fail("frame header gives a zero scale");
  state.frame = frame;
  return {};
}

std::expected<void, std::string> readTransformTable(ByteReader& in, State& state) {
  auto lowLength = in.u8();
  auto highLength = in.u8();
  if (!lowLength || !highLength) return fail("truncated transform table");
  if (*lowLength != 2 * kLowpass.size() - 1 || *highLength != 2 * kHighpass.size() - 1) {
    return fail("unsupported wavelet filters: lengths " + std::to_string(*lowLength) + " and " + std::to_string(*highLength));
  }
  auto check = [&](double expected) -> bool {
    auto sign = in.u8();
    auto exponent = in.u8();
    auto value = in.u32();
    if (!sign || !exponent || !value) return false;
    double c = fromScaled(Scaled{static_cast<std::uint8_t>(*exponent), *value}) * (*sign != 0 ? -1 : 1);
    return std::fabs(c - expected) < 1e-6;
  };
  for (double c : kLowpass) {
    if (!check(c)) return fail("unsupported wavelet filter coefficients");
  }
  for (double c : kHighpass) {
    if (!check(c)) return fail("unsupported wavelet filter coefficients");
  }
  state.transformSeen = true;
  return {};
}

std::expected<void, std::string> readQuantisationTable(ByteReader& in, State& state) {
  Quantiser quantiser;
  auto offset = readScaled16(in);
  if (!offset) return fail("truncated quantisation table");
  quantiser.offset = *offset;
  for (int k = 0; k < kSubbands; ++k) {
    auto q = readScaled16(in);
    auto z = readScaled16(in);
    if (!q || !z) return fail("truncated quantisation table");
    quantiser.binWidth[k] = k < kCodedSubbands ? *q : 0.0;
    quantiser.zeroBin[k] = *z;
  }
  state.quantiser = quantiser;
  return {};
}

std::expected<void, std::string> readHuffmanTables(ByteReader& in, std::size_t end, State& state) {
  while (in.position() < end) {
    auto id = in.u8();
    if (!id) return fail("truncated Huffman table");
    if (*id >= state.tables.size()) return fail("Huffman table number " + std::to_string(*id) + " out of range");
    HuffmanTable table;
    std::size_t total = 0;
    for (auto& count : table.counts) {
      auto c = in.u8();
      if (!c) return fail("truncated Huffman table");
      count = static_cast<std::uint8_t>(*c);
      total += *c;
    }
    if (total > 256) return fail("Huffman table holds more than 256 codes");
    for (std::size_t i = 0; i < total; ++i) {
      auto v = in.u8();
      if (!v) return fail("truncated Huffman table");
      table.values.push_back(static_cast<std::uint8_t>(*v));
    }
    state.tables[*id] = std::move(table);
  }
  return {};
}

// The entropy-coded bytes from `in`'s position up to the next marker, with stuffing removed.
std::vector<std::uint8_t> entropySegment(ByteReader& in) {
  std::vector<std::uint8_t> out;
  auto data = in.data();
  std::size_t i = in.position();
  while (i < data.size()) {
    if (data[i] == 0xFF) {
      if (i + 1 < data.size() && data[i + 1] == 0x00) {
        out.push_back(0xFF);
        i += 2;
        continue;
      }
      break;  // a marker
    }
    out.push_back(data[i++]);
  }
  in.seek(i);
  return out;
}

void prepareCoefficients(State& state) {
  state.layout = layoutFor(state.frame->width, state.frame->height);
  std::size_t total = 0;
  for (int b = 0; b < kBlocks; ++b) {
    state.blockOffset[b] = total;
    for (int k = kBlockStart[b]; k < kBlockStart[b + 1]; ++k) {
      if (state.quantiser->binWidth[k] <= 0) continue;
      total += static_cast<std::size_t>(state.layout.subbands[k].width) * state.layout.subbands[k].height;
    }
  }
  state.blockOffset[kBlocks] = total;
  state.coefficients.assign(total, 0);
}

std::expected<void, std::string> readBlock(ByteReader& in, std::size_t end, State& state) {
  auto tableId = in.u8();
  if (!tableId) return fail("truncated block header");
  in.seek(end);
  if (!state.frame || !state.quantiser || !state.transformSeen) {
    return fail("block before the frame header, transform table or quantisation table");
  }
  if (state.blocksRead >= kBlocks) return fail("more than three blocks");
  if (*tableId >= state.tables.size() || !state.tables[*tableId]) {
    return fail("block refers to the missing Huffman table " + std::to_string(*tableId));
  }
  if (state.blocksRead == 0) prepareCoefficients(state);
  const int b = state.blocksRead++;
  std::vector<std::uint8_t> segment = entropySegment(in);
  BitReader bits(segment);
  Decoder decoder(*state.tables[*tableId]);
  std::size_t at = state.blockOffset[b];
  const std::size_t blockEnd = state.blockOffset[b + 1];
  while (at < blockEnd) {
    auto symbol = decoder.next(bits);
    if (!symbol) return fail("coded data of block " + std::to_string(b + 1) + " is truncated or damaged");
    std::uint64_t run = 0;
    std::optional<std::int32_t> value;
    if (*symbol >= 1 && *symbol <= kLongestShortRun) {
      run = static_cast<std::uint64_t>(*symbol);
    } else if (*symbol == kRun8 || *symbol == kRun16) {
      auto length = bits.get(*symbol == kRun8 ? 8 : 16);
      if (!length) return fail("truncated zero run");
      run = *length;
    } else if (*symbol >= kPositive8 && *symbol <= kNegative16) {
      auto magnitude = bits.get(*symbol <= kNegative8 ? 8 : 16);
      if (!magnitude) return fail("truncated coefficient");
      const bool negative = *symbol == kNegative8 || *symbol == kNegative16;
      value = negative ? -static_cast<std::int32_t>(*magnitude) : static_cast<std::int32_t>(*magnitude);
    } else if (*symbol >= kValueBase + kSmallestValue && *symbol <= kValueBase + kLargestValue && *symbol != kValueBase) {
      value = *symbol - kValueBase;
    } else {
      return fail("invalid symbol " + std::to_string(*symbol) + " in coded data");
    }
    if (value) {
      state.coefficients[at++] = *value;
    } else {
      if (run > blockEnd - at) return fail("zero run beyond the end of block " + std::to_string(b + 1));
      at += run;  // already zero
    }
  }
  return {};
}

GreyImage reconstruct(const State& state) {
  const FrameHeader& frame = *state.frame;
  const Quantiser& quantiser = *state.quantiser;
  std::vector<float> data(static_cast<std::size_t>(frame.width) * frame.height, 0.0f);
  std::size_t at = 0;
  for (int k = 0; k < kCodedSubbands; ++k) {
    const double q = quantiser.binWidth[k];
    if (q <= 0) continue;
    const double z = quantiser.zeroBin[k];
    const Rect& band = state.layout.subbands[k];
    for (int y = band.y; y < band.y + band.height; ++y) {
      float* row = &data[static_cast<std::size_t>(y) * frame.width + band.x];
      for (int x = 0; x < band.width; ++x) row[x] = dequantise(state.coefficients[at++], q, z, quantiser.offset);
    }
  }
  inverseTransform(data, frame.width, state.layout);
  GreyImage image;
  image.width = frame.width;
  image.height = frame.height;
  image.pixels.resize(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    double v = std::round(data[i] * frame.scale + frame.shift);
    image.pixels[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return image;
}

// Walks the segments; `onSegment` sees each marker with a reader placed after its length field.
template <class OnSegment>
std::expected<void, std::string> walk(std::span<const std::uint8_t> file, OnSegment&& onSegment) {
  ByteReader in(file);
  auto first = in.u16();
  if (!first || *first != kSOI) return fail("not a WSQ file: no start-of-image marker");
  if (auto r = onSegment(kSOI, in, in.position()); !r) return r;
  while (true) {
    auto marker = in.u16();
    if (!marker) return fail("file ends without the end-of-image marker");
    if (*marker == kEOI) return onSegment(kEOI, in, in.position());
    if (*marker < kSOF || *marker > kCOM) return fail("unexpected marker " + hex(*marker));
    auto length = in.u16();
    if (!length || *length < 2 || in.position() - 2 + *length > in.size()) {
      return fail("segment " + hex(*marker) + " runs past the end of the file");
    }
    const std::size_t end = in.position() - 2 + *length;
    if (auto r = onSegment(static_cast<std::uint16_t>(*marker), in, end); !r) return r;
    if (*marker == kSOB) continue;  // the reader already stands after the coded data
    in.seek(end);
  }
}

}  // namespace

std::expected<GreyImage, std::string> decode(std::span<const std::uint8_t> file) {
  State state;
  auto walked = walk(file, [&](std::uint16_t marker, ByteReader& in, std::size_t end) -> std::expected<void, std::string> {
    // The coefficients are laid out by the frame and quantisation table in force at the first
    // block: a later one would make reconstruction read past them.
    if ((marker == kSOF || marker == kDQT) && state.blocksRead > 0) {
      return fail("segment " + hex(marker) + " after the coded data");
    }
    switch (marker) {
      case kSOF: return readFrame(in, state);
      case kDTT: return readTransformTable(in, state);
      case kDQT: return readQuantisationTable(in, state);
      case kDHT: return readHuffmanTables(in, end, state);
      case kSOB: return readBlock(in, end, state);
      case kDRT: {
        auto interval = in.u16();
        if (interval && *interval != 0) return fail("restart intervals are not supported");
        return {};
      }
      default: return {};
    }
  });
  if (!walked) return std::unexpected(walked.error());
  if (!state.frame) return fail("no frame header");
  if (state.blocksRead == 0) return fail("no coded blocks");
  return reconstruct(state);
}

std::expected<std::vector<std::uint16_t>, std::string> markerSequence(std::span<const std::uint8_t> file) {
  std::vector<std::uint16_t> markers;
  auto walked = walk(file, [&](std::uint16_t marker, ByteReader& in, std::size_t end) -> std::expected<void, std::string> {
    markers.push_back(marker);
    if (marker == kSOB) {
      in.seek(end);
      entropySegment(in);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return markers;
}

std::expected<FrameHeader, std::string> readFrameHeader(std::span<const std::uint8_t> file) {
  State state;
  auto walked = walk(file, [&](std::uint16_t marker, ByteReader& in, std::size_t end) -> std::expected<void, std::string> {
    if (marker == kSOF) return readFrame(in, state);
    if (marker == kSOB) {
      in.seek(end);
      entropySegment(in);
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!state.frame) return fail("no frame header");
  return *state.frame;
}

}  // namespace wsq
