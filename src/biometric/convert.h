// Image files to JPG or WSQ through the conversion library ("WSQ_library64.dll"), by way of two
// temporary files that never outlive the conversion.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "biometric/library_call.h"
#include "biometric/service.h"

namespace biometric {

// Codes of the image-format table: BMP 0, PNG 1, JPG 2, GIF 3, TIF 4, WSQ 5, JPEG2K 6.
using IEngineImageFormat = std::int64_t;
inline constexpr IEngineImageFormat kFormatJpg = 2;
inline constexpr IEngineImageFormat kFormatWsq = 5;

// Save codes of "SaveBMPToFile".
inline constexpr std::uintptr_t kSaveJpg = 5;
inline constexpr std::uintptr_t kSaveWsq = 1;

// What a requested format becomes: the ending of the output file and the save code passed.
struct OutputFormat {
  const char* extension;  // "jpg" or "wsq"
  std::uintptr_t saveCode;
};
OutputFormat outputFormatFor(IEngineImageFormat code);

struct ConverterOptions {
  std::string libraryName = "WSQ_library64.dll";
  std::filesystem::path tempDir;  // empty: the platform's temporary folder
};

// One conversion library for the process; conversions of different connections run at once.
class ImageConverter {
 public:
  explicit ImageConverter(ConverterOptions options = {});

  // Loads the conversion library unless it is loaded ("error loading dll <name>" or the loader's error).
  Status IsInstalled();
  // The library's image handle for an image file; fails when the call leaves a last-error code.
  std::expected<std::uintptr_t, Error> CreateBMPFromFile(const std::string& path);
  // The bytes of `image` converted to the format the code selects.
  std::expected<Bytes, Error> convertImage(std::span<const std::uint8_t> image, IEngineImageFormat code);
  // The same as standard base64 with padding.
  std::expected<std::string, Error> ConvertImageToFormat(std::span<const std::uint8_t> image,
                                                         IEngineImageFormat code);

  std::filesystem::path tempDir() const;

 private:
  ConverterOptions options_;
  LibrarySlot library_;
};

// The process-wide converter that the actions use.
ImageConverter& imageConverter();

// An output name "<dir>/websocketIMG-<n>.<ext>" where n is the current time in nanoseconds since
// 1970, raised past the last n handed out so that two conversions never share a name.
std::filesystem::path uniqueOutputPath(const std::filesystem::path& dir, const char* extension);

std::string base64Encode(std::span<const std::uint8_t> data);

}  // namespace biometric
