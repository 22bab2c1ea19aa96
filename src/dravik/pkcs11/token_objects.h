// Finding and reading objects on a token, and the DigestInfo a PKCS#1 v1.5 signature is made
// over: the Cryptoki steps the token tool's commands and the agent's token provider share.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/pkcs11/cryptoki_module.h"

namespace dravik::pkcs11 {

// Template entries over caller-owned values; the module only reads them, its signature lacks the const.
inline CK_ATTRIBUTE bytesAttribute(CK_ATTRIBUTE_TYPE type, std::string_view bytes) {
  return {type, const_cast<char*>(bytes.data()), static_cast<CK_ULONG>(bytes.size())};
}
template <typename T>
CK_ATTRIBUTE valueAttribute(CK_ATTRIBUTE_TYPE type, const T& value) {
  return {type, const_cast<T*>(&value), sizeof(T)};
}

// All objects that match the template, in the module's order. Stops at the first failing or
// empty C_FindObjects; empty when the search cannot start.
std::vector<CK_OBJECT_HANDLE> findObjects(const CryptokiModule& module, CK_SESSION_HANDLE session,
                                          std::span<const CK_ATTRIBUTE> attributes);
// The first object of the class whose CKA_ID is the bytes of `id`, or 0.
CK_OBJECT_HANDLE findObject(const CryptokiModule& module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                            std::string_view id);
// One attribute's value, read in two calls; nullopt when the module does not give it (a
// failing call, or CK_UNAVAILABLE_INFORMATION as its length).
std::optional<std::string> attributeValue(const CryptokiModule& module, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);

enum class HashChoice { Sha1, Sha256, Sha512 };
// The DER DigestInfo of a digest made with the hash: what CKM_RSA_PKCS signs.
std::string digestInfo(HashChoice hash, std::string_view digest);

}  // namespace dravik::pkcs11
