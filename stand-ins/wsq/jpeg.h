// Baseline JPEG of an 8-bit grey picture, through libjpeg.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "wsq.h"

namespace wsq {

std::expected<std::vector<std::uint8_t>, std::string> encodeJpeg(const GreyImage& image, int quality = 90);

}  // namespace wsq
