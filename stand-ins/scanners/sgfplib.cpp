// Stand-in for the SecuGen library ("sgfplib.dll"): a library object per SGFPM_Create, one simulated
// device that one object at a time may hold open, and an image call that waits for the finger for a
// given time and answers 54 when none came.
//
// Return codes: 0 success; 2 the call failed (device busy or not open); 3 bad handle or argument;
// 6 no device attached or device lost; 54 no finger within the waiting time.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "standin.h"

namespace {

using standin::Outcome;
using Clock = std::chrono::steady_clock;
constexpr auto kVendor = standin::Vendor::SecuGen;
constexpr int kDefaultWidth = 300;
constexpr int kDefaultHeight = 400;

enum : std::uintptr_t {
  kOk = 0,
  kFailed = 2,
  kBadArgument = 3,
  kNoDevice = 6,
  kTimeout = 54,
};

// The device information record: 40 bytes, little-endian 32-bit fields.
struct DeviceInfo {
  std::uint32_t deviceId;      // 0
  char serial[16];             // 4
  std::uint32_t comPort;       // 20
  std::uint32_t comSpeed;      // 24
  std::uint32_t imageWidth;    // 28
  std::uint32_t imageHeight;   // 32
  std::uint32_t imageDpi;      // 36
};
static_assert(sizeof(DeviceInfo) == 40);
static_assert(offsetof(DeviceInfo, imageWidth) == 28 && offsetof(DeviceInfo, imageHeight) == 32);

struct Object {
  bool initialised = false;
  // When the current wait for a finger began: the first image call since the object was made or
  // since it delivered its last frame.
  std::optional<Clock::time_point> waitingSince;
  // The frame size the device information last announced: callers size their buffer by it, so an
  // image call never writes more (a size knob changed in between fails the call instead).
  std::optional<std::size_t> announcedFrameSize;
};

struct Library {
  std::mutex mutex;
  std::uintptr_t nextHandle = 0x5347'0001;
  std::map<std::uintptr_t, std::shared_ptr<Object>> objects;
  std::uintptr_t deviceHolder = 0;  // the object that holds the device open, 0 for none
};

Library& library() {
  static Library state;
  return state;
}

std::shared_ptr<Object> find(std::uintptr_t handle) {
  auto found = library().objects.find(handle);
  return found == library().objects.end() ? nullptr : found->second;
}

Outcome waitForImage(std::uintptr_t handle, std::uint8_t* buffer, std::uintptr_t timeoutMs) {
  if (buffer == nullptr) return {kBadArgument, EINVAL};
  const auto knobs = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight);
  Clock::time_point since;
  {
    std::lock_guard lock(library().mutex);
    auto object = find(handle);
    if (!object) return {kBadArgument, EINVAL};
    if (library().deviceHolder != handle) return {kFailed, ENODEV};
    if (!object->waitingSince) object->waitingSince = Clock::now();
    since = *object->waitingSince;
    const std::size_t frameSize = static_cast<std::size_t>(knobs.width) * knobs.height;
    if (object->announcedFrameSize && *object->announcedFrameSize != frameSize) return {kBadArgument, EINVAL};
  }
  if (!knobs.present) return {kNoDevice, ENODEV};
  const auto slice = std::chrono::milliseconds(standin::knobNumber(kVendor, "SLICE_MS", static_cast<long long>(timeoutMs)));
  const auto never = Clock::time_point::max();
  const auto fingerAt = knobs.fingerDelay ? since + *knobs.fingerDelay : never;
  const auto unplugAt = knobs.unplugAfter ? since + *knobs.unplugAfter : never;
  const auto sliceEnd = Clock::now() + slice;
  auto stillHeld = [&] {
    std::lock_guard lock(library().mutex);
    return library().deviceHolder == handle;
  };
  bool released = standin::waitUntil(std::min({fingerAt, unplugAt, sliceEnd}), [&] { return !stillHeld(); });
  if (released) return {kFailed, ECANCELED};
  auto now = Clock::now();
  if (now >= unplugAt) return {kNoDevice, ENODEV};
  if (now < fingerAt) return {kTimeout, 0};

  const auto& frame = standin::fingerprintFrame(knobs.width, knobs.height, knobs.seed);
  std::lock_guard lock(library().mutex);
  if (library().deviceHolder != handle) return {kFailed, ECANCELED};
  if (!frame.empty()) std::memcpy(buffer, frame.data(), frame.size());
  if (auto object = find(handle)) object->waitingSince.reset();
  return {kOk, 0};
}

}  // namespace

