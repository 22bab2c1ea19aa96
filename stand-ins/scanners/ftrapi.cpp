// Stand-in for the Futronic capture library ("FTRAPI.dll"): initialisation, capture parameters, and
// a frame capture that waits for the finger while it calls the control callback, which may cancel it.
//
// Return codes: 0 success; 1 not initialised; 2 bad argument; 3 no scanner or scanner lost;
// 8 cancelled by the control callback; 9 ended by FTRTerminate while it waited.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "standin.h"

namespace {

using standin::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto kVendor = standin::Vendor::Futronic;
constexpr int kDefaultWidth = 320;
constexpr int kDefaultHeight = 480;
constexpr auto kCallbackInterval = std::chrono::milliseconds(20);

enum : std::uintptr_t {
  kOk = 0,
  kNotInitialised = 1,
  kBadArgument = 2,
  kNoDevice = 3,
  kCancelled = 8,
  kTerminated = 9,
};

// Parameter numbers the library knows.
enum : std::uintptr_t {
  kParamWidth = 1,
  kParamHeight = 2,
  kParamImageSize = 3,
  kParamCallback = 5,
};

// Callback states and signals, and the answers the callback gives.
enum : std::int32_t {
  kStateFrame = 1,
  kStateSignal = 2,
  kSignalPlaceFinger = 1,
  kSignalLiftFinger = 2,
  kAnswerCancel = 1,
  kAnswerContinue = 2,
};

using ControlCallback = void (*)(void* context, std::int32_t stateMask, std::int32_t* response, std::int32_t signal,
                                 void* bitmap);

struct Library {
  std::mutex mutex;
  bool initialised = false;
  std::uint64_t terminations = 0;  // a capture started before the latest FTRTerminate ends
  std::map<std::uintptr_t, std::uintptr_t> parameters;
  // The frame size last reported as parameter 3: callers size their buffer by it, so a capture
  // never writes more (a size knob changed in between fails the capture instead).
  std::optional<std::int32_t> reportedFrameSize;
};

Library& library() {
  static Library state;
  return state;
}

std::int32_t ask(ControlCallback callback, void* context, std::int32_t state, std::int32_t signal, void* bitmap) {
  std::int32_t response = kAnswerContinue;
  if (callback != nullptr) callback(context, state, &response, signal, bitmap);
  return response;
}

Outcome capture(void* context, std::uint8_t* buffer) {
  ControlCallback callback = nullptr;
  std::uint64_t generation = 0;
  std::optional<std::int32_t> reportedSize;
  {
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return {kNotInitialised, EPERM};
    auto found = library().parameters.find(kParamCallback);
    if (found != library().parameters.end()) callback = reinterpret_cast<ControlCallback>(found->second);
    generation = library().terminations;
    reportedSize = library().reportedFrameSize;
  }
  if (buffer == nullptr) return {kBadArgument, EINVAL};
  const auto knobs = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight);
  if (!knobs.present) return {kNoDevice, ENODEV};
  if (reportedSize && *reportedSize != knobs.width * knobs.height) return {kBadArgument, EINVAL};

  const auto start = Clock::now();
  const auto never = Clock::time_point::max();
  const auto fingerAt = knobs.fingerDelay ? start + *knobs.fingerDelay : never;
  const auto unplugAt = knobs.unplugAfter ? start + *knobs.unplugAfter : never;
  auto terminated = [&] {
    std::lock_guard lock(library().mutex);
    return library().terminations != generation;
  };

  if (ask(callback, context, kStateSignal, kSignalPlaceFinger, nullptr) == kAnswerCancel) return {kCancelled, ECANCELED};
  while (true) {
    auto now = Clock::now();
    if (now >= unplugAt) return {kNoDevice, ENODEV};
    if (now >= fingerAt) break;
    auto next = std::min({now + kCallbackInterval, fingerAt, unplugAt});
    if (standin::waitUntil(next, terminated)) return {kTerminated, ECANCELED};
    if (Clock::now() < fingerAt && ask(callback, context, kStateFrame, 0, buffer) == kAnswerCancel) {
      return {kCancelled, ECANCELED};
    }
  }
  // The library's raw frames are negatives: bright ridges on a dark field.
  const auto& frame = standin::fingerprintFrame(knobs.width, knobs.height, knobs.seed);
  for (std::size_t i = 0; i < frame.size(); ++i) buffer[i] = static_cast<std::uint8_t>(255 - frame[i]);
  if (ask(callback, context, kStateSignal, kSignalLiftFinger, nullptr) == kAnswerCancel) return {kCancelled, ECANCELED};
  return {kOk, 0};
}

}  // namespace

STANDIN_EXPORT std::uintptr_t FTRInitialize() {
  return standin::run("FTRInitialize", "", {kNoDevice, EIO}, [] {
    std::lock_guard lock(library().mutex);
    library().initialised = true;
    library().reportedFrameSize.reset();
    return Outcome{kOk, 0};
  });
}

// Ends every capture that is waiting. Returns 1 (a true value) on success.
STANDIN_EXPORT std::uintptr_t FTRTerminate() {
  return standin::run("FTRTerminate", "", {0, EIO}, [] {
    std::lock_guard lock(library().mutex);
    library().initialised = false;
    ++library().terminations;
    return Outcome{1, 0};
  });
}

// Stores a capture parameter; parameter 5 is the address of the control callback.
STANDIN_EXPORT std::uintptr_t FTRSetParam(std::uintptr_t parameter, std::uintptr_t value) {
  return standin::run("FTRSetParam", standin::argumentList(parameter, value), {kBadArgument, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return Outcome{kNotInitialised, EPERM};
    library().parameters[parameter] = value;
    return Outcome{kOk, 0};
  });
}

// Writes a parameter's value as a 32-bit integer: 1 frame width, 2 frame height, 3 frame size in
// bytes; any other parameter as it was set (0 when never set).
STANDIN_EXPORT std::uintptr_t FTRGetParam(std::uintptr_t parameter, std::int32_t* value) {
  return standin::run("FTRGetParam", standin::argumentList(parameter, static_cast<const void*>(value)),
                      {kBadArgument, EIO}, [&] {
    if (value == nullptr) return Outcome{kBadArgument, EINVAL};
    const auto knobs = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight);
    std::lock_guard lock(library().mutex);
    if (!library().initialised) return Outcome{kNotInitialised, EPERM};
    switch (parameter) {
      case kParamWidth: *value = knobs.width; break;
      case kParamHeight: *value = knobs.height; break;
      case kParamImageSize:
        *value = knobs.width * knobs.height;
        library().reportedFrameSize = *value;
        break;
      default: {
        auto found = library().parameters.find(parameter);
        *value = found == library().parameters.end() ? 0 : static_cast<std::int32_t>(found->second);
      }
    }
    return Outcome{kOk, 0};
  });
}

// Waits for the finger, calling the control callback about every 20 ms, and writes one frame of
// width x height grey bytes (parameter 3 of them) into `buffer`. `context` is handed back to the
// callback unchanged.
STANDIN_EXPORT std::uintptr_t FTRCaptureFrame(void* context, std::uint8_t* buffer) {
  return standin::run("FTRCaptureFrame", standin::argumentList(reinterpret_cast<std::uintptr_t>(context),
                                                               static_cast<const void*>(buffer)),
                      {kNoDevice, EIO}, [&] { return capture(context, buffer); });
}
