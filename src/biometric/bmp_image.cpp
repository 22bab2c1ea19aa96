#include "biometric/bmp_image.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace biometric {

namespace {

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

const Error kUnknownFormat = "image: unknown format";
const Error kUnsupported = "bmp: unsupported BMP image";
const Error kInvalid = "bmp: invalid format";
const Error kUnexpectedEof = "unexpected EOF";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

std::size_t rowStride(std::uint64_t width, unsigned bitsPerPixel) {
  return static_cast<std::size_t>((width * bitsPerPixel + 31) / 32 * 4);
}

}  // namespace

std::expected<Bytes, Error> decodeHex(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned char>(text[i]));
      return std::unexpected("invalid hexadecimal byte " + std::string(code) + " at offset " + std::to_string(i));
    }
  }
  if (text.size() % 2 != 0) return std::unexpected(Error("hexadecimal text of odd length"));
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  }
  return out;
}

std::string grayBmpHeaderHex(std::uint32_t width, std::uint32_t height) {
  constexpr std::uint32_t kPixelOffset = kFileHeaderSize + kInfoHeaderSize + 256 * 4;
  Bytes h;
  h.reserve(kPixelOffset);
  h.push_back('B');
  h.push_back('M');
  put32(h, kPixelOffset + width * height);
  put32(h, 0);
  put32(h, kPixelOffset);
  put32(h, kInfoHeaderSize);
  put32(h, width);
  put32(h, height);
  put16(h, 1);
  put16(h, 8);
  for (int i = 0; i < 6; ++i) put32(h, 0);  // compression, image size, resolutions, colour counts
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) h.push_back(static_cast<std::uint8_t>(i));
    h.push_back(0);
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(h.size() * 2);
  for (std::uint8_t b : h) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

std::expected<Picture, Error> decodeBmp(std::span<const std::uint8_t> file) {
  if (file.size() < 2 || file[0] != 'B' || file[1] != 'M') return std::unexpected(kUnknownFormat);
  if (file.size() < kFileHeaderSize + 4) return std::unexpected(kUnexpectedEof);
  const std::uint32_t pixelOffset = le32(file, 10);
  const std::uint32_t infoSize = le32(file, 14);
  if (infoSize != 40 && infoSize != 108 && infoSize != 124) return std::unexpected(kUnsupported);
  if (file.size() < kFileHeaderSize + infoSize) return std::unexpected(kUnexpectedEof);

  const auto rawWidth = static_cast<std::int32_t>(le32(file, 18));
  const auto rawHeight = static_cast<std::int32_t>(le32(file, 22));
  const std::uint16_t planes = le16(file, 26);
  const std::uint16_t bitsPerPixel = le16(file, 28);
  const std::uint32_t compression = le32(file, 30);
  const std::uint32_t coloursUsed = le32(file, 46);
  // A picture without pixels is no frame; with no columns, a billion announced rows would still be
  // walked (three times on the conversion path) without a byte to read.
  if (rawWidth <= 0 || rawHeight == 0 || rawHeight == INT32_MIN || planes != 1 || compression != 0) {
    return std::unexpected(kUnsupported);
  }
  if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32) return std::unexpected(kUnsupported);
  const bool topDown = rawHeight < 0;
  const auto width = static_cast<std::uint32_t>(rawWidth);
  const auto height = static_cast<std::uint32_t>(topDown ? -rawHeight : rawHeight);

  // The palette of an 8-bit image: colour i at palette[4 i] as blue, green, red, reserved.
  std::span<const std::uint8_t> palette;
  std::size_t headerEnd = kFileHeaderSize + infoSize;
  if (bitsPerPixel == 8) {
    const std::uint32_t colours = coloursUsed == 0 ? 256 : coloursUsed;
    if (colours > 256) return std::unexpected(kUnsupported);
    if (file.size() < headerEnd + colours * 4) return std::unexpected(kUnexpectedEof);
    palette = file.subspan(headerEnd, colours * 4);
    headerEnd += colours * 4;
  }
  if (pixelOffset < headerEnd) return std::unexpected(kInvalid);
  if (pixelOffset > file.size()) return std::unexpected(kUnexpectedEof);

  // Check the announced size against what is there before allocating anything for it.
  const std::size_t stride = rowStride(width, bitsPerPixel);
  const std::size_t available = file.size() - pixelOffset;
  if (height != 0 && stride > available / height) return std::unexpected(kUnexpectedEof);

  Picture picture{width, height, Bytes(static_cast<std::size_t>(width) * height * 3)};
  // Colour of each 8-bit index as red, green, blue; indices beyond the palette read as black.
  std::array<std::uint8_t, 256 * 3> lookup{};
  for (std::size_t i = 0; i < palette.size() / 4; ++i) {
    lookup[i * 3] = palette[i * 4 + 2];
    lookup[i * 3 + 1] = palette[i * 4 + 1];
    lookup[i * 3 + 2] = palette[i * 4];
  }
  const std::size_t bytesPerPixel = bitsPerPixel / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t sourceRow = topDown ? y : height - 1 - y;
    const std::uint8_t* in = file.data() + pixelOffset + sourceRow * stride;
    std::uint8_t* out = picture.rgb.data() + static_cast<std::size_t>(y) * width * 3;
    if (bitsPerPixel == 8) {
      for (std::uint32_t x = 0; x < width; ++x, out += 3) {
        const std::uint8_t* colour = &lookup[in[x] * 3u];
        out[0] = colour[0];
        out[1] = colour[1];
        out[2] = colour[2];
      }
    } else {
      for (std::uint32_t x = 0; x < width; ++x, out += 3, in += bytesPerPixel) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
  }
  return picture;
}

