// A fresh temporary folder for one test, removed with everything in it afterwards. Shared by the
// test suites of every subsystem.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "mirelok-test") {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
      if (std::filesystem::create_directory(path_)) {
        // Private whatever the umask: some programs under test refuse files in folders others can write.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // The names of the entries directly inside the folder.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }

  // Writes a file below the folder (parents created), optionally executable.
  std::filesystem::path write(std::string_view name, std::string_view text, bool executable = false) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    using std::filesystem::perms;
    std::filesystem::permissions(file, perms::group_write | perms::others_write, std::filesystem::perm_options::remove);
    if (executable) std::filesystem::permissions(file, perms::owner_all, std::filesystem::perm_options::add);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_support
