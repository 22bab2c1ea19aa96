// The certificate service object: the action table, the handlers (one per action) and the table
// of pending A1 keys. Handlers live in their own files: discovery_actions.cpp, store_actions.cpp,
// sign_actions.cpp, a1_actions.cpp, a3_actions.cpp.
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/capi.h"
#include "capi/ossl.h"
#include "certificate/model.h"
#include "platform/secret.h"
#include "utils/envelope.h"
#include "utils/logger.h"
#include "utils/service.h"

namespace certificate {

inline constexpr std::string_view kServiceVersion = "2.0.0";
inline constexpr std::int64_t kBadRequest = 400;
inline constexpr std::int64_t kFailure = 500;

// Error prefixes several handlers answer with.
inline constexpr std::string_view kParseError = "Error parse content msg: ";
inline constexpr std::string_view kPasswordError = "Error get password: ";
inline constexpr std::string_view kToolError = "Error execute dravik.exe: ";

// An A1 key pair generated and waiting for its certificate (memory only).
struct PrivateKeyData {
  std::string ID;
  platform::Secret PIN;  // the password chosen for the PFX file
  capi::ossl::Pkey PrivateKey;
};

// The log lines every handler writes: "init <name>" on entry (with the content for the handlers
// that log it), "finished <name>" on every way out, and each error answer at error level.
class HandlerFrame {
 public:
  HandlerFrame(const utils::Logger& logger, std::string_view name);
  // Logs "init <name>, content: <content>", with password and PIN members masked.
  HandlerFrame(const utils::Logger& logger, std::string_view name, std::string_view content);
  ~HandlerFrame();
  HandlerFrame(const HandlerFrame&) = delete;
  HandlerFrame& operator=(const HandlerFrame&) = delete;

  // An answer carrying only this error, logged at error level.
  utils::MessageResponse fail(std::int64_t status, std::string message) const;
  // fail() with `prefix` + `why`, the common "Error ...: %s" shape.
  utils::MessageResponse fail(std::int64_t status, std::string_view prefix, std::string_view why) const;
  const utils::Logger& logger() const { return logger_; }

 private:
  const utils::Logger& logger_;
  std::string name_;
};

// A successful answer carrying `content`.
utils::MessageResponse answer(utils::Any content);

// The content text with every "password"/"pin" member's value replaced, for log lines.
std::string maskedContent(std::string_view content);

class impl final : public utils::MessageService {
 public:
  impl(utils::Logger logger, std::expected<capi::Config, std::string> storeConfig);

  utils::MessageResponse ProcessMessage(const utils::Context& context, const utils::MessageRequest& request) override;

  using Handler = utils::MessageResponse (impl::*)(const utils::Context&, const utils::MessageRequest&);

  // Discovery (discovery_actions.cpp).
  utils::MessageResponse getCSPs(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getTokens(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getContainers(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse getVersion(const utils::Context& context, const utils::MessageRequest& request);
  // The eToken CSP's containers, for A3 key generation; the error is getContainers' message.
  std::expected<std::vector<model::CapiProvider>, std::string> getContainersEToken(const utils::Context& context);

  // The user's "MY" store (store_actions.cpp).
  utils::MessageResponse getCertificates(const utils::Context& context, const utils::MessageRequest& request);
  // The certificate (DER) whose thumbprint is exactly `thumbprint`; nullopt when none has it.
  std::expected<std::optional<capi::Bytes>, std::string> getCertificateByThumb(const utils::Context& context,
                                                                              const std::string& thumbprint);

  // Signing with a certificate of the store (sign_actions.cpp).
  utils::MessageResponse signPKCS1(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse signPKCS7(const utils::Context& context, const utils::MessageRequest& request);

  // A3: keys on tokens (a3_actions.cpp).
  utils::MessageResponse a3GenerateKeyAndCSR(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse a3BindPEM(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse a3SignPKCS1(const utils::Context& context, const utils::MessageRequest& request);

  // A1: software keys packed into PFX files (a1_actions.cpp).
  utils::MessageResponse a1GenerateKeyAndCSR(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse a1BindPEM(const utils::Context& context, const utils::MessageRequest& request);
  utils::MessageResponse a1SignPKCS1(const utils::Context& context, const utils::MessageRequest& request);
  // Asks the user for a new PFX password (twice); the error when the user cancels.
  std::expected<platform::Secret, std::string> getPasswordA1();

 private:
  utils::Logger logger;
  std::expected<capi::Config, std::string> storeConfig_;
  std::string version{kServiceVersion};

  // Pending A1 keys by identifier; every single lookup, insertion or removal holds a1Mutex_.
  std::mutex a1Mutex_;
  std::map<std::string, PrivateKeyData> a1PKData;
};

}  // namespace certificate
