// Cryptoki (PKCS#11 2.x) types and constants, and the functions the token tool calls.
//
// p11-kit's header is used in its GNU form: its compatibility form defines macros such as
// `value` and `count` that would rewrite ordinary C++ names (std::optional::value, ...).
// The familiar upper-case type names are given here as aliases instead.
#pragma once

#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <p11-kit/pkcs11.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace dravik::pkcs11 {

using CK_RV = ck_rv_t;
using CK_ULONG = unsigned long;
using CK_BBOOL = unsigned char;
using CK_SLOT_ID = ck_slot_id_t;
using CK_SESSION_HANDLE = ck_session_handle_t;
using CK_OBJECT_HANDLE = ck_object_handle_t;
using CK_OBJECT_CLASS = ck_object_class_t;
using CK_ATTRIBUTE_TYPE = ck_attribute_type_t;
using CK_ATTRIBUTE = ck_attribute;
using CK_MECHANISM = ck_mechanism;
using CK_SLOT_INFO = ck_slot_info;
using CK_TOKEN_INFO = ck_token_info;

inline constexpr CK_BBOOL kTrue = 1;
inline constexpr CK_BBOOL kFalse = 0;

// The Cryptoki functions the tool uses, each looked up in the module's exports by this name.
// X(name) is expanded once per function; CK_<name> is p11-kit's pointer type for it.
#define DRAVIK_CRYPTOKI_FUNCTIONS(X)                                                          \
  X(C_Initialize) X(C_Finalize) X(C_GetSlotList) X(C_GetSlotInfo) X(C_GetTokenInfo)           \
  X(C_OpenSession) X(C_CloseSession) X(C_Login) X(C_Logout) X(C_FindObjectsInit)              \
  X(C_FindObjects) X(C_FindObjectsFinal) X(C_GetAttributeValue) X(C_GenerateKeyPair)          \
  X(C_CreateObject) X(C_SignInit) X(C_Sign)

enum class Fn : std::size_t {
#define DRAVIK_ENUM(name) name,
  DRAVIK_CRYPTOKI_FUNCTIONS(DRAVIK_ENUM)
#undef DRAVIK_ENUM
};

inline constexpr std::array kFunctionNames = {
#define DRAVIK_NAME(name) std::string_view(#name),
    DRAVIK_CRYPTOKI_FUNCTIONS(DRAVIK_NAME)
#undef DRAVIK_NAME
};

constexpr std::string_view functionName(Fn fn) { return kFunctionNames[static_cast<std::size_t>(fn)]; }

// The pointer type of each function, for the checked call.
template <Fn F>
struct FunctionType;
#define DRAVIK_TYPE(name)            \
  template <>                        \
  struct FunctionType<Fn::name> {    \
    using type = CK_##name;          \
  };
DRAVIK_CRYPTOKI_FUNCTIONS(DRAVIK_TYPE)
#undef DRAVIK_TYPE

}  // namespace dravik::pkcs11
