// Small helpers shared by the biometric tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "biometric/pause.h"
#include "biometric/service.h"
#include "testing/temp_folder.h"

namespace biometric::test {

using TempDir = testing_support::TempFolder;

// Records every pause and sleeps only a fraction of it (0: not at all), so tests keep the order of
// events without the waiting.
class RecordingPauser final : public Pauser {
 public:
  explicit RecordingPauser(int divisor = 0) : divisor_(divisor) {}
  void pause(std::chrono::milliseconds duration) override {
    std::function<bool()> until;
    {
      std::lock_guard lock(mutex_);
      pauses_.push_back(duration.count());
      until = until_;
    }
    if (until) {
      // Holds the pause until the awaited event, however slow the machine (at most 20 s).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!until() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (divisor_ > 0) {
      std::this_thread::sleep_for(duration / divisor_);
    }
  }
  // From now on every pause lasts until `condition` holds instead of its scaled duration.
  void holdUntil(std::function<bool()> condition) {
    std::lock_guard lock(mutex_);
    until_ = std::move(condition);
  }
  std::vector<long> pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  int divisor_;
  std::function<bool()> until_;
  mutable std::mutex mutex_;
  std::vector<long> pauses_;
};

// Sets environment variables (the stand-in libraries' knobs) for one test and unsets them after.
// Only change knobs while no other thread is inside a stand-in library.
class EnvScope {
 public:
  EnvScope() = default;
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;
  ~EnvScope() {
    for (const auto& name : names_) ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

// The stand-ins' call log: one line per library call, "Name args -> ret [errno=N]".
class CallLog {
 public:
  explicit CallLog(EnvScope& env) : file_(dir_.path() / "calls.log") { env.set("STANDIN_CALL_LOG", file_.string()); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Lines whose function name is one of `names` (all lines when empty), without those of others.
  std::vector<std::string> only(const std::vector<std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      const std::string function = line.substr(0, line.find_first_of(" "));
      for (const auto& name : names) {
        if (function == name) out.push_back(line);
      }
    }
    return out;
  }
  std::vector<std::string> functions(const std::vector<std::string>& skip = {}) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      std::string function = line.substr(0, line.find_first_of(" "));
      bool skipped = false;
      for (const auto& name : skip) skipped = skipped || function == name;
      if (!skipped) out.push_back(function);
    }
    return out;
  }
  void clear() const { std::ofstream truncate(file_, std::ios::trunc); }
  // Waits (briefly polling) until a line starting with `prefix` appears; false after `limit`.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& line : lines()) {
        if (line.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path file_;
};

// Runs a capture on a thread of its own, as a request on another connection would.
class BackgroundCapture {
 public:
  explicit BackgroundCapture(Service& driver)
      : thread_([this, &driver] {
          result_ = driver.GetFingerPrint(height_, width_);
          done_.store(true);
        }) {}
  ~BackgroundCapture() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_.load(); }
  std::expected<Bytes, Error> get() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::int64_t height_ = 0;
  std::int64_t width_ = 0;
  std::expected<Bytes, Error> result_{std::unexpect, "not finished"};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Polls `condition` every few milliseconds for up to `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace biometric::test
