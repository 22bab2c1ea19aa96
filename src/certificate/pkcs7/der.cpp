#include "certificate/pkcs7/der.h"

#include <charconv>

namespace certificate::pkcs7::der {

Bytes tlv(std::uint8_t tag, std::span<const std::uint8_t> content) {
  Bytes out{tag};
  const std::size_t length = content.size();
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    Bytes digits;
    for (std::size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), rest & 0xFF);
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes join(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

namespace {

void base128(Bytes& out, std::uint64_t value) {
  Bytes digits{static_cast<std::uint8_t>(value & 0x7F)};
  for (value >>= 7; value != 0; value >>= 7) digits.insert(digits.begin(), 0x80 | (value & 0x7F));
  out.insert(out.end(), digits.begin(), digits.end());
}

}  // namespace

Bytes oid(std::string_view dotted) {
  std::vector<std::uint64_t> arcs;
  while (!dotted.empty()) {
    std::uint64_t arc = 0;
    auto [end, ec] = std::from_chars(dotted.data(), dotted.data() + dotted.size(), arc);
    arcs.push_back(ec == std::errc{} ? arc : 0);
    dotted.remove_prefix(static_cast<std::size_t>(end - dotted.data()));
    if (!dotted.empty()) dotted.remove_prefix(1);  // the dot
  }
  Bytes content;
  if (arcs.size() >= 2) {
    base128(content, arcs[0] * 40 + arcs[1]);
    for (std::size_t i = 2; i < arcs.size(); ++i) base128(content, arcs[i]);
  }
  return tlv(kOid, content);
}

Bytes smallInteger(unsigned value) {
  Bytes content;
  for (unsigned rest = value; rest != 0; rest >>= 8) content.insert(content.begin(), rest & 0xFF);
  if (content.empty() || (content.front() & 0x80) != 0) content.insert(content.begin(), 0);
  return tlv(kInteger, content);
}

Bytes algorithmIdentifier(std::string_view dottedOid) {
  const Bytes null = tlv(kNull, {});
  return tlv(kSequence, join({oid(dottedOid), null}));
}

}  // namespace certificate::pkcs7::der
