// Conversions shared by the token tool's commands: between the texts of the command line and
// the output, and the bytes CryptoAPI and PKCS#11 work with. None keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik {

// Bytes of a stated length followed by one zero byte that is not part of them, so the bytes can
// also be read as text up to their first zero byte.
class ByteBuffer {
 public:
  ByteBuffer() : storage_(1, 0) {}
  explicit ByteBuffer(std::size_t size) : storage_(size + 1, 0) {}
  explicit ByteBuffer(std::span<const std::uint8_t> bytes);

  std::size_t size() const { return storage_.size() - 1; }
  bool empty() const { return size() == 0; }
  std::uint8_t* data() { return storage_.data(); }
  const std::uint8_t* data() const { return storage_.data(); }
  std::uint8_t& operator[](std::size_t i) { return storage_[i]; }
  std::uint8_t operator[](std::size_t i) const { return storage_[i]; }

  std::span<const std::uint8_t> bytes() const { return {storage_.data(), size()}; }
  // The bytes up to the first zero byte (or all of them).
  std::string_view text() const;
  // All the bytes, zero bytes included.
  std::string str() const { return std::string(reinterpret_cast<const char*>(data()), size()); }

 private:
  std::vector<std::uint8_t> storage_;
};

inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Standard alphabet, "=" fill, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
inline std::string base64Encode(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

// Line breaks are removed first. The length is (n / 4) * 3, less one per trailing "=" (at most
// two), where n counts the characters left. Only whole groups of four are decoded: a trailing
// partial group is ignored. A group stops at its first character outside the alphabet ("="
// included): nothing is written for it when that is its first or second character, one byte
// when it is the third, two when it is the fourth. Bytes never written stay zero, and nothing
// is written past the computed length.
ByteBuffer base64Decode(std::string_view text);

// Two lower-case digits per byte, high half first.
std::string hexEncode(std::span<const std::uint8_t> bytes);
inline std::string hexEncode(std::string_view bytes) { return hexEncode(asBytes(bytes)); }

// One byte per pair of characters (a trailing odd character is ignored). Only the digits
// "0123456789abcdef" have a value; any other character counts as 0, so an upper-case thumbprint
// decodes to a hash that names no certificate.
ByteBuffer hexDecode(std::string_view text);

ByteBuffer reverseBytes(std::span<const std::uint8_t> bytes);

// White space: space, tab, line feed, vertical tab, form feed, carriage return.
std::string trimLeft(std::string_view text);
std::string trimRight(std::string_view text);
std::string trim(std::string_view text);

// A fixed-width text field: the first `widthPlusOne - 1` bytes, read up to the first zero byte,
// trimmed. Callers pass the width plus one (33 for a 32-byte field).
std::string fieldText(const void* bytes, std::size_t widthPlusOne);
template <std::size_t N>
std::string fieldText(const unsigned char (&field)[N]) {
  return fieldText(field, N + 1);
}

// True when the word, lowered, starts with "true" after leading white space ("TRUE", " true",
// "truest"); false for everything else ("false", "1", "yes", "").
bool parseBooleanWord(std::string_view word);

// The integer of a word as atoi reads it: leading white space, an optional sign, the decimal
// digits up to the first other character; 0 when there are none. Values beyond int saturate.
int parseIntegerWord(std::string_view word);

// min(count, 62) different characters of [0-9A-Za-z], in a random order (MT19937 seeded from
// the system's random device at each call).
std::string randomAlphanumeric(std::size_t count);

// Every line feed, then every carriage return, removed.
std::string removeLineBreaks(std::string_view text);

// True when the file system reports a status for the path (a file or a folder).
bool fileExists(const std::filesystem::path& path);

}  // namespace dravik
