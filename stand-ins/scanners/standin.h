// What every simulated scanner library shares: knobs read from the environment, injected failures,
// the call log, and the entry shim that keeps exceptions and stray errno values inside the library.
//
// Knobs are read on every call, so a test may change them between calls (not while another thread is
// inside the library: the environment is not thread-safe to write).
#pragma once

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {

enum class Vendor { Futronic, SecuGen, Suprema };

// "FUTRONIC", "SECUGEN" or "SUPREMA": the infix of the vendor's own knob names.
std::string_view vendorKey(Vendor vendor);

// STANDIN_<VENDOR>_<name> when set, else STANDIN_<name>, else nothing.
std::optional<std::string> knob(Vendor vendor, std::string_view name);
// The knob as an integer; `fallback` when unset or not a number.
long long knobNumber(Vendor vendor, std::string_view name, long long fallback);

// The simulated device's plug state, finger timing and frame size.
struct DeviceKnobs {
  bool present = true;
  // How long after a capture starts the finger lands; nullopt: never.
  std::optional<std::chrono::milliseconds> fingerDelay;
  // How long after a capture starts the device is pulled out; nullopt: never.
  std::optional<std::chrono::milliseconds> unplugAfter;
  int width = 0;
  int height = 0;
  std::uint32_t seed = 0;
};
DeviceKnobs deviceKnobs(Vendor vendor, int defaultWidth, int defaultHeight);

// A call's outcome as the caller sees it: the return value and the errno left behind.
struct Outcome {
  std::uintptr_t ret = 0;
  int err = 0;
};

// Renders call arguments for the call log: integers in decimal, pointers as "ptr" or "null".
std::string describe(std::uintptr_t value);
std::string describe(std::intptr_t value);
std::string describe(int value);
std::string describe(unsigned value);
std::string describe(const void* pointer);
template <class... Args>
std::string argumentList(const Args&... args) {
  std::string out;
  ((out += ' ', out += describe(args)), ...);
  return out;
}

// Runs one exported function: applies STANDIN_FAIL and STANDIN_LEAVE_ERRNO, runs `body` unless the
// call is made to fail, turns any exception into `onException`, writes the call log line, and sets
// errno last. A call that succeeds leaves errno as the caller left it (unless STANDIN_LEAVE_ERRNO
// names it), so the library's own file writes never leak a code.
std::uintptr_t run(const char* name, const std::string& arguments, Outcome onException,
                   const std::function<Outcome()>& body) noexcept;

// Waits until `deadline` or until `wakeUp` turns true, whichever comes first; `wakeUp` is polled every
// few milliseconds. Returns true when `wakeUp` fired.
bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& wakeUp);

// The synthetic fingerprint frame for this vendor's knobs (cached per seed and size): width x height
// grey bytes, first byte top-left, rows top to bottom, dark ridges on a light background.
const std::vector<std::uint8_t>& fingerprintFrame(int width, int height, std::uint32_t seed);

}  // namespace standin
