// Huffman tables in the JPEG manner (code lengths up to 16, no all-ones code), the bit streams with
// 0xFF stuffing, and the WSQ symbol alphabet of zero runs and coefficient values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wsq::detail {

// Symbols: 1..100 a run of that many zeros; 101/102 a positive/negative coefficient with an 8-bit
// magnitude after the code, 103/104 the same with 16 bits; 105/106 a zero run with an 8/16-bit
// length; 180 + v a coefficient v in -73..74 other than 0.
inline constexpr int kLongestShortRun = 100;
inline constexpr int kPositive8 = 101, kNegative8 = 102, kPositive16 = 103, kNegative16 = 104;
inline constexpr int kRun8 = 105, kRun16 = 106;
inline constexpr int kValueBase = 180, kSmallestValue = -73, kLargestValue = 74;

// One coded item: a symbol and the raw bits that follow it.
struct Token {
  std::uint8_t symbol = 0;
  std::uint8_t extraBits = 0;
  std::uint16_t extra = 0;
};

// Hands the tokens of one block of quantised coefficients to `sink`, in order.
template <class Sink>
void tokenize(std::span<const std::int32_t> coefficients, Sink&& sink) {
  std::uint32_t run = 0;
  auto flushRun = [&] {
    while (run > 0) {
      if (run <= kLongestShortRun) {
        sink(Token{static_cast<std::uint8_t>(run), 0, 0});
        run = 0;
      } else if (run <= 0xFF) {
        sink(Token{kRun8, 8, static_cast<std::uint16_t>(run)});
        run = 0;
      } else {
        std::uint32_t part = run < 0xFFFF ? run : 0xFFFF;
        sink(Token{kRun16, 16, static_cast<std::uint16_t>(part)});
        run -= part;
      }
    }
  };
  for (std::int32_t value : coefficients) {
    if (value == 0) {
      ++run;
      continue;
    }
    flushRun();
    if (value >= kSmallestValue && value <= kLargestValue) {
      sink(Token{static_cast<std::uint8_t>(kValueBase + value), 0, 0});
      continue;
    }
    std::uint32_t magnitude = static_cast<std::uint32_t>(value < 0 ? -static_cast<std::int64_t>(value) : value);
    if (magnitude > 0xFFFF) magnitude = 0xFFFF;
    const bool wide = magnitude > 0xFF;
    const int symbol = value > 0 ? (wide ? kPositive16 : kPositive8) : (wide ? kNegative16 : kNegative8);
    sink(Token{static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(wide ? 16 : 8), static_cast<std::uint16_t>(magnitude)});
  }
  flushRun();
}

inline void tokenize(std::span<const std::int32_t> coefficients, std::vector<Token>& out) {
  tokenize(coefficients, [&](const Token& token) { out.push_back(token); });
}

struct HuffmanTable {
  std::array<std::uint8_t, 16> counts{};  // number of codes of length 1..16
  std::vector<std::uint8_t> values;       // symbols in code order
};

// Optimal code lengths for the symbol frequencies, limited to 16 bits (procedure of JPEG Annex K).
HuffmanTable buildTable(const std::array<std::uint32_t, 256>& frequencies);

struct CodeBook {
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};  // 0: symbol has no code
};
CodeBook codeBook(const HuffmanTable& table);

std::uint64_t codedBits(std::span<const Token> tokens, const CodeBook& book);

class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void put(std::uint32_t bits, int count);
  // Pads the last byte with 1 bits.
  void flush();

 private:
  std::vector<std::uint8_t>& out_;
  std::uint32_t pending_ = 0;
  int pendingCount_ = 0;
};

// Reads entropy-coded bytes (stuffing removed) most significant bit first.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint32_t> get(int count);

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
  int bit_ = 0;
};

class Decoder {
 public:
  explicit Decoder(const HuffmanTable& table);
  // The next symbol, or nothing when the bits run out or form no code.
  std::optional<int> next(BitReader& reader) const;

 private:
  std::array<std::int32_t, 17> minCode_{};
  std::array<std::int32_t, 17> maxCode_{};
  std::array<std::int32_t, 17> firstIndex_{};
  std::vector<std::uint8_t> values_;
};

}  // namespace wsq::detail
