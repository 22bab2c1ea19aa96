// Access to the maker's machine-identity library, shared by the agent and listener-sanquil.
//
// The library is loaded by file name on first use, the 64-bit build first, then the 32-bit one,
// and stays loaded for the life of the process. It exports two functions that fill 44-byte buffers
// with 8-bit characters:
//   retrieveMachineID(dna, useProxy)                  -> 0 on success
//   retrieveMachineIDOT(otCode, dnaOld, useProxy)     -> 0 on success
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/library.h"

namespace machineid {

inline constexpr std::size_t kDnaBufferSize = 44;
using DnaBuffer = std::array<unsigned char, kDnaBufferSize>;

inline constexpr std::string_view kLibrary64 = "HalvernMachineDNA_64_V_1_0_1_0.dll";
inline constexpr std::string_view kLibrary32 = "HalvernMachineDNA_V_1_0_1_0.dll";

// A buffer as text (UTF-8): bytes below 128 are that character, every other byte is U+FFFD; zero
// characters are then trimmed from both ends (zeros inside stay).
std::string bufferText(const DnaBuffer& buffer);

// What one library call gave: its return value, the last-error code read right after it, and the
// buffers (zeroed before the call).
struct MachineIdCall {
  std::intptr_t result = 0;
  int lastError = 0;
  DnaBuffer dna{};
};

struct MachineIdOTCall {
  std::intptr_t result = 0;
  int lastError = 0;
  DnaBuffer otCode{};  // first buffer
  DnaBuffer dnaOld{};  // second buffer
};

// Where the library's few console lines go. Defaults: standard output and standard error.
struct DnaConsole {
  std::function<void(const std::string& line)> out;
  std::function<void(const std::string& line)> err;
};

// The library handle and the calls through it. Thread-safe: the handle is published atomically
// once loaded, loading is done by one caller at a time, and calls into the library are serialised
// (nothing says the maker's library may be entered from two threads at once).
class DnaLibrary {
 public:
  // Opens a library by its platform file name; the default is platform::Library::open.
  using Opener = std::function<std::expected<platform::Library, std::string>(const std::string& fileName)>;

  DnaLibrary();
  explicit DnaLibrary(Opener opener, DnaConsole console = {});
  DnaLibrary(const DnaLibrary&) = delete;
  DnaLibrary& operator=(const DnaLibrary&) = delete;

  // Loads the 64-bit file, else (after the line "Erro abrindo dll 64 bits. Tentando 32 bits." on
  // the console's out) the 32-bit one. The error is the last loader's text; the handle stays empty.
  std::expected<void, std::string> init();
  bool loaded() const { return handle_.load(std::memory_order_acquire) != nullptr; }

  // One call each, loading the library first when needed. The error is the loader's or the
  // symbol lookup's text; a call that ran always gives its outcome, whatever it returned.
  std::expected<MachineIdCall, std::string> callMachineID(bool useProxy);
  std::expected<MachineIdOTCall, std::string> callMachineIDOT(bool useProxy);

  const DnaConsole& console() const { return console_; }

 private:
  std::expected<void*, std::string> function(const char* name);

  Opener opener_;
  DnaConsole console_;
  std::mutex loadMutex_;
  std::mutex callMutex_;
  std::atomic<void*> handle_{nullptr};  // never unloaded once set
  platform::Library library_;           // owner of handle_, released never
};

// The process-wide library handle.
DnaLibrary& processDnaLibrary();

// The machine's host name, or the system's error text.
std::expected<std::string, std::string> retrieveHostName();

// The identifier of retrieveMachineID. Fails with the loader's or lookup's text, or, when the call
// returned non-zero or left a last-error code, with "Erro na chamada de RetrieveMachineID(): <code>"
// (also written, after the local date and time, to the console's err).
std::expected<std::string, std::string> retrieveMachineID(DnaLibrary& library, bool useProxy);

struct MachineIdOT {
  std::string dnaOld;
  std::string otCode;
};

// The same for retrieveMachineIDOT ("Erro na chamada de RetrieveMachineIDOT(): <code>").
std::expected<MachineIdOT, std::string> retrieveMachineIDOT(DnaLibrary& library, bool useProxy);

}  // namespace machineid
