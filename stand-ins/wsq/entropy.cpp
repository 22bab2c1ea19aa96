#include "entropy.h"

#include <algorithm>
#include <cstdlib>

namespace wsq::detail {

HuffmanTable buildTable(const std::array<std::uint32_t, 256>& frequencies) {
  // Symbol 256 is reserved with frequency 1 so that no real symbol gets the all-ones code.
  constexpr int kSymbols = 257;
  std::array<std::uint64_t, kSymbols> freq{};
  std::array<int, kSymbols> size{};
  std::array<int, kSymbols> others{};
  others.fill(-1);
  for (int i = 0; i < 256; ++i) freq[i] = frequencies[i];
  freq[256] = 1;
  while (true) {
    int v1 = -1;
    int v2 = -1;
    for (int i = 0; i < kSymbols; ++i) {  // least frequency, the larger symbol on ties
      if (freq[i] == 0) continue;
      if (v1 < 0 || freq[i] <= freq[v1]) v1 = i;
    }
    for (int i = 0; i < kSymbols; ++i) {
      if (freq[i] == 0 || i == v1) continue;
      if (v2 < 0 || freq[i] <= freq[v2]) v2 = i;
    }
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++size[v1];
    while (others[v1] >= 0) {
      v1 = others[v1];
      ++size[v1];
    }
    others[v1] = v2;
    ++size[v2];
    while (others[v2] >= 0) {
      v2 = others[v2];
      ++size[v2];
    }
  }
  std::array<int, 64> bits{};
  for (int i = 0; i < kSymbols; ++i) {
    if (size[i] > 0) ++bits[std::min(size[i], 63)];
  }
  for (int i = 63; i > 16; --i) {  // move codes longer than 16 bits up the tree
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int longest = 16;
  while (longest > 0 && bits[longest] == 0) --longest;
  if (longest > 0) --bits[longest];  // drop the reserved code point
  HuffmanTable table;
  for (int i = 1; i <= 16; ++i) table.counts[i - 1] = static_cast<std::uint8_t>(bits[i]);
  for (int length = 1; length < 64; ++length) {
    for (int symbol = 0; symbol < 256; ++symbol) {
      if (size[symbol] == length) table.values.push_back(static_cast<std::uint8_t>(symbol));
    }
  }
  return table;
}

CodeBook codeBook(const HuffmanTable& table) {
  CodeBook book;
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int length = 1; length <= 16; ++length) {
    for (int i = 0; i < table.counts[length - 1] && k < table.values.size(); ++i, ++k) {
      book.code[table.values[k]] = static_cast<std::uint16_t>(code++);
      book.length[table.values[k]] = static_cast<std::uint8_t>(length);
    }
    code <<= 1;
  }
  return book;
}

std::uint64_t codedBits(std::span<const Token> tokens, const CodeBook& book) {
  std::uint64_t total = 0;
  for (const Token& token : tokens) total += book.length[token.symbol] + token.extraBits;
  return total;
}

void BitWriter::put(std::uint32_t bits, int count) {
  for (int i = count - 1; i >= 0; --i) {
    pending_ = (pending_ << 1) | ((bits >> i) & 1u);
    if (++pendingCount_ == 8) {
      out_.push_back(static_cast<std::uint8_t>(pending_));
      if (pending_ == 0xFF) out_.push_back(0x00);
      pending_ = 0;
      pendingCount_ = 0;
    }
  }
}

void BitWriter::flush() {
  if (pendingCount_ > 0) put((1u << (8 - pendingCount_)) - 1, 8 - pendingCount_);
}

std::optional<std::uint32_t> BitReader::get(int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (position_ >= data_.size()) return std::nullopt;
    value = (value << 1) | ((data_[position_] >> (7 - bit_)) & 1u);
    if (++bit_ == 8) {
      bit_ = 0;
      ++position_;
    }
  }
  return value;
}

Decoder::Decoder(const HuffmanTable& table) : values_(table.values) {
  std::int32_t code = 0;
  std::int32_t index = 0;
  for (int length = 1; length <= 16; ++length) {
    const int count = table.counts[length - 1];
    if (count == 0) {
      maxCode_[length] = -1;
    } else {
      firstIndex_[length] = index;
      minCode_[length] = code;
      code += count;
      index += count;
      maxCode_[length] = code - 1;
    }
    code <<= 1;
  }
}

std::optional<int> Decoder::next(BitReader& reader) const {
  std::int32_t code = 0;
  for (int length = 1; length <= 16; ++length) {
    auto bit = reader.get(1);
    if (!bit) return std::nullopt;
    code = (code << 1) | static_cast<std::int32_t>(*bit);
    if (maxCode_[length] >= 0 && code <= maxCode_[length] && code >= minCode_[length]) {
      std::size_t at = static_cast<std::size_t>(firstIndex_[length] + code - minCode_[length]);
      if (at >= values_.size()) return std::nullopt;
      return values_[at];
    }
  }
  return std::nullopt;
}

}  // namespace wsq::detail
