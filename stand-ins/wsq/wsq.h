// WSQ (wavelet scalar quantization) coding of 8-bit grey fingerprint images, after the FBI's
// "WSQ Gray-Scale Fingerprint Image Compression Specification": the 9/7 biorthogonal wavelet
// decomposition into 64 subbands, scalar quantisation with a dead zone, and Huffman coding of
// zero runs and coefficient values, framed by the WSQ markers.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace wsq {

// Marker codes.
enum Marker : std::uint16_t {
  kSOI = 0xFFA0,  // start of image
  kEOI = 0xFFA1,  // end of image
  kSOF = 0xFFA2,  // start of frame
  kSOB = 0xFFA3,  // start of block
  kDTT = 0xFFA4,  // transform table
  kDQT = 0xFFA5,  // quantisation table
  kDHT = 0xFFA6,  // Huffman table
  kDRT = 0xFFA7,  // restart interval
  kCOM = 0xFFA8,  // comment
};

// 8-bit grey picture, first byte top-left, rows top to bottom.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

struct EncodeOptions {
  double bitRate = 0.75;  // target bits per pixel of the coded coefficients
  int ppi = 500;          // scanning resolution written to the comment
};

// Errors are texts that say what is wrong with the input.
std::expected<std::vector<std::uint8_t>, std::string> encode(const GreyImage& image, const EncodeOptions& options = {});
std::expected<GreyImage, std::string> decode(std::span<const std::uint8_t> file);

// The marker codes of a WSQ file in the order they appear (entropy-coded data skipped).
std::expected<std::vector<std::uint16_t>, std::string> markerSequence(std::span<const std::uint8_t> file);

// Frame header fields, as written after the SOF marker.
struct FrameHeader {
  int black = 0;
  int white = 255;
  int height = 0;
  int width = 0;
  double shift = 0;  // M: the image mean subtracted before the transform
  double scale = 1;  // R: the divisor applied after it
  int encoder = 0;
  int software = 0;
};
std::expected<FrameHeader, std::string> readFrameHeader(std::span<const std::uint8_t> file);

}  // namespace wsq
