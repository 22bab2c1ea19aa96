// Stand-in for the Futronic device library ("ftrScanAPI.dll"): opens and closes the simulated scanner
// and switches its two diodes. Diodes refuse once the scanner is closed.
#include <cerrno>
#include <mutex>
#include <set>

#include "standin.h"

namespace {

using standin::Outcome;
constexpr auto kVendor = standin::Vendor::Futronic;

class Devices {
 public:
  std::uintptr_t open() {
    std::lock_guard lock(mutex_);
    std::uintptr_t handle = next_++;
    open_.insert(handle);
    return handle;
  }
  bool close(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    return open_.erase(handle) == 1;
  }
  bool isOpen(std::uintptr_t handle) {
    std::lock_guard lock(mutex_);
    return open_.contains(handle);
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x4654'0001;  // any non-zero value serves as a handle
  std::set<std::uintptr_t> open_;
};

Devices& devices() {
  static Devices all;
  return all;
}

}  // namespace

// Returns the new scanner's handle, or 0 with errno ENODEV when no scanner is attached.
STANDIN_EXPORT std::uintptr_t ftrScanOpenDevice() {
  return standin::run("ftrScanOpenDevice", "", {0, EIO}, [] {
    if (!standin::deviceKnobs(kVendor, 320, 480).present) return Outcome{0, ENODEV};
    return Outcome{devices().open(), 0};
  });
}

// Returns 0 once the scanner is closed; 1 with errno EBADF for a handle that is not open.
STANDIN_EXPORT std::uintptr_t ftrScanCloseDevice(std::uintptr_t handle) {
  return standin::run("ftrScanCloseDevice", standin::argumentList(handle), {1, EIO}, [&] {
    return devices().close(handle) ? Outcome{0, 0} : Outcome{1, EBADF};
  });
}

// Sets the green and red diodes (255 on, 0 off). Returns 1 on success; 0 with errno EBADF when the
// scanner is not open, ENODEV when it was unplugged.
STANDIN_EXPORT std::uintptr_t ftrScanSetDiodesStatus(std::uintptr_t handle, std::uintptr_t green, std::uintptr_t red) {
  return standin::run("ftrScanSetDiodesStatus", standin::argumentList(handle, green, red), {0, EIO}, [&] {
    if (!devices().isOpen(handle)) return Outcome{0, EBADF};
    if (!standin::deviceKnobs(kVendor, 320, 480).present) return Outcome{0, ENODEV};
    return Outcome{1, 0};
  });
}