void mirrorLeftRight(Picture& picture) {
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    std::uint8_t* row = picture.rgb.data() + y * rowBytes;
    for (std::uint32_t left = 0, right = picture.width; left + 1 < right; ++left, --right) {
      std::uint8_t* a = row + left * 3;
      std::uint8_t* b = row + (right - 1) * 3;
      for (int c = 0; c < 3; ++c) std::swap(a[c], b[c]);
    }
  }
}

Bytes encodeBmp24(const Picture& picture) {
  const std::size_t stride = rowStride(picture.width, 24);
  const std::size_t imageSize = stride * picture.height;
  const std::size_t headers = kFileHeaderSize + kInfoHeaderSize;
  Bytes out;
  out.reserve(headers + imageSize);
  out.push_back('B');
  out.push_back('M');
  put32(out, static_cast<std::uint32_t>(headers + imageSize));
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(headers));
  put32(out, kInfoHeaderSize);
  put32(out, picture.width);
  put32(out, picture.height);  // positive: rows bottom-up
  put16(out, 1);
  put16(out, 24);
  put32(out, 0);
  put32(out, static_cast<std::uint32_t>(imageSize));
  for (int i = 0; i < 4; ++i) put32(out, 0);  // resolutions and colour counts
  out.resize(headers + imageSize, 0);          // row padding stays zero
  const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
  for (std::uint32_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* in = picture.rgb.data() + static_cast<std::size_t>(picture.height - 1 - y) * rowBytes;
    std::uint8_t* row = out.data() + headers + y * stride;
    for (std::uint32_t x = 0; x < picture.width; ++x) {
      row[x * 3] = in[x * 3 + 2];
      row[x * 3 + 1] = in[x * 3 + 1];
      row[x * 3 + 2] = in[x * 3];
    }
  }
  return out;
}

std::expected<Bytes, Error> AppendBmpHeader(std::string_view headerHex, std::span<std::uint8_t> pixels,
                                            bool reverse, bool invert) {
  auto header = decodeHex(headerHex);
  if (!header) return std::unexpected(header.error());
  if (reverse) {
    std::reverse(pixels.begin(), pixels.end());
    if (invert) {
      for (auto& p : pixels) p = static_cast<std::uint8_t>(255 - p);
    }
  }
  Bytes file = std::move(*header);
  file.insert(file.end(), pixels.begin(), pixels.end());
  auto picture = decodeBmp(file);
  if (!picture) return std::unexpected(picture.error());
  mirrorLeftRight(*picture);
  return encodeBmp24(*picture);
}

}  // namespace biometric
