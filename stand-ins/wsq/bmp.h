// Reading Windows BMP files into 8-bit grey pictures.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "wsq.h"

namespace wsq {

// Uncompressed BMP with a 40-byte or larger information header, 8 bits with a palette or 24/32 bits
// per pixel, bottom-up or top-down. Colours become grey by their luminance. Errors name what is wrong.
std::expected<GreyImage, std::string> readBmp(std::span<const std::uint8_t> file);

}  // namespace wsq
