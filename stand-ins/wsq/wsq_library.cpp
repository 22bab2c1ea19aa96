// Stand-in for the image conversion library ("WSQ_library64.dll"): CreateBMPFromFile reads a BMP
// file into an image held by the library, SaveBMPToFile writes it as JPEG (save code 5) or WSQ
// (save code 1). Failures are reported through errno; the return values carry no verdict.
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "bmp.h"
#include "jpeg.h"
#include "standin.h"
#include "wsq.h"

namespace {

using standin::Outcome;

constexpr int kSaveWsq = 1;
constexpr int kSaveJpeg = 5;
// A caller that never saves an image would otherwise keep it for ever; the oldest goes first.
constexpr std::size_t kMostImagesKept = 64;

class Images {
 public:
  std::uintptr_t add(wsq::GreyImage image) {
    std::lock_guard lock(mutex_);
    if (images_.size() >= kMostImagesKept) images_.erase(images_.begin());
    std::uintptr_t handle = next_++;
    images_.emplace(handle, std::move(image));
    return handle;
  }
  // Hands the image over: the caller uses a handle once, for one save.
  std::optional<wsq::GreyImage> take(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    auto found = images_.find(handle);
    if (found == images_.end()) return std::nullopt;
    wsq::GreyImage image = std::move(found->second);
    images_.erase(found);
    return image;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x5753'0001;
  std::map<std::uintptr_t, wsq::GreyImage> images_;
};

Images& images() {
  static Images all;
  return all;
}

// The file's bytes, or the errno of the step that failed.
std::expected<std::vector<std::uint8_t>, int> readWholeFile(const char* path) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return std::unexpected(errno != 0 ? errno : EIO);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (true) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int readError = errno;
  std::fclose(file);
  if (failed) return std::unexpected(readError != 0 ? readError : EIO);
  return bytes;
}

// Writes the bytes; on failure removes what it wrote and gives the errno.
int writeWholeFile(const char* path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return errno != 0 ? errno : EIO;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int error = written ? 0 : (errno != 0 ? errno : EIO);
  if (std::fclose(file) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (error != 0) std::remove(path);
  return error;
}

Outcome createFromFile(const char* path) {
  if (path == nullptr) return {0, EINVAL};
  auto bytes = readWholeFile(path);
  if (!bytes) return {0, bytes.error()};
  auto image = wsq::readBmp(*bytes);
  if (!image) return {0, EINVAL};
  return {images().add(std::move(*image)), 0};
}

Outcome saveToFile(std::uintptr_t handle, const char* path, std::uintptr_t saveCode) {
  if (path == nullptr) return {0, EINVAL};
  if (saveCode != kSaveWsq && saveCode != kSaveJpeg) return {0, EINVAL};
  auto image = images().take(handle);
  if (!image) return {0, EBADF};
  auto coded = saveCode == kSaveWsq ? wsq::encode(*image) : wsq::encodeJpeg(*image);
  if (!coded) return {0, EIO};
  int error = writeWholeFile(path, *coded);
  return error == 0 ? Outcome{1, 0} : Outcome{0, error};
}

}  // namespace

// Reads a BMP file; returns the image's handle, or 0 with errno set (the file's own error, or
// EINVAL when it is not a BMP this library reads).
STANDIN_EXPORT std::uintptr_t CreateBMPFromFile(const char* path) {
  return standin::run("CreateBMPFromFile", standin::argumentList(static_cast<const void*>(path)), {0, EIO},
                      [&] { return createFromFile(path); });
}

// Writes the image as WSQ (save code 1) or JPEG (save code 5) to `path` and releases the handle.
// Returns 1; on failure 0 with errno set: EBADF unknown handle, EINVAL other save codes, EIO coding
// failure, or the file's own error (the partial file is removed).
STANDIN_EXPORT std::uintptr_t SaveBMPToFile(std::uintptr_t handle, const char* path, std::uintptr_t saveCode) {
  return standin::run("SaveBMPToFile", standin::argumentList(handle, static_cast<const void*>(path), saveCode), {0, EIO},
                      [&] { return saveToFile(handle, path, saveCode); });
}
