// The settings file: any text a user (or another program) leaves there, read at the pointers the
// programs use.
#include "fuzz/fuzz_support.h"
#include "settings/settings.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto loaded = settings::Settings::fromText(fuzz::text(data, size));
  if (!loaded) return 0;
  for (const char* pointer : {"/tls/certFile", "/agent/allowedOrigins", "/capi/dataDir", "/capi/providers",
                              "/pkcs11/modules/ET", "/sanquil/maxLineBytes", "/sanquil/sameUserOnly", "",
                              "/a~1b/~0c", "/0", "bad pointer", "/x/"}) {
    (void)loaded->string(pointer);
    (void)loaded->integer(pointer);
    (void)loaded->boolean(pointer);
    (void)loaded->strings(pointer);
    (void)loaded->value(pointer).dump();
  }
  return 0;
}