// Makes a library object and writes its handle behind `handle`.
STANDIN_EXPORT std::uintptr_t SGFPM_Create(std::uintptr_t* handle) {
  return standin::run("SGFPM_Create", standin::argumentList(static_cast<const void*>(handle)), {kFailed, EIO}, [&] {
    if (handle == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    std::uintptr_t made = library().nextHandle++;
    library().objects.emplace(made, std::make_shared<Object>());
    *handle = made;
    return Outcome{kOk, 0};
  });
}

STANDIN_EXPORT std::uintptr_t SGFPM_Init(std::uintptr_t handle, std::uintptr_t deviceType) {
  return standin::run("SGFPM_Init", standin::argumentList(handle, deviceType), {kFailed, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    auto object = find(handle);
    if (!object) return Outcome{kBadArgument, EINVAL};
    object->initialised = true;
    return Outcome{kOk, 0};
  });
}

// Writes the number of attached devices (0 or 1) as a 32-bit count; the list area is left alone.
STANDIN_EXPORT std::uintptr_t SGFPM_EnumerateDevice(std::uintptr_t handle, std::uint32_t* count, void* list) {
  return standin::run("SGFPM_EnumerateDevice",
                      standin::argumentList(handle, static_cast<const void*>(count), static_cast<const void*>(list)),
                      {kFailed, EIO}, [&] {
    if (count == nullptr) return Outcome{kBadArgument, EINVAL};
    std::lock_guard lock(library().mutex);
    if (!find(handle)) return Outcome{kBadArgument, EINVAL};
    *count = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight).present ? 1 : 0;
    return Outcome{kOk, 0};
  });
}

STANDIN_EXPORT std::uintptr_t SGFPM_OpenDevice(std::uintptr_t handle, std::uintptr_t deviceId) {
  return standin::run("SGFPM_OpenDevice", standin::argumentList(handle, deviceId), {kFailed, EIO}, [&] {
    const bool present = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight).present;
    std::lock_guard lock(library().mutex);
    auto object = find(handle);
    if (!object) return Outcome{kBadArgument, EINVAL};
    if (!object->initialised) return Outcome{kFailed, EPERM};
    if (!present) return Outcome{kNoDevice, ENODEV};
    if (library().deviceHolder != 0) return Outcome{kFailed, EBUSY};
    library().deviceHolder = handle;
    return Outcome{kOk, 0};
  });
}

// Fills the 40-byte device information record (image width at offset 28, height at 32).
STANDIN_EXPORT std::uintptr_t SGFPM_GetDeviceInfo(std::uintptr_t handle, void* info) {
  return standin::run("SGFPM_GetDeviceInfo", standin::argumentList(handle, static_cast<const void*>(info)),
                      {kFailed, EIO}, [&] {
    if (info == nullptr) return Outcome{kBadArgument, EINVAL};
    const auto knobs = standin::deviceKnobs(kVendor, kDefaultWidth, kDefaultHeight);
    std::lock_guard lock(library().mutex);
    auto object = find(handle);
    if (!object) return Outcome{kBadArgument, EINVAL};
    if (library().deviceHolder != handle) return Outcome{kFailed, ENODEV};
    object->announcedFrameSize = static_cast<std::size_t>(knobs.width) * knobs.height;
    DeviceInfo record{};
    record.deviceId = 0;
    std::memcpy(record.serial, "SIM0000000000001", 16);
    record.imageWidth = static_cast<std::uint32_t>(knobs.width);
    record.imageHeight = static_cast<std::uint32_t>(knobs.height);
    record.imageDpi = 500;
    std::memcpy(info, &record, sizeof record);
    return Outcome{kOk, 0};
  });
}

STANDIN_EXPORT std::uintptr_t SGFPM_SetLedOn(std::uintptr_t handle, std::uintptr_t on) {
  return standin::run("SGFPM_SetLedOn", standin::argumentList(handle, on), {kFailed, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    if (!find(handle)) return Outcome{kBadArgument, EINVAL};
    if (library().deviceHolder != handle) return Outcome{kFailed, ENODEV};
    return Outcome{kOk, 0};
  });
}

// Waits up to `timeoutMs` (STANDIN_SLICE_MS replaces it when set) for the finger and writes one
// frame of width x height grey bytes; 54 when the time ran out first.
STANDIN_EXPORT std::uintptr_t SGFPM_GetImageEx(std::uintptr_t handle, std::uint8_t* buffer, std::uintptr_t timeoutMs,
                                               std::uintptr_t window, std::uintptr_t quality, std::uintptr_t reserved) {
  return standin::run("SGFPM_GetImageEx",
                      standin::argumentList(handle, static_cast<const void*>(buffer), timeoutMs, window, quality, reserved),
                      {kFailed, EIO}, [&] { return waitForImage(handle, buffer, timeoutMs); });
}

// Destroys the object and closes the device it held; a waiting image call then fails.
STANDIN_EXPORT std::uintptr_t SGFPM_Terminate(std::uintptr_t handle) {
  return standin::run("SGFPM_Terminate", standin::argumentList(handle), {kFailed, EIO}, [&] {
    std::lock_guard lock(library().mutex);
    if (library().objects.erase(handle) == 0) return Outcome{kBadArgument, EINVAL};
    if (library().deviceHolder == handle) library().deviceHolder = 0;
    return Outcome{kOk, 0};
  });
}
