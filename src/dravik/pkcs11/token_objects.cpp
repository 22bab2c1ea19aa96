#include "dravik/pkcs11/token_objects.h"

namespace dravik::pkcs11 {

std::vector<CK_OBJECT_HANDLE> findObjects(const CryptokiModule& module, CK_SESSION_HANDLE session,
                                          std::span<const CK_ATTRIBUTE> attributes) {
  std::vector<CK_OBJECT_HANDLE> found;
  auto* templ = const_cast<CK_ATTRIBUTE*>(attributes.data());
  if (!module.call<Fn::C_FindObjectsInit>(session, templ, static_cast<CK_ULONG>(attributes.size())).ok()) {
    return found;
  }
  for (;;) {
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG count = 0;
    if (!module.call<Fn::C_FindObjects>(session, &handle, 1UL, &count).ok() || count != 1) break;
    found.push_back(handle);
  }
  module.call<Fn::C_FindObjectsFinal>(session);
  return found;
}

CK_OBJECT_HANDLE findObject(const CryptokiModule& module, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                            std::string_view id) {
  const CK_ATTRIBUTE attributes[] = {valueAttribute(CKA_CLASS, objectClass), bytesAttribute(CKA_ID, id)};
  const auto found = findObjects(module, session, attributes);
  return found.empty() ? 0 : found.front();
}

std::optional<std::string> attributeValue(const CryptokiModule& module, CK_SESSION_HANDLE session,
                                          CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE query = {type, nullptr, 0};
  if (!module.call<Fn::C_GetAttributeValue>(session, object, &query, 1UL).ok() ||
      query.value_len == CK_UNAVAILABLE_INFORMATION) {
    return std::nullopt;
  }
  std::string value(query.value_len, '\0');
  CK_ATTRIBUTE read = {type, value.data(), static_cast<CK_ULONG>(value.size())};
  if (!module.call<Fn::C_GetAttributeValue>(session, object, &read, 1UL).ok() || read.value_len > value.size()) {
    return std::nullopt;
  }
  value.resize(read.value_len);
  return value;
}

std::string digestInfo(HashChoice hash, std::string_view digest) {
  // DER prefixes of DigestInfo { AlgorithmIdentifier { oid, NULL }, OCTET STRING digest } (RFC 8017, 9.2).
  static constexpr unsigned char kSha1[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                            0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  static constexpr unsigned char kSha256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  static constexpr unsigned char kSha512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                              0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
  std::span<const unsigned char> prefix = kSha256;
  if (hash == HashChoice::Sha1) prefix = kSha1;
  if (hash == HashChoice::Sha512) prefix = kSha512;
  std::string out(reinterpret_cast<const char*>(prefix.data()), prefix.size());
  out.append(digest);
  return out;
}

}  // namespace dravik::pkcs11
