// One loaded Cryptoki module: the shared library and its exported functions, called through
// one checked-call wrapper that knows each function's name.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "dravik/pkcs11/cryptoki.h"
#include "platform/library.h"

namespace dravik::pkcs11 {

// The outcome of one Cryptoki call: what the module returned, and from which function.
struct CallResult {
  CK_RV rv = CKR_OK;
  std::string_view function;

  bool ok() const { return rv == CKR_OK; }
};

class CryptokiModule {
 public:
  // Opens the library and looks up every function the tool uses by its standard name.
  // A module without C_Initialize or C_Finalize is refused (the loader's text is returned);
  // any other missing export answers CKR_FUNCTION_NOT_SUPPORTED when called.
  static std::expected<CryptokiModule, std::string> open(const std::string& path);

  template <Fn F, typename... Args>
  CallResult call(Args... args) const {
    auto function = reinterpret_cast<typename FunctionType<F>::type>(functions_[index(F)]);
    if (function == nullptr) return {CKR_FUNCTION_NOT_SUPPORTED, functionName(F)};
    return {function(args...), functionName(F)};
  }

  // Closes the library without any Cryptoki call.
  void close() { library_.close(); }

 private:
  static constexpr std::size_t index(Fn fn) { return static_cast<std::size_t>(fn); }

  platform::Library library_;
  std::array<void*, kFunctionNames.size()> functions_{};
};

}  // namespace dravik::pkcs11
