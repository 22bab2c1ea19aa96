// A virtual X server (Xvfb) for one test, and xdotool to find windows and type into them. Tests
// that use it skip when Xvfb or xdotool is not installed (scripts/install-deps.sh installs both).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"

namespace testing_support {

class VirtualDisplay {
 public:
  static bool available() {
    return platform::findProgram("Xvfb", false).has_value() && platform::findProgram("xdotool", false).has_value();
  }

  // An Xvfb on a display number nobody uses, ready for clients; null when none starts.
  static std::unique_ptr<VirtualDisplay> start() {
    namespace fs = std::filesystem;
    if (!available()) return nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string number = std::to_string(200 + random() % 600);
      if (fs::exists("/tmp/.X11-unix/X" + number) || fs::exists("/tmp/.X" + number + "-lock")) continue;
      platform::ProcessSpec processSpec;
      processSpec.program = "Xvfb";
      processSpec.args = {":" + number, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
      auto child = platform::Child::start(processSpec, "/dev/null", "/dev/null");
      if (!child) return nullptr;
      for (int wait = 0; wait < 200 && !child->poll(); ++wait) {
        if (fs::exists("/tmp/.X11-unix/X" + number)) {
          return std::unique_ptr<VirtualDisplay>(new VirtualDisplay(std::move(*child), ":" + number));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    return nullptr;
  }

  const std::string& name() const { return name_; }

  // Standard output of xdotool run on this display ("" when it fails).
  std::string xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "xdotool");
    return run("timeout", [&] {
      args.insert(args.begin(), "20");  // --sync waits for ever: a window that never shows must fail, not hang
      return args;
    }());
  }

  // The first visible window of the class, waited for up to 20 s; "" when none shows.
  std::string findWindow(const std::string& windowClass) const {
    auto ids = xdotool({"search", "--sync", "--onlyvisible", "--class", windowClass});
    return ids.substr(0, ids.find('\n'));
  }

  // Focuses the window and types the text with real key events, then the keys (e.g. "Return").
  void typeInto(const std::string& window, const std::string& text, const std::vector<std::string>& keys = {}) const {
    xdotool({"windowfocus", "--sync", window});
    if (!text.empty()) xdotool({"type", "--delay", "20", text});
    if (!keys.empty()) {
      std::vector<std::string> args{"key"};
      args.insert(args.end(), keys.begin(), keys.end());
      xdotool(args);
    }
  }

 private:
  VirtualDisplay(platform::Child child, std::string name) : child_(std::move(child)), name_(std::move(name)) {}

  std::string run(const std::string& program, std::vector<std::string> args) const {
    platform::ProcessSpec processSpec;
    processSpec.program = program;
    processSpec.args = std::move(args);
    processSpec.extraEnv = {{"DISPLAY", name_}};
    auto result = platform::runProcess(processSpec);
    return result ? result->stdoutText : "";
  }

  platform::Child child_;
  std::string name_;
};

}  // namespace testing_support
