#include "dravik/pkcs11/cryptoki_module.h"

namespace dravik::pkcs11 {

std::expected<CryptokiModule, std::string> CryptokiModule::open(const std::string& path) {
  auto library = platform::Library::open(path);
  if (!library) return std::unexpected(library.error());
  CryptokiModule module;
  module.library_ = std::move(*library);
  for (std::size_t i = 0; i < kFunctionNames.size(); ++i) {
    const std::string name(kFunctionNames[i]);
    if (auto address = module.library_.symbol(name.c_str())) module.functions_[i] = *address;
  }
  for (Fn required : {Fn::C_Initialize, Fn::C_Finalize}) {
    if (module.functions_[index(required)] == nullptr) {
      return std::unexpected(std::string(functionName(required)) + " not exported by " + path);
    }
  }
  return module;
}

}  // namespace dravik::pkcs11
