#include "dravik/pkcs11/p11.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "dravik/command.h"
#include "dravik/conversions.h"
#include "dravik/pkcs11/token_objects.h"
#include "settings/settings.h"

namespace dravik::pkcs11 {

namespace {

// Free memory is an unsigned 32-bit figure on the wire; CK_UNAVAILABLE_INFORMATION (all bits
// set) becomes 4294967295 and anything larger saturates there too.
std::uint32_t memoryFigure(CK_ULONG value) {
  return static_cast<std::uint32_t>(std::min<CK_ULONG>(value, std::numeric_limits<std::uint32_t>::max()));
}

template <typename Field>
std::string fieldOrError(const CallResult& result, const Field& field, std::string_view errorPrefix) {
  if (result.ok()) return fieldText(field);
  return std::string(errorPrefix) + std::to_string(result.rv);
}

}  // namespace

nlohmann::json toJson(const P11TokenInfo& info) {
  return nlohmann::json{
      {"freePrivateMemory", info.freePrivateMemory},
      {"freePublicMemory", info.freePublicMemory},
      {"manufacturerId", info.manufacturerId},
      {"serial", info.serial},
      {"slotDescription", info.slotDescription},
      {"slotId", info.slotId},
      {"tokenLabel", info.tokenLabel},
      {"tokenModel", info.tokenModel},
      {"type", info.type},
  };
}

bool isHexSerial(std::string_view serial) {
  return !serial.empty() &&
         std::all_of(serial.begin(), serial.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// ---- P11Store -------------------------------------------------------------------------------

std::expected<void, std::string> P11Store::load() {
  std::string path;
  if (!spec_.firstPath.empty() && fileExists(spec_.firstPath)) {
    path = spec_.firstPath;
  } else if (!spec_.secondPath.empty() && fileExists(spec_.secondPath)) {
    path = spec_.secondPath;
  } else {
    return std::unexpected(std::string("Erro ao inicializar biblioteca fileExists"));
  }
  auto module = CryptokiModule::open(path);
  if (!module) return std::unexpected(std::string("Erro ao inicializar biblioteca LoadLibrary"));
  const CallResult init = module->call<Fn::C_Initialize>(nullptr);
  if (!init.ok()) {
    module->close();
    return std::unexpected(std::string(init.function) + " rv " + std::to_string(init.rv));
  }
  module_ = std::move(*module);
  return {};
}

void P11Store::unload() {
  if (!module_) return;
  module_->call<Fn::C_Finalize>(nullptr);
  module_.reset();  // releases the library
}

std::vector<CK_SLOT_ID> P11Store::slotsWithToken() const {
  CK_ULONG count = 0;
  if (!module_->call<Fn::C_GetSlotList>(kTrue, nullptr, &count).ok() || count == 0) return {};
  std::vector<CK_SLOT_ID> slots(count, 0);
  // A token inserted between the two calls makes the list grow: read what fits.
  const CallResult filled = module_->call<Fn::C_GetSlotList>(kTrue, slots.data(), &count);
  if (filled.ok()) slots.resize(std::min<CK_ULONG>(count, slots.size()));
  return slots;
}

std::vector<CK_OBJECT_HANDLE> P11Store::findObjects(CK_SESSION_HANDLE session,
                                                    std::span<const CK_ATTRIBUTE> attributes) const {
  return pkcs11::findObjects(*module_, session, attributes);
}

std::vector<CK_OBJECT_HANDLE> P11Store::findObjectsByClass(CK_SESSION_HANDLE session,
                                                           CK_OBJECT_CLASS objectClass) const {
  const CK_ATTRIBUTE attributes[] = {valueAttribute(CKA_CLASS, objectClass)};
  return findObjects(session, attributes);
}

CK_OBJECT_HANDLE P11Store::findObject(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
                                      std::string_view id) const {
  return pkcs11::findObject(*module_, session, objectClass, id);
}

std::vector<CK_OBJECT_HANDLE> P11Store::findObjectsById(CK_SESSION_HANDLE session, std::string_view idBytes) const {
  const CK_ATTRIBUTE attributes[] = {bytesAttribute(CKA_ID, idBytes)};
  return findObjects(session, attributes);
}

std::optional<std::string> P11Store::attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                               CK_ATTRIBUTE_TYPE type) const {
  return attributeValue(*module_, session, object, type);
}

std::string P11Store::getAttributeString(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type) const {
  auto value = attribute(session, object, type);
  if (!value) return {};
  return value->substr(0, value->find('\0'));
}

std::optional<CK_ULONG> P11Store::attributeUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                 CK_ATTRIBUTE_TYPE type) const {
  CK_ULONG value = 0;
  CK_ATTRIBUTE read = {type, &value, sizeof value};
  if (!module_->call<Fn::C_GetAttributeValue>(session, object, &read, 1UL).ok() || read.value_len != sizeof value) {
    return std::nullopt;
  }
  return value;
}

// ---- P11Session -----------------------------------------------------------------------------

std::string loginErrorText(CK_RV rv) {
  switch (rv) {
    case CKR_PIN_INCORRECT: return "Erro no Login - Pin incorreto";
    case CKR_PIN_INVALID: return "Erro no Login - Pin invalido";
    case CKR_PIN_LEN_RANGE: return "Erro no Login - Tamanho do Pin invalido";
    case CKR_PIN_EXPIRED: return "Erro no Login - Pin expirado";
    case CKR_PIN_LOCKED: return "Erro no Login - Pin bloqueado";
    case CKR_ARGUMENTS_BAD: return "Erro no Login - Argumentos invalidos";
    default: return "Erro no Login - Erro Generico";
  }
}

P11Session::P11Session(const P11Store& store, CK_SLOT_ID slotId, const Pin& pin, bool login) : store_(&store) {
  const CK_ULONG flags = login ? (CKF_SERIAL_SESSION | CKF_RW_SESSION) : CKF_SERIAL_SESSION;
  CK_SESSION_HANDLE handle = 0;
  if (!store.module().call<Fn::C_OpenSession>(slotId, flags, nullptr, nullptr, &handle).ok()) handle = 0;
  handle_ = handle;
  if (!login) return;
  if (handle_ == 0) throw CommandError("NO SESSION OPEN");
  // Without a PIN only a PIN pad can log in; every other token gets the PIN asked from the user,
  // as a vendor module's own dialog would.
  if (!pin.given() && !hasPinPad(store, slotId)) {
    try {
      logIn(Pin::askUser());
    } catch (...) {
      close();
      throw;
    }
    return;
  }
  logIn(pin);
}

bool P11Session::hasPinPad(const P11Store& store, CK_SLOT_ID slotId) {
  CK_TOKEN_INFO info{};
  // A token that cannot say is left to its module, as before: null PIN.
  if (!store.module().call<Fn::C_GetTokenInfo>(slotId, &info).ok()) return true;
  return (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}

void P11Session::logIn(const Pin& pin) {
  unsigned char* secret = nullptr;
  CK_ULONG length = 0;
  if (pin.given()) {
    secret = reinterpret_cast<unsigned char*>(const_cast<char*>(pin.secret().data()));
    length = pin.secret().size();
  }
  const CallResult result = store_->module().call<Fn::C_Login>(handle_, CKU_USER, secret, length);
  if (!result.ok()) {
    close();
    throw CommandError(loginErrorText(result.rv));
  }
}

P11Session::P11Session(P11Session&& other) noexcept
    : store_(other.store_), handle_(std::exchange(other.handle_, 0)) {}

void P11Session::close() {
  if (handle_ == 0) return;
  // Logging out of a session that never logged in fails harmlessly.
  store_->module().call<Fn::C_Logout>(handle_);
  store_->module().call<Fn::C_CloseSession>(handle_);
  handle_ = 0;
}

// ---- P11Slot --------------------------------------------------------------------------------

P11TokenInfo P11Slot::tokenInfo() const {
  const CryptokiModule& module = store->module();
  P11TokenInfo info;
  info.type = store->type();
  info.slotId = std::to_string(slotId);

  // One call per field, so that each field says for itself whether it could be read.
  CK_SLOT_INFO slot{};
  CallResult result = module.call<Fn::C_GetSlotInfo>(slotId, &slot);
  info.manufacturerId = fieldOrError(result, slot.manufacturer_id, "[ERROR] P11Store.getManufacturerId - C_GetSlotInfo, rv: ");
  slot = {};
  result = module.call<Fn::C_GetSlotInfo>(slotId, &slot);
  info.slotDescription = fieldOrError(result, slot.slot_description, "[ERROR] P11Store.description - C_GetSlotInfo, rv: ");

  CK_TOKEN_INFO token{};
  result = module.call<Fn::C_GetTokenInfo>(slotId, &token);
  info.tokenLabel = fieldOrError(result, token.label, "[ERROR] P11Store.label - C_GetTokenInfo, rv: ");
  token = {};
  result = module.call<Fn::C_GetTokenInfo>(slotId, &token);
  info.tokenModel = fieldOrError(result, token.model, "[ERROR] P11Store.model - C_GetTokenInfo, rv: ");
  token = {};
  result = module.call<Fn::C_GetTokenInfo>(slotId, &token);
  info.serial = fieldOrError(result, token.serial_number, "[ERROR] P11Store.serial - C_GetTokenInfo, rv: ");
  token = {};
  result = module.call<Fn::C_GetTokenInfo>(slotId, &token);
  info.freePublicMemory = result.ok() ? memoryFigure(token.free_public_memory) : 0;
  token = {};
  result = module.call<Fn::C_GetTokenInfo>(slotId, &token);
  info.freePrivateMemory = result.ok() ? memoryFigure(token.free_private_memory) : 0;
  return info;
}

// ---- P11Registry ----------------------------------------------------------------------------

P11Registry::P11Registry(const std::vector<ModuleSpec>& specs) {
  for (const auto& moduleSpec : specs) {
    stores_.push_back(std::make_unique<P11Store>(moduleSpec));
    P11Store& store = *stores_.back();
    // A module that cannot be found, loaded or initialised contributes no slots, silently.
    if (store.load()) addSlots(store);
  }
}

void P11Registry::addSlots(const P11Store& store) {
  for (CK_SLOT_ID slotId : store.slotsWithToken()) {
    P11Slot slot{&store, slotId};
    if (isHexSerial(slot.tokenInfo().serial)) slots_.push_back(slot);
  }
}

std::optional<P11Slot> P11Registry::findSlot(std::string_view typeCode, std::string_view serial) const {
  for (const auto& slot : slots_) {
    const P11TokenInfo info = slot.tokenInfo();
    if (info.type == typeCode && info.serial == serial) return slot;
  }
  return std::nullopt;
}

void P11Registry::teardown() {
  slots_.clear();  // they would point into modules that are gone
  for (auto& store : stores_) store->unload();
}

}  // namespace dravik::pkcs11
