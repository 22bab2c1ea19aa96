// Test support: environment knobs of the stand-in library and library folders laid out per test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "machineid/machineid.h"
#include "testing/temp_folder.h"

namespace testing_support {

inline const std::filesystem::path kStandIn = std::filesystem::path(MIRELOK_LIB_DIR) / "libHalvernMachineDNA_64_V_1_0_1_0.so";
inline const std::filesystem::path kWithoutOT = std::filesystem::path(MIRELOK_TEST_LIB_DIR) / "libmachinedna_without_ot.so";
inline constexpr const char* k64 = "libHalvernMachineDNA_64_V_1_0_1_0.so";
inline constexpr const char* k32 = "libHalvernMachineDNA_V_1_0_1_0.so";
inline const std::string kFallbackLine = "Erro abrindo dll 64 bits. Tentando 32 bits.";

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> values)
      : ScopedEnv(std::vector<std::pair<const char*, std::string>>(values)) {}
  explicit ScopedEnv(const std::vector<std::pair<const char*, std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name, value.c_str(), 1);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A library folder and a DnaLibrary that loads from it alone, recording its console lines.
struct Layout {
  TempFolder folder{"machineid"};
  std::mutex mutex;
  std::vector<std::string> out, err;
  machineid::DnaLibrary library{[this](const std::string& name) { return platform::Library::open((folder / name).string()); },
                     machineid::DnaConsole{[this](const std::string& l) {
                                              std::lock_guard lock(mutex);
                                              out.push_back(l);
                                            },
                                            [this](const std::string& l) {
                                              std::lock_guard lock(mutex);
                                              err.push_back(l);
                                            }}};

  Layout& with(const std::filesystem::path& source, const char* name) {
    std::filesystem::copy_file(source, folder / name);
    return *this;
  }
};

}  // namespace testing_support
