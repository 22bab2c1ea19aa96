#include "certificate/base64.h"

#include <algorithm>
#include <array>

namespace certificate {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return values;
}();

std::unexpected<std::string> illegalAt(std::size_t at) {
  return std::unexpected("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> base64Decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::size_t at = 0;
  while (at < text.size()) {
    // One group of four characters; the error names the first byte that cannot be right.
    int values[4] = {0, 0, 0, 0};
    int count = 0;
    for (; count < 4; ++count) {
      if (at == text.size()) return illegalAt(at - count);  // a group cut short
      const char c = text[at++];
      values[count] = kValues[static_cast<unsigned char>(c)];
      if (values[count] >= 0) continue;
      if (c != '=' || count < 2) return illegalAt(at - 1);
      if (count == 2) {  // "==" closes a group of two characters
        if (at == text.size()) return illegalAt(at);
        if (text[at] != '=') return illegalAt(at - 1);
        ++at;
      }
      if (at < text.size()) return illegalAt(at);  // nothing may follow the padding
      break;
    }
    const unsigned v = (values[0] << 18) | (values[1] << 12) | (std::max(values[2], 0) << 6) | std::max(values[3], 0);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (count > 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (count > 3) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace certificate
