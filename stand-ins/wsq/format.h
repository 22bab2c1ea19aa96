// Byte-level pieces of the WSQ file: big-endian fields, scaled decimal numbers, the quantiser and
// the block that each subband belongs to.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wavelet.h"

namespace wsq::detail {

// A real number as the file holds it: value / 10^exponent.
struct Scaled {
  std::uint8_t exponent = 0;
  std::uint32_t value = 0;
};

// The closest representable form of `number` (>= 0) whose value fits below `largest`.
inline Scaled toScaled(double number, std::uint32_t largest) {
  Scaled out;
  if (!(number > 0)) return out;
  while (out.exponent < 20 && std::round(number * std::pow(10.0, out.exponent + 1)) <= largest) ++out.exponent;
  double value = std::round(number * std::pow(10.0, out.exponent));
  out.value = value > largest ? largest : static_cast<std::uint32_t>(value);
  return out;
}
inline double fromScaled(Scaled scaled) { return scaled.value / std::pow(10.0, scaled.exponent); }
// What a reader of the file will see for `number`.
inline double representable(double number, std::uint32_t largest) { return fromScaled(toScaled(number, largest)); }

// Bin widths and zero-bin widths per subband (0 for subbands that are not coded) and the
// reconstruction offset C.
struct Quantiser {
  std::array<double, kSubbands> binWidth{};
  std::array<double, kSubbands> zeroBin{};
  double offset = 0.44;
};

inline std::int32_t quantise(float coefficient, double q, double z) {
  const double a = coefficient;
  const double half = z / 2;
  double p = 0;
  if (a > half) {
    p = std::floor((a - half) / q) + 1;
  } else if (a < -half) {
    p = std::ceil((a + half) / q) - 1;
  }
  return static_cast<std::int32_t>(std::clamp(p, -65535.0, 65535.0));
}

inline float dequantise(std::int32_t p, double q, double z, double c) {
  if (p > 0) return static_cast<float>((p - c) * q + z / 2);
  if (p < 0) return static_cast<float>((p + c) * q - z / 2);
  return 0.0f;
}

// Subbands 0-18 form block 1, 19-51 block 2, 52-59 block 3.
inline constexpr std::array<int, 4> kBlockStart{0, 19, 52, kCodedSubbands};
inline constexpr int kBlocks = 3;

class ByteWriter {
 public:
  std::vector<std::uint8_t> bytes;
  void u8(unsigned value) { bytes.push_back(static_cast<std::uint8_t>(value)); }
  void u16(unsigned value) {
    u8(value >> 8);
    u8(value);
  }
  void u32(std::uint32_t value) {
    u16(value >> 16);
    u16(value & 0xFFFF);
  }
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<unsigned> u8() {
    if (position_ >= data_.size()) return std::nullopt;
    return data_[position_++];
  }
  std::optional<unsigned> u16() {
    auto high = u8();
    auto low = u8();
    if (!high || !low) return std::nullopt;
    return (*high << 8) | *low;
  }
  std::optional<std::uint32_t> u32() {
    auto high = u16();
    auto low = u16();
    if (!high || !low) return std::nullopt;
    return (static_cast<std::uint32_t>(*high) << 16) | *low;
  }
  std::size_t position() const { return position_; }
  void seek(std::size_t position) { position_ = position; }
  std::size_t size() const { return data_.size(); }
  std::span<const std::uint8_t> data() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t position_ = 0;
};

}  // namespace wsq::detail
