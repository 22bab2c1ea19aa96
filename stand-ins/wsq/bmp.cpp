#include "bmp.h"

#include <array>
#include <cmath>
#include <cstdlib>

namespace wsq {
namespace {

std::uint32_t le32(std::span<const std::uint8_t> data, std::size_t at) {
  return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24);
}
std::uint16_t le16(std::span<const std::uint8_t> data, std::size_t at) {
  return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

std::uint8_t luminance(unsigned blue, unsigned green, unsigned red) {
  return static_cast<std::uint8_t>(std::lround(0.299 * red + 0.587 * green + 0.114 * blue));
}

}  // namespace

std::expected<GreyImage, std::string> readBmp(std::span<const std::uint8_t> file) {
  using Failure = std::unexpected<std::string>;
  constexpr std::size_t kFileHeader = 14;
  if (file.size() < kFileHeader + 40 || file[0] != 'B' || file[1] != 'M') return Failure("not a BMP file");
  const std::uint32_t pixelOffset = le32(file, 10);
  const std::uint32_t infoSize = le32(file, 14);
  if (infoSize < 40 || kFileHeader + infoSize > file.size()) return Failure("unsupported BMP information header");
  const std::int32_t width = static_cast<std::int32_t>(le32(file, 18));
  const std::int32_t rawHeight = static_cast<std::int32_t>(le32(file, 22));
  const std::uint16_t bitsPerPixel = le16(file, 28);
  const std::uint32_t compression = le32(file, 30);
  std::uint32_t coloursUsed = le32(file, 46);
  constexpr std::int32_t kLargestSide = 16384;
  if (width <= 0 || rawHeight == 0 || width > kLargestSide || std::abs(rawHeight) > kLargestSide) {
    return Failure("BMP size " + std::to_string(width) + "x" + std::to_string(rawHeight) + " is not supported");
  }
  if (compression != 0) return Failure("compressed BMP files are not supported");
  if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) {
    return Failure("BMP with " + std::to_string(bitsPerPixel) + " bits per pixel is not supported");
  }
  const bool topDown = rawHeight < 0;
  const std::int32_t height = std::abs(rawHeight);

  std::array<std::uint8_t, 256> palette{};
  if (bitsPerPixel == 8) {
    if (coloursUsed == 0 || coloursUsed > 256) coloursUsed = 256;
    const std::size_t paletteAt = kFileHeader + infoSize;
    if (paletteAt + 4 * coloursUsed > file.size() || paletteAt + 4 * coloursUsed > pixelOffset) {
      return Failure("BMP palette is truncated");
    }
    for (std::uint32_t i = 0; i < coloursUsed; ++i) {
      const std::size_t at = paletteAt + 4 * i;
      palette[i] = luminance(file[at], file[at + 1], file[at + 2]);
    }
  }
  const std::size_t bytesPerPixel = bitsPerPixel / 8;
  const std::size_t rowSize = (static_cast<std::size_t>(width) * bytesPerPixel + 3) / 4 * 4;
  const std::size_t needed = static_cast<std::size_t>(height) * rowSize;
  if (pixelOffset > file.size() || file.size() - pixelOffset < needed) {
    return Failure("BMP pixel data is shorter than its header announces");
  }
  GreyImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::int32_t stored = topDown ? y : height - 1 - y;
    const std::uint8_t* row = file.data() + pixelOffset + static_cast<std::size_t>(stored) * rowSize;
    std::uint8_t* out = &image.pixels[static_cast<std::size_t>(y) * width];
    for (std::int32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * bytesPerPixel;
      out[x] = bitsPerPixel == 8 ? palette[p[0]] : luminance(p[0], p[1], p[2]);
    }
  }
  return image;
}

}  // namespace wsq
