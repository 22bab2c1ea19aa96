// Stand-in for the Suprema library ("UFScanner.dll"): one simulated scanner with a stable handle, a
// single-image capture that waits for the finger until it lands or UFS_AbortCapturing is called, and
// the captured image handed out as a complete 8-bit BMP file.
//
// Return codes: 0 success; 1 not initialised; 3 bad handle or argument; 4 no scanner or scanner lost;
// 5 capture aborted; 6 no captured image; 7 no finger within the capture timeout (parameter 201, in
// milliseconds, 0 waits for ever).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "standin.h"

namespace {

using standin::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto kVendor = standin::Vendor::Suprema;
constexpr int kDefaultWidth = 320;
constexpr int kDefaultHeight = 480;
constexpr std::uintptr_t kScannerHandle = 0x5546'0001;
constexpr int kParamTimeout = 201;
constexpr std::size_t kBmpHeaderSize = 1078;

enum : std::uintptr_t {
  kOk = 0,
  kNotInitialised = 1,
  kBadArgument = 3,
  kNoScanner = 4,
  kAborted = 5,
  kNoImage = 6,
  kTimeout = 7,
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // top row first
};

struct Library {
  std::mutex mutex;
  bool initialised = false;
  std::uint64_t aborts = 0;  // a capture that was waiting when this changed was aborted
  std::map<int, std::intptr_t> parameters;
  std::optional<Image> image;
};

Library& library() {
  static Library state;
  return state;
}

bool present() { return standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight).present; }

// Every call on the scanner checks this first.
std::optional<Outcome> checkScanner(std::uintptr_t handle) {
  if (!library().initialised) return Outcome{kNotInitialised, EPERM};
  if (handle != kScannerHandle) return Outcome{kBadArgument, EINVAL};
  if (!present()) return Outcome{kNoScanner, ENODEV};
  return std::nullopt;
}

void put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// 8-bit grey BMP: 14 + 40 header bytes, a 256-entry palette, rows bottom-up. Widths are multiples of
// 4, so rows need no padding and the file is exactly 1078 + width x height bytes.
void writeBmp(const Image& image, std::uint8_t* out) {
  const std::uint32_t pixelBytes = static_cast<std::uint32_t>(image.width) * static_cast<std::uint32_t>(image.height);
  std::memset(out, 0, kBmpHeaderSize);
  out[0] = 'B';
  out[1] = 'M';
  put32(out + 2, static_cast<std::uint32_t>(kBmpHeaderSize) + pixelBytes);
  put32(out + 10, kBmpHeaderSize);
  put32(out + 14, 40);
  put32(out + 18, static_cast<std::uint32_t>(image.width));
  put32(out + 22, static_cast<std::uint32_t>(image.height));
  put16(out + 26, 1);
  put16(out + 28, 8);
  put32(out + 34, pixelBytes);
  put32(out + 38, 19685);  // 500 dpi in pixels per metre
  put32(out + 42, 19685);
  put32(out + 46, 256);
  for (int i = 0; i < 256; ++i) {
    std::uint8_t* entry = out + 54 + 4 * i;
    entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(i);
  }
  for (int row = 0; image.width > 0 && row < image.height; ++row) {
    std::memcpy(out + kBmpHeaderSize + static_cast<std::size_t>(row) * image.width,
                image.pixels.data() + static_cast<std::size_t>(image.height - 1 - row) * image.width, image.width);
  }
}

Outcome captureSingleImage(std::uintptr_t handle) {
  std::uint64_t generation = 0;
  std::intptr_t timeoutMs = 0;
  {
    std::lock_guard lock(library().mutex);
    if (auto refused = checkScanner(handle)) return *refused;
    generation = library().aborts;
    auto found = library().parameters.find(kParamTimeout);
    if (found != library().parameters.end()) timeoutMs = found->second;
  }
  const auto knobs = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight);
  const auto start = Clock::now();
  const auto never = Clock::time_point::max();
  const auto fingerAt = knobs.fingerDelay ? start + *knobs.fingerDelay : never;
  const auto unplugAt = knobs.unplugAfter ? start + *knobs.unplugAfter : never;
  const auto giveUpAt = timeoutMs > 0 ? start + std::chrono::milliseconds(timeoutMs) : never;
  auto aborted = [&] {
    std::lock_guard lock(library().mutex);
    return library().aborts != generation;
  };
  if (standin::waitUntil(std::min({fingerAt, unplugAt, giveUpAt}), aborted)) return {kAborted, ECANCELED};
  auto now = Clock::now();
  if (now >= unplugAt) return {kNoScanner, ENODEV};
  if (now < fingerAt) return {kTimeout, ETIMEDOUT};

  // The sensor's rows are whole multiples of 4 pixels.
  Image image;
  image.width = knobs.width / 4 * 4;
  image.height = knobs.height;
  const auto& frame = standin::fingerprintFrame(knobs.width, knobs.height, knobs.seed);
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  for (int row = 0; image.width > 0 && row < image.height; ++row) {
    std::memcpy(image.pixels.data() + static_cast<std::size_t>(row) * image.width,
                frame.data() + static_cast<std::size_t>(row) * knobs.width, image.width);
  }
  std::lock_guard lock(library().mutex);
  if (library().aborts != generation) return {kAborted, ECANCELED};
  library().image = std::move(image);
  return {kOk, 0};
}

}  // namespace

