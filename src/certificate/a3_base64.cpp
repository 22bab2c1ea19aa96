#include "certificate/a3_base64.h"

#include <array>

namespace certificate {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> makeTable() {
  std::array<int, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return table;
}
constexpr auto kValue = makeTable();

struct Decoded {
  std::vector<std::uint8_t> bytes;
  std::size_t errorAt = std::string_view::npos;  // npos: the whole text decoded
};

// Group by group, as a strict decoder reads it: four characters, "=" only at the end of the
// last group ("xx==" or "xxx="), nothing after padding.
Decoded decode(std::string_view text) {
  Decoded out;
  out.bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    std::size_t have = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t pos = at + i;
      if (pos >= text.size()) {
        out.errorAt = pos;  // a short last group
        break;
      }
      const char c = text[pos];
      if (c == '=') {
        const bool padOk = i >= 2 && (i == 3 || (pos + 1 < text.size() && text[pos + 1] == '=')) &&
                           at + 4 == text.size();
        if (!padOk) out.errorAt = pos;
        break;
      }
      const int v = kValue[static_cast<unsigned char>(c)];
      if (v < 0) {
        out.errorAt = pos;
        break;
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
      ++have;
    }
    if (out.errorAt != std::string_view::npos) break;  // a broken group gives nothing
    if (have >= 2) {
      group <<= 6 * (4 - have);
      out.bytes.push_back(static_cast<std::uint8_t>(group >> 16));
      if (have >= 3) out.bytes.push_back(static_cast<std::uint8_t>(group >> 8));
      if (have == 4) out.bytes.push_back(static_cast<std::uint8_t>(group));
    }
    if (have < 4) break;
  }
  return out;
}

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decodeBase64(std::string_view text) {
  Decoded decoded = decode(text);
  if (decoded.errorAt != std::string_view::npos) {
    return std::unexpected("illegal base64 data at input byte " + std::to_string(decoded.errorAt));
  }
  return std::move(decoded.bytes);
}

std::vector<std::uint8_t> decodeBase64Prefix(std::string_view text) { return decode(text).bytes; }

}  // namespace certificate
