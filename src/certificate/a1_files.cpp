#include "certificate/a1_files.h"

#include <chrono>

#include "platform/files.h"
#include "platform/paths.h"
#include "settings/settings.h"

namespace certificate::a1 {

namespace {

constexpr std::string_view kSpecialChars = " \\/:;*?\"<>|";

// The file holds the private key, even if encrypted: nobody else may read it.
constexpr unsigned kPfxMode = 0600;

std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string removeSpecialChars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (kSpecialChars.find(c) != std::string_view::npos || byte < 0x20 || byte == 0x7f) c = '_';
  }
  return out;
}

std::filesystem::path pfxFileName(const std::filesystem::path& folder, std::string_view commonName,
                                  std::int64_t nanoseconds) {
  return folder / (removeSpecialChars(commonName) + "_" + std::to_string(nanoseconds) + ".pfx");
}

std::vector<std::filesystem::path> candidateFolders() {
  return {platform::desktopDir(), platform::documentsDir(), platform::homeDir(), platform::programDir()};
}

std::expected<std::filesystem::path, std::string> createFileOnDevice(const utils::Logger& logger,
                                                                     const std::filesystem::path& folder,
                                                                     std::string_view commonName,
                                                                     std::span<const std::uint8_t> pfx) {
  const auto file = pfxFileName(folder, commonName, nowNanoseconds());
  auto written = platform::writeFileAtomic(
      file, std::string_view(reinterpret_cast<const char*>(pfx.data()), pfx.size()), kPfxMode);
  if (!written) {
    logger.withField("error", written.error()).error("Error create file in path: " + file.string());
    return std::unexpected(written.error());
  }
  logger.info("PFX file created in path: " + file.string());
  return file;
}

std::optional<std::filesystem::path> writePfx(const utils::Logger& logger,
                                              const std::vector<std::filesystem::path>& folders,
                                              std::string_view commonName, std::span<const std::uint8_t> pfx) {
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    if (auto file = createFileOnDevice(logger, folder, commonName, pfx)) return *file;
  }
  return std::nullopt;
}

void showFolder(const utils::Logger& logger, const std::filesystem::path& folder) {
  auto loaded = settings::Settings::load();
  if (loaded && loaded->boolean("/agent/showFolder") == false) return;
  if (auto opened = platform::openFolder(folder); !opened) {
    logger.error("Error execute pfx in user device, err: " + opened.error());
  }
}

}  // namespace certificate::a1
