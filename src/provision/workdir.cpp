// The installed agent's working folder and the version file in it.
#include <cstdlib>

#include "platform/files.h"
#include "platform/paths.h"
#include "provision/provision.h"

namespace provision {
namespace fs = std::filesystem;

fs::path installedVersionFile() {
  const fs::path bin = platform::programDir();
  std::error_code ec;
  if (fs::exists(bin / "versioninfo.json", ec)) return bin / "versioninfo.json";
  // Installed: <prefix>/lib/mirelok/bin/<program> and <prefix>/share/mirelok/versioninfo.json.
  return (bin / "../../../share/mirelok/versioninfo.json").lexically_normal();
}

fs::path defaultWorkdir() {
  const char* workdir = std::getenv("MIRELOK_WORKDIR");
  if (workdir != nullptr && *workdir != '\0') return workdir;
  return platform::dataHome() / "mirelok" / "agent";
}

std::expected<void, std::string> prepareWorkdir(const fs::path& workdir, const fs::path& versionFile) {
  if (auto made = platform::makeDirs(workdir, 0700); !made)
    return std::unexpected("cannot make the working folder " + workdir.string() + ": " + made.error());
  const fs::path target = workdir / "versioninfo.json";
  auto installed = platform::readFile(versionFile);
  std::error_code ec;
  if (!installed) {
    if (fs::exists(target, ec)) return {};
    return std::unexpected("no version file: " + versionFile.string() + ": " + installed.error());
  }
  auto present = platform::readFile(target);
  if (present && *present == *installed) return {};
  return platform::writeFileAtomic(target, *installed, 0644);
}

}  // namespace provision
