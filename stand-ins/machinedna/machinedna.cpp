// Stand-in for the maker's machine-identity library. It exports the two functions the agent and
// the plugin program call, derives stable identifiers from this machine and has knobs for tests.
//
//   intptr_t retrieveMachineID(unsigned char* dna, intptr_t useProxy)
//   intptr_t retrieveMachineIDOT(unsigned char* otCode, unsigned char* dnaOld, intptr_t useProxy)
//
// Each buffer is the caller's, 44 bytes; the library writes at most 44 bytes into it. Result 0 and
// errno as it was at entry on success; a failure returns non-zero and sets errno.
//
// Sources (read below $HALVERN_DNA_ROOT when set, else below /):
//   etc/machine-id                                   the systemd machine id
//   sys/class/dmi/id/{board_vendor,board_name,board_serial,product_uuid}   when readable
//   sys/class/net/<if>/address of interfaces backed by a device (not virtual ones)
// Identifiers (all printable ASCII):
//   dna    = base64(SHA-256("HalvernMachineDNA/1" | machine id | board data | MACs))   44 chars
//   dnaOld = base64(SHA-256("HalvernMachineDNA/0" | machine id))                       44 chars
//   otCode = 32 upper-case hex digits of SHA-256("HalvernMachineDNA/OT" | dna)
// The use-proxy flag (0 or 1) chooses, on the maker's Windows library, whether the hardware query
// goes through a WMI proxy. This machine has no WMI: both values read the same sources and give the
// same identifiers. Any other value fails with EINVAL.
//
// Knobs (environment, read on every call):
//   HALVERN_DNA_FAIL=<function>|*     make that function fail
//   HALVERN_DNA_FAIL_RESULT=<n>       ... returning n (default 1; 0 gives "errno only" failures)
//   HALVERN_DNA_FAIL_ERRNO=<n>        ... with errno n (default 5)
//   HALVERN_DNA_FIXED=<hex>           write these bytes (at most 44) into every buffer instead
//   HALVERN_DNA_TRACE=<file>          append "<function> <useProxy>" for every call
//   HALVERN_DNA_ROOT=<folder>         read the sources below this folder
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 44;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::filesystem::path root() {
  std::string r = env("HALVERN_DNA_ROOT");
  return r.empty() ? std::filesystem::path("/") : std::filesystem::path(r);
}

std::optional<std::string> readTrimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\0')) s.pop_back();
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> machineId() { return readTrimmed(root() / "etc/machine-id"); }

std::string boardData() {
  std::string out;
  for (const char* field : {"board_vendor", "board_name", "board_serial", "product_uuid"}) {
    // board_serial and product_uuid are readable by root only: absent fields are simply skipped.
    if (auto value = readTrimmed(root() / "sys/class/dmi/id" / field)) out += std::string(field) + "=" + *value + ";";
  }
  return out;
}

// MACs of interfaces backed by a device, sorted: virtual interfaces get new random MACs at boot.
std::string deviceMacs() {
  std::vector<std::string> macs;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root() / "sys/class/net", ec)) {
    if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
    if (auto mac = readTrimmed(entry.path() / "address"); mac && *mac != "00:00:00:00:00:00") macs.push_back(*mac);
  }
  std::sort(macs.begin(), macs.end());
  std::string out;
  for (const auto& m : macs) out += m + ";";
  return out;
}

std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(digest), length);
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string upperHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

struct Identifiers {
  std::string dna, dnaOld, otCode;
};

std::optional<Identifiers> computeIdentifiers() {
  auto id = machineId();
  if (!id) return std::nullopt;
  Identifiers ids;
  std::string digest = sha256("HalvernMachineDNA/1|" + *id + "|" + boardData() + "|" + deviceMacs());
  std::string oldDigest = sha256("HalvernMachineDNA/0|" + *id);
  if (digest.empty() || oldDigest.empty()) return std::nullopt;
  ids.dna = base64(digest);
  ids.dnaOld = base64(oldDigest);
  ids.otCode = upperHex(sha256("HalvernMachineDNA/OT|" + ids.dna).substr(0, 16));
  return ids;
}

std::optional<std::string> fixedBytes() {
  std::string hex = env("HALVERN_DNA_FIXED");
  if (hex.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size() && out.size() < kBufferSize; i += 2) {
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

void fill(unsigned char* buffer, const std::string& bytes) {
  std::memcpy(buffer, bytes.data(), std::min(bytes.size(), kBufferSize));
}

void trace(const char* function, std::intptr_t useProxy) {
  std::string file = env("HALVERN_DNA_TRACE");
  if (file.empty()) return;
  std::ofstream(file, std::ios::app) << function << ' ' << useProxy << '\n';
}

// The failure chosen by the knobs for this function, if any: result and errno.
std::optional<std::pair<std::intptr_t, int>> injectedFailure(const char* function) {
  std::string target = env("HALVERN_DNA_FAIL");
  if (target.empty() || (target != "*" && target != function)) return std::nullopt;
  std::string result = env("HALVERN_DNA_FAIL_RESULT");
  std::string code = env("HALVERN_DNA_FAIL_ERRNO");
  return std::pair<std::intptr_t, int>(result.empty() ? 1 : std::strtol(result.c_str(), nullptr, 10),
                                       code.empty() ? 5 : static_cast<int>(std::strtol(code.c_str(), nullptr, 10)));
}

// Common frame of both exports: tracing, argument checks, injected failures. Returns true when the
// call is to go on and fill the buffers.
bool admit(const char* function, std::intptr_t useProxy, std::intptr_t& result) {
  trace(function, useProxy);
  if (useProxy != 0 && useProxy != 1) {
    errno = EINVAL;
    result = 1;
    return false;
  }
  if (auto failure = injectedFailure(function)) {
    errno = failure->second;
    result = failure->first;
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) std::intptr_t retrieveMachineID(unsigned char* dna, std::intptr_t useProxy) {
  const int entryErrno = errno;
  std::intptr_t result = 0;
  if (!admit("retrieveMachineID", useProxy, result)) return result;
  if (dna == nullptr) {
    errno = EFAULT;
    return 1;
  }
  if (auto fixed = fixedBytes()) {
    fill(dna, *fixed);
    errno = entryErrno;
    return 0;
  }
  auto ids = computeIdentifiers();
  if (!ids) {
    errno = ENODATA;
    return 1;
  }
  fill(dna, ids->dna);
  errno = entryErrno;  // reading the sources may have touched errno; success leaves it as it was
  return 0;
}

#ifndef MACHINEDNA_WITHOUT_OT
__attribute__((visibility("default"))) std::intptr_t retrieveMachineIDOT(unsigned char* otCode, unsigned char* dnaOld,
                                                                          std::intptr_t useProxy) {
  const int entryErrno = errno;
  std::intptr_t result = 0;
  if (!admit("retrieveMachineIDOT", useProxy, result)) return result;
  if (otCode == nullptr || dnaOld == nullptr) {
    errno = EFAULT;
    return 1;
  }
  if (auto fixed = fixedBytes()) {
    fill(otCode, *fixed);
    fill(dnaOld, *fixed);
    errno = entryErrno;
    return 0;
  }
  auto ids = computeIdentifiers();
  if (!ids) {
    errno = ENODATA;
    return 1;
  }
  fill(otCode, ids->otCode);
  fill(dnaOld, ids->dnaOld);
  errno = entryErrno;
  return 0;
}
#endif

}  // extern "C"
