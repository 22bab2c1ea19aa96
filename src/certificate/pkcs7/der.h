// A small DER writer: exactly the encodings the SignedData builder needs, nothing more.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace certificate::pkcs7::der {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kOid = 0x06;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;
inline constexpr std::uint8_t kContext0 = 0xA0;  // [0], constructed

// Tag, definite length (short or long form), content.
Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content);
// The concatenation of already-encoded elements.
Bytes join(std::initializer_list<std::span<const std::uint8_t>> parts);
Bytes join(const std::vector<Bytes>& parts);
// OBJECT IDENTIFIER from its dotted text ("1.2.840.113549.1.7.1"); the text must be well formed.
Bytes oid(std::string_view dotted);
// A small non-negative INTEGER.
Bytes smallInteger(unsigned value);
// SEQUENCE { OID, NULL }: every algorithm identifier the builder writes carries explicit NULL.
Bytes algorithmIdentifier(std::string_view dottedOid);

}  // namespace certificate::pkcs7::der
