// Raw scanner frames to BMP files: the header the driver supplies, the frame turned the right way up,
// decoded as a BMP and written again as a plain 24-bit BMP.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "biometric/service.h"

namespace biometric {

// Puts `headerHex` (a BMP file header, information header and palette as hexadecimal text, either
// case) in front of `pixels` and returns the picture as a 24-bit BMP, mirrored left to right.
// With `reverse` the frame's bytes are first reversed in place (and, with `invert` too, each replaced
// by 255 minus its value); `invert` alone does nothing. A header that is not hexadecimal fails before
// the frame is touched; a frame shorter than the header announces fails with the decoder's error.
std::expected<Bytes, Error> AppendBmpHeader(std::string_view headerHex, std::span<std::uint8_t> pixels,
                                            bool reverse, bool invert);

// The header text of an 8-bit grey BMP of the given size (file header, 40-byte information header,
// 256-entry grey palette; 1078 bytes, upper-case hexadecimal).
std::string grayBmpHeaderHex(std::uint32_t width, std::uint32_t height);

// The pieces, for the drivers' tests and the conversion path.
std::expected<Bytes, Error> decodeHex(std::string_view text);

// A decoded picture: rows top to bottom, three bytes (red, green, blue) per pixel.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgb;
};

// Reads an uncompressed BMP (8-bit paletted, 24- or 32-bit; bottom-up or top-down rows).
// Errors: "image: unknown format" (not a BMP), "bmp: unsupported BMP image", "bmp: invalid format",
// "unexpected EOF" (fewer bytes than the header announces).
std::expected<Picture, Error> decodeBmp(std::span<const std::uint8_t> file);
void mirrorLeftRight(Picture& picture);
// Uncompressed 24-bit BMP: 14-byte file header, 40-byte information header, no palette, rows
// bottom-up, each padded to a multiple of 4 bytes.
Bytes encodeBmp24(const Picture& picture);

}  // namespace biometric