STANDIN_EXPORT std::uintptr_t UFS_Init() {
  return standin::run("UFS_Init", "", {kNotInitialised, EIO}, [] {
    std::lock_guard lock(library().mutex);
    library().initialised = true;
    return Outcome{kOk, 0};
  });
}

// Writes the number of attached scanners (0 or 1) as a 32-bit integer.
STANDIN_EXPORT std::uintptr_t UFS_GetScannerNumber(std::int32_t* number) {
  return standin::run("UFS_GetScannerNumber", standin::argumentList(static_cast<const void*>(number)),
                      {kNotInitialised, EIO}, [&] {
    if (number == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return Outcome{kNotInitialised, EPERM};
    *number = present() ? 1 : 0;
    return Outcome{kOk, 0};
  });
}

// Writes the handle of scanner `index` (only 0 exists) as a pointer-sized value.
STANDIN_EXPORT std::uintptr_t UFS_GetScannerHandle(std::uintptr_t index, std::uintptr_t* handle) {
  return standin::run("UFS_GetScannerHandle", standin::argumentList(index, static_cast<const void*>(handle)),
                      {kNotInitialised, EIO}, [&] {
    if (handle == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return Outcome{kNotInitialised, EPERM};
    if (!present() || index != 0) return Outcome{kNoScanner, ENODEV};
    *handle = kScannerHandle;
    return Outcome{kOk, 0};
  });
}

// Reads the 32-bit value behind `value` and stores it under `parameter` (201: capture timeout in ms).
STANDIN_EXPORT std::uintptr_t UFS_SetParameter(std::uintptr_t handle, std::uintptr_t parameter, const std::int32_t* value) {
  return standin::run("UFS_SetParameter",
                      standin::argumentList(handle, parameter, static_cast<const void*>(value)),
                      {kNotInitialised, EIO}, [&] {
    if (value == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (auto refused = checkScanner(handle)) return *refused;
    library().parameters[static_cast<int>(parameter)] = *value;
    return Outcome{kOk, 0};
  });
}

STANDIN_EXPORT std::uintptr_t UFS_ClearCaptureImageBuffer(std::uintptr_t handle) {
  return standin::run("UFS_ClearCaptureImageBuffer", standin::argumentList(handle), {kNotInitialised, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    if (auto refused = checkScanner(handle)) return *refused;
    library().image.reset();
    return Outcome{kOk, 0};
  });
}

// Waits for the finger and keeps the image in the library's buffer.
STANDIN_EXPORT std::uintptr_t UFS_CaptureSingleImage(std::uintptr_t handle) {
  return standin::run("UFS_CaptureSingleImage", standin::argumentList(handle), {kNotInitialised, EIO},
                      [&] { return captureSingleImage(handle); });
}

// Writes the captured image's width, height and resolution (dpi) as 32-bit integers.
STANDIN_EXPORT std::uintptr_t UFS_GetCaptureImageBufferInfo(std::uintptr_t handle, std::int32_t* width,
                                                            std::int32_t* height, std::int32_t* resolution) {
  return standin::run("UFS_GetCaptureImageBufferInfo",
                      standin::argumentList(handle, static_cast<const void*>(width), static_cast<const void*>(height),
                                            static_cast<const void*>(resolution)),
                      {kNotInitialised, EIO}, [&] {
    if (width == nullptr || height == nullptr || resolution == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (auto refused = checkScanner(handle)) return *refused;
    if (!library().image) return Outcome{kNoImage, ENODATA};
    *width = library().image->width;
    *height = library().image->height;
    *resolution = 500;
    return Outcome{kOk, 0};
  });
}

// Writes the captured image as a BMP file of 1078 + width x height bytes into `buffer` (which must
// hold that many) and its length behind `size` as a 32-bit integer.
STANDIN_EXPORT std::uintptr_t UFS_GetCaptureImageBufferToBMPImageBuffer(std::uintptr_t handle, std::uint8_t* buffer,
                                                                        std::int32_t* size) {
  return standin::run("UFS_GetCaptureImageBufferToBMPImageBuffer",
                      standin::argumentList(handle, static_cast<const void*>(buffer), static_cast<const void*>(size)),
                      {kNotInitialised, EIO}, [&] {
    if (buffer == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (auto refused = checkScanner(handle)) return *refused;
    if (!library().image) return Outcome{kNoImage, ENODATA};
    writeBmp(*library().image, buffer);
    if (size != nullptr) {
      *size = static_cast<std::int32_t>(kBmpHeaderSize + library().image->pixels.size());
    }
    return Outcome{kOk, 0};
  });
}

// Makes a capture that is waiting on the scanner return 5 (aborted).
STANDIN_EXPORT std::uintptr_t UFS_AbortCapturing(std::uintptr_t handle) {
  return standin::run("UFS_AbortCapturing", standin::argumentList(handle), {kNotInitialised, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return Outcome{kNotInitialised, EPERM};
    if (handle != kScannerHandle) return Outcome{kBadArgument, EINVAL};
    ++library().aborts;
    return Outcome{kOk, 0};
  });
}
