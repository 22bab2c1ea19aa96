// A1 software-certificate actions: key pair and request, PFX file, signing with a pending key.
#include <algorithm>

#include "certificate/a1_files.h"
#include "certificate/a1_keys.h"
#include "certificate/base64.h"
#include "certificate/prompts.h"
#include "certificate/service.h"
#include "utils/json.h"

namespace certificate {

namespace {

constexpr std::string_view kNoPendingKey = "Error get private key in memory: ";
constexpr std::string_view errCertificateA1NotFound = "certificate A1 not found";
constexpr std::string_view kDecodeError = "Error decode data: ";
constexpr std::string_view kInstalled = "Certificate successfully installed";
constexpr std::string_view kNotInstalled = "Certificate installation error";

// Standard base64, with line breaks between its lines allowed as a standard decoder allows them.
std::expected<std::vector<std::uint8_t>, std::string> decodeStandardBase64(std::string_view text) {
  std::string joined(text);
  std::erase_if(joined, [](char c) { return c == '\r' || c == '\n'; });
  return base64Decode(joined);
}

// A copy of a pending entry that stays usable when the table drops its own: the key is shared
// (OpenSSL counts references), the password copied into a Secret of its own.
std::optional<PrivateKeyData> pendingCopy(std::mutex& mutex, const std::map<std::string, PrivateKeyData>& table,
                                          const std::string& id) {
  std::lock_guard lock(mutex);
  auto found = table.find(id);
  if (found == table.end()) return std::nullopt;
  EVP_PKEY_up_ref(found->second.PrivateKey.get());
  return PrivateKeyData{found->second.ID, found->second.PIN, capi::ossl::Pkey(found->second.PrivateKey.get())};
}

}  // namespace

std::expected<platform::Secret, std::string> impl::getPasswordA1() { return askNewPassword(logger, desktopPrompt()); }

utils::MessageResponse impl::a1GenerateKeyAndCSR(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a1GenerateKeyAndCSR", request.Content);
  model::RequestGenKeyAndCSR asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  auto key = a1::generateKey();
  if (!key) return frame.fail(kBadRequest, "Error generate RSA private key: ", key.error());
  auto csr = a1::makeRequest(key->get(), asked.CommonName);
  if (!csr) return frame.fail(kBadRequest, "Error create certificate: ", csr.error());
  const std::string id = capi::thumbprintOf(*csr);

  auto password = getPasswordA1();
  if (!password) return frame.fail(kBadRequest, kPasswordError, password.error());
  {
    std::lock_guard lock(a1Mutex_);
    a1PKData.insert_or_assign(id, PrivateKeyData{id, std::move(*password), std::move(*key)});
  }
  model::ResponsePKAndCSR created;
  created.ID = id;
  created.Csr = base64Encode(*csr);
  return answer(std::move(created));
}

utils::MessageResponse impl::a1BindPEM(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a1BindPEM", request.Content);
  model::RequestBindPEM asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  auto pending = pendingCopy(a1Mutex_, a1PKData, asked.ID);
  if (!pending) return frame.fail(kFailure, kNoPendingKey, errCertificateA1NotFound);
  if (pending->PIN.size() < kMinPasswordLength) {
    return frame.fail(kBadRequest, "Password must be greater than 4 characters, canceling request...");
  }
  auto der = decodeStandardBase64(asked.Certificate);
  if (!der) return frame.fail(kFailure, kDecodeError, der.error());
  auto certificate = a1::parseCertificate(*der);
  if (!certificate) return frame.fail(kFailure, "Error parse certificate x509: ", certificate.error());
  auto pfx = a1::buildPfx(pending->PrivateKey.get(), certificate->get(), pending->PIN);
  if (!pfx) return frame.fail(kFailure, "Error encode to pkcs12: ", pfx.error());

  const auto folders = a1::candidateFolders();
  if (folders.empty() || folders.front().empty()) {
    return frame.fail(kFailure, "Error get device user current: ", "no home folder");
  }
  auto written = a1::writePfx(logger, folders, a1::subjectCommonName(certificate->get()), *pfx);
  // No folder took the file: the key stays pending, so the page may try again.
  if (!written) return answer(model::ResponseBindPEM{std::string(kNotInstalled)});

  a1::showFolder(logger, written->parent_path());
  {
    // Dropping the entry frees the key (OpenSSL clears its private numbers) and wipes the password.
    std::lock_guard lock(a1Mutex_);
    a1PKData.erase(asked.ID);
  }
  return answer(model::ResponseBindPEM{std::string(kInstalled)});
}

utils::MessageResponse impl::a1SignPKCS1(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "a1SignPKCS1");
  model::RequestSignPKCS1 asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    return frame.fail(kBadRequest, kParseError, decoded.error());
  }
  auto pending = pendingCopy(a1Mutex_, a1PKData, asked.ID);
  if (!pending) return frame.fail(kFailure, kNoPendingKey, errCertificateA1NotFound);
  auto digest = decodeStandardBase64(asked.Data);
  if (!digest) return frame.fail(kBadRequest, kDecodeError, digest.error());
  // The data is always taken as a digest, whatever hashedData says; its length must match.
  auto signature = a1::signDigest(pending->PrivateKey.get(), a1::getCryptoHash(asked.Algorithm), *digest);
  if (!signature) return frame.fail(kFailure, "Error signing: ", signature.error());
  return answer(model::ResponseSignHash{base64Encode(*signature)});
}

}  // namespace certificate
