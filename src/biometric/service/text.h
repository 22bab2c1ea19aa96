// Text conversions of the biometric service: Unicode upper case for acronyms and format names,
// strict base64, hexadecimal, and the request content as it may appear in the log.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "biometric/service.h"

namespace biometric {

// Every character of a UTF-8 text mapped to its simple Unicode upper case ("ſup" gives "SUP");
// bytes that are not UTF-8 stay as they are.
std::string upperCase(std::string_view text);

// Standard base64 with "=" padding required; carriage returns and line feeds are skipped.
// Error: "illegal base64 data at input byte N" (N counts from 0, in the text as given).
std::expected<Bytes, Error> base64Decode(std::string_view text);

std::string hexLower(std::span<const std::uint8_t> bytes);

// The content text for the handlers' entry line: the ticket and the images are replaced by their
// length, so the log never holds a credential or a fingerprint. Text that is not JSON is kept.
std::string loggableContent(std::string_view content);

}  // namespace biometric
