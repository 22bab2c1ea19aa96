// PKCS#11 modules, slots and sessions of the token tool: the module table of the token-type
// codes, the registry one command works with, token information, sessions with login, and the
// object searches the commands share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dravik/pkcs11/cryptoki_module.h"
#include "dravik/pkcs11/module_table.h"
#include "dravik/pkcs11/pin.h"

namespace settings {
class Settings;
}

namespace dravik::pkcs11 {

// What one slot and its token report. Text fields that cannot be read hold an error text
// naming the field and the module's return value; free memory that cannot be read is 0.
struct P11TokenInfo {
  std::string type;
  std::string slotId;
  std::string manufacturerId;
  std::string slotDescription;
  std::string tokenLabel;
  std::string tokenModel;
  std::string serial;
  std::uint32_t freePublicMemory = 0;
  std::uint32_t freePrivateMemory = 0;
};
nlohmann::json toJson(const P11TokenInfo& info);

// A serial by which a slot is retained: not empty, hexadecimal digits only.
bool isHexSerial(std::string_view serial);

// One module. Owns the loaded library from load() until unload().
class P11Store {
 public:
  explicit P11Store(ModuleSpec moduleSpec) : spec_(std::move(moduleSpec)) {}
  ~P11Store() { unload(); }
  P11Store(const P11Store&) = delete;
  P11Store& operator=(const P11Store&) = delete;

  // Loads the first candidate path that exists and initialises the module with no arguments.
  // Errors: "Erro ao inicializar biblioteca fileExists" (no candidate exists), "Erro ao
  // inicializar biblioteca LoadLibrary" (the file does not load), or the failing C_Initialize.
  // A module whose C_Initialize failed is released without C_Finalize: it may be a module
  // another store of this process initialised, which must stay initialised.
  std::expected<void, std::string> load();
  // C_Finalize and release, when loaded.
  void unload();
  bool loaded() const { return module_.has_value(); }

  const std::string& type() const { return spec_.type; }
  const ModuleSpec& moduleSpec() const { return spec_; }
  // Precondition: loaded().
  const CryptokiModule& module() const { return *module_; }

  // Slots with a token present; empty when the module cannot say.
  std::vector<CK_SLOT_ID> slotsWithToken() const;

  // All objects that match the template, in the module's order. Stops at the first failing
  // or empty C_FindObjects.
  std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                            std::span<const CK_ATTRIBUTE> attributes) const;
  std::vector<CK_OBJECT_HANDLE> findObjectsByClass(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass) const;
  // The first object of the class whose CKA_ID is the bytes of `id`, or 0.
  CK_OBJECT_HANDLE findObject(CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass, std::string_view id) const;
  // Objects whose CKA_ID is exactly the given bytes.
  std::vector<CK_OBJECT_HANDLE> findObjectsById(CK_SESSION_HANDLE session, std::string_view idBytes) const;

  // One attribute's value, read in two calls; nullopt when the module does not give it (a
  // failing call, or CK_UNAVAILABLE_INFORMATION as its length).
  std::optional<std::string> attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       CK_ATTRIBUTE_TYPE type) const;
  // The value as text up to its first zero byte; empty when it cannot be read.
  std::string getAttributeString(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  std::optional<CK_ULONG> attributeUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                         CK_ATTRIBUTE_TYPE type) const;

 private:
  ModuleSpec spec_;
  std::optional<CryptokiModule> module_;
};

// One Cryptoki session. Closes itself (C_Logout, C_CloseSession) when dropped; a session the
// module did not open (handle 0) calls nothing.
class P11Session {
 public:
  // Opens a session on the slot: read-write and logged in as the user when `login` is set,
  // read-only and not logged in otherwise. Without a PIN, a token with a protected
  // authentication path (CKF_PROTECTED_AUTHENTICATION_PATH: a PIN pad or the driver's own dialog)
  // gets C_Login with a null PIN, so that it asks for the PIN itself; any other token gets the PIN
  // asked from the user (Pin::askUser). Errors (CommandError): the login texts, "NO SESSION OPEN"
  // when a login is asked for and the module opened no session, the prompt's error.
  P11Session(const P11Store& store, CK_SLOT_ID slotId, const Pin& pin, bool login);
  ~P11Session() { close(); }
  P11Session(P11Session&& other) noexcept;
  P11Session& operator=(P11Session&&) = delete;
  P11Session(const P11Session&) = delete;
  P11Session& operator=(const P11Session&) = delete;

  void close();
  CK_SESSION_HANDLE handle() const { return handle_; }
  const P11Store& store() const { return *store_; }

 private:
  static bool hasPinPad(const P11Store& store, CK_SLOT_ID slotId);
  void logIn(const Pin& pin);

  const P11Store* store_;
  CK_SESSION_HANDLE handle_ = 0;
};

// The error text of a failing C_Login.
std::string loginErrorText(CK_RV rv);

// One retained slot of one module.
struct P11Slot {
  const P11Store* store = nullptr;
  CK_SLOT_ID slotId = 0;

  // Read afresh at every call, one Cryptoki call per field.
  P11TokenInfo tokenInfo() const;
  P11Session openSession(const Pin& pin, bool login) const { return P11Session(*store, slotId, pin, login); }
};

// Everything one command works with: the modules of its type code and the slots they report
// whose token has a hexadecimal serial. Module problems only shorten the lists.
class P11Registry {
 public:
  explicit P11Registry(const std::vector<ModuleSpec>& specs);
  ~P11Registry() { teardown(); }
  P11Registry(const P11Registry&) = delete;
  P11Registry& operator=(const P11Registry&) = delete;

  // The first retained slot whose token has this type and serial (both whole, case-sensitive).
  std::optional<P11Slot> findSlot(std::string_view typeCode, std::string_view serial) const;
  // Finalises and releases every loaded module; sessions are not closed first.
  void teardown();

  const std::vector<std::unique_ptr<P11Store>>& stores() const { return stores_; }
  const std::vector<P11Slot>& slots() const { return slots_; }

 private:
  void addSlots(const P11Store& store);

  std::vector<std::unique_ptr<P11Store>> stores_;
  std::vector<P11Slot> slots_;
};

}  // namespace dravik::pkcs11
