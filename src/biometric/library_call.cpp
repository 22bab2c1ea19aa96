#include "biometric/library_call.h"

#include <array>
#include <filesystem>
#include <utility>

#include "platform/system_error.h"

namespace biometric {

namespace {

// "X.dll" -> "libX.so"; a name with a folder keeps its folder and converts only the file name.
std::string fileNameOf(const std::string& windowsName) {
  const std::filesystem::path path(windowsName);
  if (!path.has_parent_path()) return platform::libraryFileName(windowsName);
  return (path.parent_path() / platform::libraryFileName(path.filename().string())).string();
}

}  // namespace

LibrarySlot::~LibrarySlot() {
  // Vendor libraries stay loaded for the life of the process: give the handle up, never close it.
  if (platform::Library* library = library_.load()) {
    library->release();
    delete library;
  }
}

Status LibrarySlot::load() {
  if (loaded()) return {};
  auto opened = platform::Library::open(fileNameOf(name_));
  if (!opened) return std::unexpected(opened.error());
  if (!opened->isOpen()) return std::unexpected(errorLoadingDll(name_));
  auto* fresh = new platform::Library(std::move(*opened));
  platform::Library* expected = nullptr;
  if (!library_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    // Another request stored the library first; dropping our reference leaves it loaded.
    delete fresh;
  }
  return {};
}

std::expected<std::uintptr_t, Error> LibrarySlot::call(const char* function,
                                                       std::initializer_list<std::uintptr_t> arguments) const {
  const platform::Library* library = get();
  if (library == nullptr) return std::unexpected(errorLoadingDll(name_));
  return RunProcAddressAndSyscallN(*library, function, arguments);
}

Error errorLoadingDll(std::string_view windowsName) { return "error loading dll " + std::string(windowsName); }

namespace {

struct RuleRow {
  std::string_view name;
  FailureRule rule;
};

constexpr std::array kRules{
    RuleRow{"UFS_Init", FailureRule::InitTolerant},
    RuleRow{"FTRInitialize", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_GetScannerNumber", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_AbortCapturing", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_ClearCaptureImageBuffer", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_CaptureSingleImage", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_GetCaptureImageBufferInfo", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_GetScannerHandle", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_SetParameter", FailureRule::ErrorOrNonZero},
    RuleRow{"UFS_GetCaptureImageBufferToBMPImageBuffer", FailureRule::ErrorOrNonZero},
    RuleRow{"ftrScanSetDiodesStatus", FailureRule::ErrorOrNotOne},
    RuleRow{"FTRSetParam", FailureRule::ErrorAndNonZero},
    RuleRow{"ftrScanCloseDevice", FailureRule::ErrorAndNonZero},
    RuleRow{"FTRGetParam", FailureRule::ErrorOnly},
    RuleRow{"SaveBMPToFile", FailureRule::ErrorOnly},
    RuleRow{"FTRCaptureFrame", FailureRule::NonZeroOnly},
};

using U = std::uintptr_t;

}  // namespace

FailureRule failureRuleFor(std::string_view functionName) {
  for (const auto& row : kRules) {
    if (row.name == functionName) return row.rule;
  }
  return FailureRule::ErrorOrZero;
}

bool callFailed(FailureRule rule, std::uintptr_t r, int e) {
  switch (rule) {
    case FailureRule::InitTolerant: return (e != 0 && e != kModuleNotFound) || r != 0;
    case FailureRule::ErrorOrNonZero: return e != 0 || r != 0;
    case FailureRule::ErrorOrNotOne: return e != 0 || r != 1;
    case FailureRule::ErrorAndNonZero: return e != 0 && r != 0;
    case FailureRule::ErrorOnly: return e != 0;
    case FailureRule::NonZeroOnly: return r != 0;
    case FailureRule::ErrorOrZero: return e != 0 || r == 0;
  }
  return true;
}

RawCall callWithLastError(void* function, std::span<const std::uintptr_t> a) {
  // Library functions take integers and addresses only, each passed in a full register/slot; one
  // cast per arity keeps the call itself free of anything that could touch the last-error code.
  RawCall out;
  switch (a.size()) {
    case 0: {
      auto f = reinterpret_cast<U (*)()>(function);
      platform::clearLastError();
      out.r = f();
      break;
    }
    case 1: {
      auto f = reinterpret_cast<U (*)(U)>(function);
      platform::clearLastError();
      out.r = f(a[0]);
      break;
    }
    case 2: {
      auto f = reinterpret_cast<U (*)(U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1]);
      break;
    }
    case 3: {
      auto f = reinterpret_cast<U (*)(U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2]);
      break;
    }
    case 4: {
      auto f = reinterpret_cast<U (*)(U, U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2], a[3]);
      break;
    }
    case 5: {
      auto f = reinterpret_cast<U (*)(U, U, U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2], a[3], a[4]);
      break;
    }
    case 6: {
      auto f = reinterpret_cast<U (*)(U, U, U, U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2], a[3], a[4], a[5]);
      break;
    }
    case 7: {
      auto f = reinterpret_cast<U (*)(U, U, U, U, U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
      break;
    }
    case 8: {
      auto f = reinterpret_cast<U (*)(U, U, U, U, U, U, U, U)>(function);
      platform::clearLastError();
      out.r = f(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      break;
    }
    default:
      // Callers in this library never pass more; RunProcAddressAndSyscallN refuses such a list first.
      out.r = 0;
      out.e = -1;
      return out;
  }
  out.e = platform::lastError();
  return out;
}

std::expected<std::uintptr_t, Error> RunProcAddressAndSyscallN(const platform::Library& library, const char* name,
                                                               std::span<const std::uintptr_t> arguments) {
  auto function = library.symbol(name);
  if (!function) return std::unexpected(function.error());
  if (arguments.size() > kMaxCallArguments) {
    return std::unexpected("error calling function " + std::string(name) + ": " +
                           std::to_string(arguments.size()) + " arguments, at most " +
                           std::to_string(kMaxCallArguments) + " supported");
  }
  const RawCall call = callWithLastError(*function, arguments);
  if (callFailed(failureRuleFor(name), call.r, call.e)) {
    return std::unexpected("error calling function " + std::string(name) +
                           ", callErr: " + platform::systemMessage(call.e) + " > ret: " + std::to_string(call.r));
  }
  return call.r;
}

}  // namespace biometric
