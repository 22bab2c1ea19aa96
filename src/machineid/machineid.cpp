#include "machineid/machineid.h"

#include <cstdio>
#include <iostream>
#include <utility>

#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/system_error.h"

namespace machineid {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

using MachineIdFunction = std::intptr_t (*)(unsigned char* dna, std::intptr_t useProxy);
using MachineIdOTFunction = std::intptr_t (*)(unsigned char* otCode, unsigned char* dnaOld, std::intptr_t useProxy);

DnaConsole withDefaults(DnaConsole console) {
  if (!console.out) console.out = [](const std::string& line) { std::cout << line << '\n' << std::flush; };
  if (!console.err) console.err = [](const std::string& line) { std::cerr << line << '\n' << std::flush; };
  return console;
}

std::intptr_t proxyFlag(bool useProxy) { return useProxy ? 1 : 0; }

// The failure of a call: its text, also written with the local time to the console's err.
std::string callFailure(const DnaLibrary& library, std::string_view function, int lastError) {
  std::string text = "Erro na chamada de " + std::string(function) + "(): " + std::to_string(lastError);
  library.console().err(platform::localTimestamp() + " " + text);
  return text;
}

}  // namespace

std::string bufferText(const DnaBuffer& buffer) {
  std::size_t first = 0, last = buffer.size();
  while (first < last && buffer[first] == 0) ++first;
  while (last > first && buffer[last - 1] == 0) --last;
  std::string text;
  text.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (buffer[i] < 0x80) {
      text += static_cast<char>(buffer[i]);
    } else {
      text += kReplacement;
    }
  }
  return text;
}

DnaLibrary::DnaLibrary() : DnaLibrary(platform::Library::open) {}

DnaLibrary::DnaLibrary(Opener opener, DnaConsole console)
    : opener_(std::move(opener)), console_(withDefaults(std::move(console))) {}

std::expected<void, std::string> DnaLibrary::init() {
  std::lock_guard lock(loadMutex_);
  if (loaded()) return {};
  auto library = opener_(platform::libraryFileName(kLibrary64));
  if (!library) {
    console_.out("Erro abrindo dll 64 bits. Tentando 32 bits.");
    library = opener_(platform::libraryFileName(kLibrary32));
    if (!library) return std::unexpected(library.error());
  }
  library_ = std::move(*library);
  handle_.store(library_.handle(), std::memory_order_release);
  return {};
}

std::expected<void*, std::string> DnaLibrary::function(const char* name) {
  if (!loaded()) {
    if (auto loadedNow = init(); !loadedNow) return std::unexpected(loadedNow.error());
  }
  return library_.symbol(name);
}

std::expected<MachineIdCall, std::string> DnaLibrary::callMachineID(bool useProxy) {
  auto address = function("retrieveMachineID");
  if (!address) return std::unexpected(address.error());
  auto call = reinterpret_cast<MachineIdFunction>(*address);
  MachineIdCall outcome;
  std::lock_guard lock(callMutex_);
  platform::clearLastError();
  outcome.result = call(outcome.dna.data(), proxyFlag(useProxy));
  outcome.lastError = platform::lastError();
  return outcome;
}

std::expected<MachineIdOTCall, std::string> DnaLibrary::callMachineIDOT(bool useProxy) {
  auto address = function("retrieveMachineIDOT");
  if (!address) return std::unexpected(address.error());
  auto call = reinterpret_cast<MachineIdOTFunction>(*address);
  MachineIdOTCall outcome;
  std::lock_guard lock(callMutex_);
  platform::clearLastError();
  outcome.result = call(outcome.otCode.data(), outcome.dnaOld.data(), proxyFlag(useProxy));
  outcome.lastError = platform::lastError();
  return outcome;
}

DnaLibrary& processDnaLibrary() {
  // Never destroyed: the library stays loaded until the process ends, even while other threads
  // are still inside it at exit.
  static DnaLibrary* library = new DnaLibrary();
  return *library;
}

std::expected<std::string, std::string> retrieveHostName() { return platform::hostName(); }

std::expected<std::string, std::string> retrieveMachineID(DnaLibrary& library, bool useProxy) {
  auto call = library.callMachineID(useProxy);
  if (!call) return std::unexpected(call.error());
  if (call->lastError != 0 || call->result != 0) {
    return std::unexpected(callFailure(library, "RetrieveMachineID", call->lastError));
  }
  return bufferText(call->dna);
}

std::expected<MachineIdOT, std::string> retrieveMachineIDOT(DnaLibrary& library, bool useProxy) {
  auto call = library.callMachineIDOT(useProxy);
  if (!call) return std::unexpected(call.error());
  if (call->lastError != 0 || call->result != 0) {
    return std::unexpected(callFailure(library, "RetrieveMachineIDOT", call->lastError));
  }
  return MachineIdOT{bufferText(call->dnaOld), bufferText(call->otCode)};
}

}  // namespace machineid
