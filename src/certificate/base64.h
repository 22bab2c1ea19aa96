// Standard base64 ("=" padded, no line breaks), strict on input: what pages and the tool send.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace certificate {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Fails with "illegal base64 data at input byte N", N the first byte that cannot be right: a
// character outside the alphabet, misplaced padding, or the end of a text cut short.
std::expected<std::vector<std::uint8_t>, std::string> base64Decode(std::string_view text);

}  // namespace certificate
