// p11fault: a Cryptoki module for tests. It holds a few in-memory tokens and objects and
// answers the calls the token tool makes; any call can be made to return a chosen CK_RV.
//
// Its settings are read at C_Initialize from "<path of this library>.json", so that copies of
// the library in different folders behave differently within one process:
//   {
//     "record": "/path/calls.jsonl",        every call appended as one JSON line
//     "pin": "1234",                         C_Login with another PIN gives CKR_PIN_INCORRECT
//     "rv": {"C_Login": 164, ...},           every call of that function returns this value
//     "slots": [{"id": 2, "serial": "0012AB34", "label": "My Token", "model": "m",
//                "manufacturer": "x", "description": "d", "freePublicMemory": 7169,
//                "freePrivateMemory": 1, "tokenInfoRv": 0, "slotInfoRv": 0,
//                "pinPad": false}],                 true: the token has a PIN pad
//                                                      (CKF_PROTECTED_AUTHENTICATION_PATH)
//     "objects": [{"slot": 2, "class": 3, "id": "010203", "label": "k", "value": "3082...",
//                  "attributes": {"288": "0123..."}}]   any other attribute, type in decimal
//   }
// ids and values are hexadecimal. A free memory of -1 stands for CK_UNAVAILABLE_INFORMATION.
#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravik/pkcs11/cryptoki.h"

using namespace dravik::pkcs11;
using nlohmann::json;

