// Small helpers shared by the biometric tests.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "biometric/pause.h"

namespace biometric::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "biometric-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::filesystem::path path_;
};

// Records every pause and sleeps only a fraction of it (0: not at all), so tests keep the order of
// events without the waiting.
class RecordingPauser final : public Pauser {
 public:
  explicit RecordingPauser(int divisor = 0) : divisor_(divisor) {}
  void pause(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(duration.count());
    }
    if (divisor_ > 0) std::this_thread::sleep_for(duration / divisor_);
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  int divisor_;
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
};

}  // namespace biometric::test
