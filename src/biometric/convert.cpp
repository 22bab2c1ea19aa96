#include "biometric/convert.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/temp_file.h"

namespace biometric {

namespace {

// Removes a file when the conversion returns, on every way out.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

OutputFormat outputFormatFor(IEngineImageFormat code) {
  if (code == kFormatJpg) return {"jpg", kSaveJpg};
  if (code == kFormatWsq) return {"wsq", kSaveWsq};
  return {"jpg", kSaveWsq};  // BMP, PNG, GIF, TIF, JPEG2K: what the library writes for WSQ, named .jpg
}

std::filesystem::path uniqueOutputPath(const std::filesystem::path& dir, const char* extension) {
  static std::atomic<std::int64_t> lastStamp{0};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = lastStamp.load();
  std::int64_t stamp = 0;
  do {
    stamp = now > last ? now : last + 1;
  } while (!lastStamp.compare_exchange_weak(last, stamp));
  return dir / ("websocketIMG-" + std::to_string(stamp) + "." + extension);
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; images are far below that, but go block by block anyway.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t at = 0; at < data.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        data.data() + at, static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

ImageConverter::ImageConverter(ConverterOptions options)
    : options_(std::move(options)), library_(options_.libraryName) {}

std::filesystem::path ImageConverter::tempDir() const {
  std::filesystem::path dir = options_.tempDir.empty() ? platform::tempDir() : options_.tempDir;
  // The temporary folder's path without a trailing separator.
  while (dir.has_filename() == false && dir.has_relative_path()) dir = dir.parent_path();
  return dir;
}

Status ImageConverter::IsInstalled() { return library_.load(); }

std::expected<std::uintptr_t, Error> ImageConverter::CreateBMPFromFile(const std::string& path) {
  const platform::Library* library = library_.get();
  if (library == nullptr) return std::unexpected(errorLoadingDll(library_.name()));
  auto function = library->symbol("CreateBMPFromFile");
  if (!function) return std::unexpected(function.error());
  // Called directly: only the last-error code decides, any handle value is accepted.
  const std::uintptr_t argument = addressOf(path.c_str());
  const RawCall call = callWithLastError(*function, std::span(&argument, 1));
  if (call.e != 0) return std::unexpected(platform::systemMessage(call.e));
  return call.r;
}

std::expected<Bytes, Error> ImageConverter::convertImage(std::span<const std::uint8_t> image,
                                                          IEngineImageFormat code) {
  if (auto loaded = IsInstalled(); !loaded) return std::unexpected(loaded.error());
  const std::filesystem::path dir = tempDir();

  auto input = platform::createTempFile(
      dir, "websocketIMG-", ".bmp",
      std::string_view(reinterpret_cast<const char*>(image.data()), image.size()));
  if (!input) return std::unexpected(input.error());
  RemoveOnExit removeInput(*input);

  auto handle = CreateBMPFromFile(input->string());
  if (!handle) return std::unexpected(handle.error());

  const OutputFormat format = outputFormatFor(code);
  const std::filesystem::path output = uniqueOutputPath(dir, format.extension);
  const std::string outputText = output.string();
  // A failed save may leave a partial file behind; it is ours alone (unique name), so it goes too.
  RemoveOnExit removeOutput(output);
  auto saved = RunProcAddressAndSyscallN(*library_.get(), "SaveBMPToFile",
                                         {*handle, addressOf(outputText.c_str()), format.saveCode});
  if (!saved) return std::unexpected(saved.error());

  auto bytes = platform::readFile(output);
  if (!bytes) return std::unexpected(bytes.error());
  return Bytes(bytes->begin(), bytes->end());
}

std::expected<std::string, Error> ImageConverter::ConvertImageToFormat(std::span<const std::uint8_t> image,
                                                                       IEngineImageFormat code) {
  auto bytes = convertImage(image, code);
  if (!bytes) return std::unexpected(bytes.error());
  return base64Encode(*bytes);
}

ImageConverter& imageConverter() {
  static ImageConverter converter;
  return converter;
}

}  // namespace biometric
