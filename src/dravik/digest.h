// Hashing the way the tool's CAPI and PKCS#11 commands share it, and the texts of CryptoAPI
// failure codes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capi/capi.h"
#include "dravik/conversions.h"

namespace dravik {

// "sha1" and "sha512" (exactly) name those; every other text, "sha256" included, SHA-256.
capi::AlgId hashAlgorithmByName(std::string_view name);

// The digest of `data` (20, 32 or 64 bytes, plus the trailing zero), made through a verify-only
// PROV_RSA_AES context; nullopt when any step fails.
std::optional<ByteBuffer> cryptoApiDigest(capi::AlgId algorithm, std::span<const std::uint8_t> data);

// "Erro ao obter chave privada." for NTE_KEYSET_NOT_DEF, "A chave não existe" for NTE_NO_KEY,
// else "Err " and the code in unsigned decimal.
std::string lastErrorText(capi::Status code);

}  // namespace dravik