namespace {

struct Slot {
  CK_SLOT_ID id = 0;
  std::string serial, label, model, manufacturer, description;
  CK_ULONG freePublicMemory = 0, freePrivateMemory = 0;
  CK_RV tokenInfoRv = CKR_OK, slotInfoRv = CKR_OK;
  bool pinPad = false;
};

struct Object {
  CK_SLOT_ID slot = 0;
  std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;
};

struct Session {
  CK_SLOT_ID slot = 0;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

struct Module {
  bool initialized = false;
  std::string record;
  std::optional<std::string> pin;
  std::map<std::string, CK_RV> rv;
  std::vector<Slot> slots;
  std::map<CK_OBJECT_HANDLE, Object> objects;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  CK_OBJECT_HANDLE nextObject = 100;
  CK_SESSION_HANDLE nextSession = 1;
};

Module state;

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string toHex(const void* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

std::string ownPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ownPath), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

CK_ULONG memoryValue(const json& slot, const char* key) {
  const long long value = slot.value(key, 0LL);
  return value < 0 ? CK_UNAVAILABLE_INFORMATION : static_cast<CK_ULONG>(value);
}

void applySettings();

// Settings that do not parse, or hold values of the wrong kind, leave an empty module: no
// exception may leave a Cryptoki entry point.
void loadSettings() {
  state = Module{};
  try {
    applySettings();
  } catch (const std::exception&) {
    state = Module{};
  }
}

void applySettings() {
  std::ifstream in(ownPath() + ".json");
  if (!in) return;
  const json config = json::parse(in, nullptr, false);
  if (!config.is_object()) return;
  state.record = config.value("record", "");
  if (config.contains("pin")) state.pin = config["pin"].get<std::string>();
  const json forcedValues = config.value("rv", json::object());
  for (const auto& [name, value] : forcedValues.items()) state.rv[name] = value.get<CK_RV>();
  const json slots = config.value("slots", json::array());
  for (const auto& s : slots) {
    Slot slot;
    slot.id = s.value("id", 0UL);
    slot.serial = s.value("serial", "");
    slot.label = s.value("label", "");
    slot.model = s.value("model", "p11fault");
    slot.manufacturer = s.value("manufacturer", "p11fault");
    slot.description = s.value("description", "p11fault slot");
    slot.freePublicMemory = memoryValue(s, "freePublicMemory");
    slot.freePrivateMemory = memoryValue(s, "freePrivateMemory");
    slot.tokenInfoRv = s.value("tokenInfoRv", 0UL);
    slot.slotInfoRv = s.value("slotInfoRv", 0UL);
    slot.pinPad = s.value("pinPad", false);
    state.slots.push_back(slot);
  }
  const json objects = config.value("objects", json::array());
  for (const auto& o : objects) {
    Object object;
    object.slot = o.value("slot", 0UL);
    const CK_ULONG objectClass = o.value("class", 0UL);
    object.attributes[CKA_CLASS] = std::string(reinterpret_cast<const char*>(&objectClass), sizeof objectClass);
    object.attributes[CKA_ID] = fromHex(o.value("id", ""));
    object.attributes[CKA_LABEL] = o.value("label", "");
    if (o.contains("value")) object.attributes[CKA_VALUE] = fromHex(o["value"].get<std::string>());
    // Any other attribute: {"<type in decimal>": "<value in hex>"}.
    const json attributes = o.value("attributes", json::object());
    for (const auto& [type, value] : attributes.items()) {
      object.attributes[std::stoul(type)] = fromHex(value.get<std::string>());
    }
    state.objects[state.nextObject++] = object;
  }
}

void record(const json& entry) {
  if (state.record.empty()) return;
  std::ofstream out(state.record, std::ios::app);
  out << entry.dump() << '\n';
}

// The chosen return value of a function, or CKR_OK.
CK_RV forced(const char* function) {
  auto it = state.rv.find(function);
  return it == state.rv.end() ? CKR_OK : it->second;
}

json templateJson(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  json list = json::array();
  for (CK_ULONG i = 0; i < count; ++i) {
    list.push_back({{"type", attributes[i].type}, {"value", toHex(attributes[i].value, attributes[i].value_len)}});
  }
  return list;
}

Object objectFrom(CK_SLOT_ID slot, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  Object object;
  object.slot = slot;
  for (CK_ULONG i = 0; i < count; ++i) {
    object.attributes[attributes[i].type] =
        std::string(static_cast<const char*>(attributes[i].value), attributes[i].value_len);
  }
  return object;
}

void blankFill(unsigned char* field, std::size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

const Slot* findSlot(CK_SLOT_ID id) {
  for (const auto& slot : state.slots) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

Session* findSession(CK_SESSION_HANDLE handle) {
  auto it = state.sessions.find(handle);
  return it == state.sessions.end() ? nullptr : &it->second;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT CK_RV C_Initialize(void*) {
  if (state.initialized) {
    record({{"fn", "C_Initialize"}});
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  loadSettings();
  record({{"fn", "C_Initialize"}});
  if (CK_RV rv = forced("C_Initialize")) return rv;
  state.initialized = true;
  return CKR_OK;
}

EXPORT CK_RV C_Finalize(void*) {
  record({{"fn", "C_Finalize"}});
  if (!state.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  state.initialized = false;
  return CKR_OK;
}

EXPORT CK_RV C_GetSlotList(unsigned char, CK_SLOT_ID* list, CK_ULONG* count) {
  record({{"fn", "C_GetSlotList"}});
  if (CK_RV rv = forced("C_GetSlotList")) return rv;
  if (list != nullptr) {
    if (*count < state.slots.size()) return CKR_BUFFER_TOO_SMALL;
    for (std::size_t i = 0; i < state.slots.size(); ++i) list[i] = state.slots[i].id;
  }
  *count = state.slots.size();
  return CKR_OK;
}

EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  record({{"fn", "C_GetSlotInfo"}});
  const Slot* slot = findSlot(id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (slot->slotInfoRv != CKR_OK) return slot->slotInfoRv;
  blankFill(info->slot_description, sizeof info->slot_description, slot->description);
  blankFill(info->manufacturer_id, sizeof info->manufacturer_id, slot->manufacturer);
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  record({{"fn", "C_GetTokenInfo"}});
  const Slot* slot = findSlot(id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  if (slot->tokenInfoRv != CKR_OK) return slot->tokenInfoRv;
  blankFill(info->label, sizeof info->label, slot->label);
  blankFill(info->manufacturer_id, sizeof info->manufacturer_id, slot->manufacturer);
  blankFill(info->model, sizeof info->model, slot->model);
  blankFill(info->serial_number, sizeof info->serial_number, slot->serial);
  info->free_public_memory = slot->freePublicMemory;
  info->free_private_memory = slot->freePrivateMemory;
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  if (slot->pinPad) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  return CKR_OK;
}

EXPORT CK_RV C_OpenSession(CK_SLOT_ID id, ck_flags_t flags, void*, ck_notify_t, CK_SESSION_HANDLE* handle) {
  record({{"fn", "C_OpenSession"}, {"flags", flags}});
  if (CK_RV rv = forced("C_OpenSession")) return rv;
  if (findSlot(id) == nullptr) return CKR_SLOT_ID_INVALID;
  *handle = state.nextSession++;
  state.sessions[*handle] = Session{id, {}, 0};
  return CKR_OK;
}

EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE handle) {
  record({{"fn", "C_CloseSession"}});
  return state.sessions.erase(handle) == 1 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

EXPORT CK_RV C_Login(CK_SESSION_HANDLE handle, ck_user_type_t user, unsigned char* pin, CK_ULONG length) {
  record({{"fn", "C_Login"}, {"user", user}, {"pinNull", pin == nullptr}, {"pinLength", length}});
  if (CK_RV rv = forced("C_Login")) return rv;
  if (findSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (pin == nullptr) return CKR_OK;  // a PIN pad would ask here
  if (state.pin && std::string(reinterpret_cast<char*>(pin), length) != *state.pin) return CKR_PIN_INCORRECT;
  return CKR_OK;
}

EXPORT CK_RV C_Logout(CK_SESSION_HANDLE) {
  record({{"fn", "C_Logout"}});
  return CKR_OK;
}

EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  record({{"fn", "C_FindObjectsInit"}, {"template", templateJson(attributes, count)}});
  Session* session = findSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  session->found.clear();
  session->next = 0;
  const Object wanted = objectFrom(session->slot, attributes, count);
  for (const auto& [objectHandle, object] : state.objects) {
    if (object.slot != session->slot) continue;
    bool matches = true;
    for (const auto& [type, value] : wanted.attributes) {
      auto it = object.attributes.find(type);
      if (it == object.attributes.end() || it->second != value) matches = false;
    }
    if (matches) session->found.push_back(objectHandle);
  }
  return CKR_OK;
}

EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE* objects, CK_ULONG maximum, CK_ULONG* count) {
  record({{"fn", "C_FindObjects"}});
  if (CK_RV rv = forced("C_FindObjects")) return rv;
  Session* session = findSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *count = 0;
  while (*count < maximum && session->next < session->found.size()) objects[(*count)++] = session->found[session->next++];
  return CKR_OK;
}

EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE) {
  record({{"fn", "C_FindObjectsFinal"}});
  return CKR_OK;
}

EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE objectHandle, CK_ATTRIBUTE* attributes,
                                 CK_ULONG count) {
  record({{"fn", "C_GetAttributeValue"}});
  if (CK_RV rv = forced("C_GetAttributeValue")) {
    for (CK_ULONG i = 0; i < count; ++i) attributes[i].value_len = CK_UNAVAILABLE_INFORMATION;
    return rv;
  }
  if (findSession(handle) == nullptr) return CKR_SESSION_HANDLE_INVALID;
  auto object = state.objects.find(objectHandle);
  if (object == state.objects.end()) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    auto it = object->second.attributes.find(attributes[i].type);
    if (it == object->second.attributes.end()) {
      attributes[i].value_len = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (attributes[i].value == nullptr) {
      attributes[i].value_len = it->second.size();
    } else if (attributes[i].value_len < it->second.size()) {
      attributes[i].value_len = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    } else {
      std::memcpy(attributes[i].value, it->second.data(), it->second.size());
      attributes[i].value_len = it->second.size();
    }
  }
  return rv;
}

EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM* mechanism, CK_ATTRIBUTE* publicTemplate,
                               CK_ULONG publicCount, CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount,
                               CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  record({{"fn", "C_GenerateKeyPair"},
          {"mechanism", mechanism->mechanism},
          {"public", templateJson(publicTemplate, publicCount)},
          {"private", templateJson(privateTemplate, privateCount)}});
  if (CK_RV rv = forced("C_GenerateKeyPair")) return rv;
  Session* session = findSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  const CK_ULONG publicClass = CKO_PUBLIC_KEY;
  const CK_ULONG privateClass = CKO_PRIVATE_KEY;
  Object pub = objectFrom(session->slot, publicTemplate, publicCount);
  pub.attributes[CKA_CLASS] = std::string(reinterpret_cast<const char*>(&publicClass), sizeof publicClass);
  pub.attributes[CKA_MODULUS] = std::string(8, '\x5a');
  Object priv = objectFrom(session->slot, privateTemplate, privateCount);
  priv.attributes[CKA_CLASS] = std::string(reinterpret_cast<const char*>(&privateClass), sizeof privateClass);
  *publicKey = state.nextObject++;
  state.objects[*publicKey] = pub;
  *privateKey = state.nextObject++;
  state.objects[*privateKey] = priv;
  return CKR_OK;
}

EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE* attributes, CK_ULONG count,
                            CK_OBJECT_HANDLE* object) {
  record({{"fn", "C_CreateObject"}, {"template", templateJson(attributes, count)}});
  if (CK_RV rv = forced("C_CreateObject")) return rv;
  Session* session = findSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *object = state.nextObject++;
  state.objects[*object] = objectFrom(session->slot, attributes, count);
  return CKR_OK;
}

EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  record({{"fn", "C_SignInit"}, {"mechanism", mechanism->mechanism}, {"key", key}});
  return forced("C_SignInit");
}

EXPORT CK_RV C_Sign(CK_SESSION_HANDLE, unsigned char* data, CK_ULONG length, unsigned char* signature,
                    CK_ULONG* signatureLength) {
  record({{"fn", "C_Sign"}, {"data", toHex(data, length)}, {"query", signature == nullptr}});
  if (CK_RV rv = forced("C_Sign")) return rv;
  constexpr CK_ULONG kLength = 16;
  if (signature != nullptr) {
    if (*signatureLength < kLength) return CKR_BUFFER_TOO_SMALL;
    std::memset(signature, 0xa5, kLength);
  }
  *signatureLength = kLength;
  return CKR_OK;
}
