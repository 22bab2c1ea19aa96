#include "dravik/conversions.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>

namespace dravik {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> base64Values() {
  std::array<int, 256> values{};
  values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}
constexpr std::array<int, 256> kBase64Values = base64Values();

int hexValue(char c) {
  const auto at = kHexDigits.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at);
}

// C-locale isspace, without the locale lookup.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes bytes into a buffer and drops whatever would go past its end.
class BoundedWriter {
 public:
  explicit BoundedWriter(ByteBuffer& out) : out_(out) {}
  void put(int byte) {
    if (at_ < out_.size()) {
      out_[at_++] = static_cast<std::uint8_t>(byte);
    }
  }

 private:
  ByteBuffer& out_;
  std::size_t at_ = 0;
};

}  // namespace

ByteBuffer::ByteBuffer(std::span<const std::uint8_t> bytes) : storage_(bytes.size() + 1, 0) {
  std::copy(bytes.begin(), bytes.end(), storage_.begin());
}

std::string_view ByteBuffer::text() const {
  return std::string_view(reinterpret_cast<const char*>(data()));
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += kBase64Alphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t group = bytes[i] << 16;
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += kBase64Alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

ByteBuffer base64Decode(std::string_view input) {
  const std::string text = removeLineBreaks(input);
  const std::size_t n = text.size();
  std::size_t fill = 0;
  if (n >= 1 && text[n - 1] == '=') {
    fill = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  }
  // "=" or "==" alone would make the length negative.
  const std::size_t length = n / 4 * 3 > fill ? n / 4 * 3 - fill : 0;
  ByteBuffer out(length);
  BoundedWriter writer(out);
  for (std::size_t at = 0; at + 4 <= n; at += 4) {
    const int c0 = kBase64Values[static_cast<unsigned char>(text[at])];
    const int c1 = kBase64Values[static_cast<unsigned char>(text[at + 1])];
    const int c2 = kBase64Values[static_cast<unsigned char>(text[at + 2])];
    const int c3 = kBase64Values[static_cast<unsigned char>(text[at + 3])];
    if (c0 == kNotInAlphabet || c1 == kNotInAlphabet) {
      continue;
    }
    writer.put(((c0 << 2) | (c1 >> 4)) & 0xFF);
    if (c2 == kNotInAlphabet) {
      continue;
    }
    writer.put((((c1 & 15) << 4) | (c2 >> 2)) & 0xFF);
    if (c3 == kNotInAlphabet) {
      continue;
    }
    writer.put((((c2 & 3) << 6) | c3) & 0xFF);
  }
  return out;
}

std::string hexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 15];
  }
  return out;
}

ByteBuffer hexDecode(std::string_view text) {
  ByteBuffer out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  }
  return out;
}

ByteBuffer reverseBytes(std::span<const std::uint8_t> bytes) {
  ByteBuffer out(bytes.size());
  std::reverse_copy(bytes.begin(), bytes.end(), out.data());
  return out;
}

std::string trimLeft(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && isSpace(text[start])) {
    ++start;
  }
  return std::string(text.substr(start));
}

std::string trimRight(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && isSpace(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(0, end));
}

std::string trim(std::string_view text) { return trimLeft(trimRight(text)); }

std::string fieldText(const void* bytes, std::size_t widthPlusOne) {
  if (widthPlusOne == 0) {
    return {};
  }
  const auto* field = static_cast<const char*>(bytes);
  const std::size_t width = widthPlusOne - 1;
  const std::size_t length = static_cast<std::size_t>(std::find(field, field + width, '\0') - field);
  return trim(std::string_view(field, length));
}

bool parseBooleanWord(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size() && isSpace(word[at])) {
    ++at;
  }
  constexpr std::string_view kTrue = "true";
  if (word.size() - at < kTrue.size()) {
    return false;
  }
  for (std::size_t i = 0; i < kTrue.size(); ++i) {
    const char c = word[at + i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kTrue[i]) {
      return false;
    }
  }
  return true;
}

int parseIntegerWord(std::string_view word) {
  std::size_t at = 0;
  while (at < word.size() && isSpace(word[at])) {
    ++at;
  }
  bool negative = false;
  if (at < word.size() && (word[at] == '+' || word[at] == '-')) {
    negative = word[at] == '-';
    ++at;
  }
  long long value = 0;
  for (; at < word.size() && word[at] >= '0' && word[at] <= '9'; ++at) {
    value = value * 10 + (word[at] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) {
      value = static_cast<long long>(INT_MAX) + 1;  // saturate; keeps the loop free of overflow
    }
  }
  if (negative) {
    return static_cast<int>(-value);
  }
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::string randomAlphanumeric(std::size_t count) {
  std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::mt19937 generator(device());
  std::shuffle(alphabet.begin(), alphabet.end(), generator);
  alphabet.resize(std::min(count, alphabet.size()));
  return alphabet;
}

std::string removeLineBreaks(std::string_view text) {
  std::string out(text);
  std::erase(out, '\n');
  std::erase(out, '\r');
  return out;
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::status(path, error));
}

}  // namespace dravik
