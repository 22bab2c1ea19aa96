// Standard base64 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks) for the A3 actions.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace certificate {

std::string encodeBase64(std::span<const std::uint8_t> bytes);

// The whole text must be base64; the error names the first offending byte
// ("illegal base64 data at input byte 7").
std::expected<std::vector<std::uint8_t>, std::string> decodeBase64(std::string_view text);

// The bytes of the well-formed groups before the first bad one; never fails.
std::vector<std::uint8_t> decodeBase64Prefix(std::string_view text);

}  // namespace certificate
