// Loading vendor libraries and calling their functions by name, with the per-function rules that
// decide from the return value and the thread's last-error code whether a call failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "biometric/service.h"
#include "platform/library.h"

namespace biometric {

// A vendor library that is loaded on first use and stays loaded until the process ends. Several
// requests may load it at the same moment: the first stored library wins, the other load is dropped
// (the loader counts references, so that is harmless). Once loaded it never goes back to "not loaded".
class LibrarySlot {
 public:
  // `windowsName` is the vendor's file name, e.g. "UFScanner.dll" (loaded here as libUFScanner.so),
  // optionally with a folder in front.
  explicit LibrarySlot(std::string windowsName) : name_(std::move(windowsName)) {}
  LibrarySlot(const LibrarySlot&) = delete;
  LibrarySlot& operator=(const LibrarySlot&) = delete;
  ~LibrarySlot();

  // Loads the library unless it is loaded already. Errors: the loader's text unchanged, or
  // "error loading dll <name>".
  Status load();
  // The loaded library, or null while it is not loaded.
  const platform::Library* get() const { return library_.load(std::memory_order_acquire); }
  bool loaded() const { return get() != nullptr; }
  const std::string& name() const { return name_; }

  // RunProcAddressAndSyscallN on this library; "error loading dll <name>" while it is not loaded.
  std::expected<std::uintptr_t, Error> call(const char* function,
                                            std::initializer_list<std::uintptr_t> arguments = {}) const;

 private:
  std::string name_;
  std::atomic<platform::Library*> library_{nullptr};
};

// "error loading dll <name>"
Error errorLoadingDll(std::string_view windowsName);

// How a function's raw outcome (return value r, last-error code e) is judged.
enum class FailureRule {
  InitTolerant,        // failed when e is neither 0 nor 126, or r != 0
  ErrorOrNonZero,      // failed when e != 0 or r != 0
  ErrorOrNotOne,       // failed when e != 0 or r != 1
  ErrorAndNonZero,     // failed only when e != 0 and r != 0
  ErrorOnly,           // failed when e != 0; r is ignored
  NonZeroOnly,         // failed when r != 0; e is ignored
  ErrorOrZero,         // failed when e != 0 or r == 0 (every function no other rule names)
};

// The platform's code for "module not found", which the library initialisation may leave behind.
inline constexpr int kModuleNotFound = 126;

FailureRule failureRuleFor(std::string_view functionName);
bool callFailed(FailureRule rule, std::uintptr_t r, int e);

// The most integer arguments a library function is called with here.
inline constexpr std::size_t kMaxCallArguments = 8;

// What a foreign call gave: its return value and the last-error code read right after it.
struct RawCall {
  std::uintptr_t r = 0;
  int e = 0;
};

// Clears the last-error code, calls `function` with the arguments as pointer-sized integers under the C
// calling convention and reads the last-error code right after, on this thread.
RawCall callWithLastError(void* function, std::span<const std::uintptr_t> arguments);

// Looks `name` up in `library` and calls it; the failure rule of the name decides the outcome. On
// success the function's return value; on failure "error calling function <name>, callErr: <system
// message of e> > ret: <r>", or the lookup's error when the library does not export the name.
std::expected<std::uintptr_t, Error> RunProcAddressAndSyscallN(const platform::Library& library,
                                                               const char* name,
                                                               std::span<const std::uintptr_t> arguments);
inline std::expected<std::uintptr_t, Error> RunProcAddressAndSyscallN(
    const platform::Library& library, const char* name, std::initializer_list<std::uintptr_t> arguments = {}) {
  return RunProcAddressAndSyscallN(library, name, std::span(arguments.begin(), arguments.size()));
}

// The address of an object as the integer argument a library function receives.
template <typename T>
std::uintptr_t addressOf(T* object) {
  return reinterpret_cast<std::uintptr_t>(object);
}

}  // namespace biometric
