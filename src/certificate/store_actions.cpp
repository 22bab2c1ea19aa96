// The user's personal store "MY": the certificate list and the lookup by thumbprint.
#include <chrono>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "capi/ossl.h"
#include "certificate/service.h"
#include "platform/local_time.h"

namespace certificate {

namespace {

using capi::ossl::X509Ptr;

std::string statusText(capi::Status status) {
  char text[32];
  std::snprintf(text, sizeof text, "error 0x%08X", status);
  return text;
}

// The whole of `der` as one X.509 certificate, or the parser's reason.
std::expected<X509Ptr, std::string> parseCertificate(const capi::Bytes& der) {
  ERR_clear_error();
  const unsigned char* at = der.data();
  X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    ERR_clear_error();
    return std::unexpected(std::string("x509: ") + (reason != nullptr ? reason : "malformed certificate"));
  }
  if (at != der.data() + der.size()) return std::unexpected(std::string("x509: trailing data"));
  return cert;
}

// The last commonName of a name (as a distinguished name's reader keeps it), "" when none.
std::string commonName(const X509_NAME* name) {
  std::string out;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    out = length >= 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)) : std::string();
    OPENSSL_free(utf8);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> instantOf(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  using namespace std::chrono;
  const sys_days day{year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                     static_cast<unsigned>(parts.tm_mday)};
  return day + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
}

// "dd/mm/yy HH:MM:SS" in local time, from the local "yyyy/mm/dd HH:MM:SS".
std::string expiryText(std::chrono::system_clock::time_point instant) {
  const std::string local = platform::localTimestamp(instant);
  const auto dateEnd = local.find(' ');
  if (dateEnd < 8) return local;
  const std::string date = local.substr(0, dateEnd);  // yyyy/mm/dd
  return date.substr(dateEnd - 2, 2) + "/" + date.substr(dateEnd - 5, 2) + "/" + date.substr(dateEnd - 8, 2) +
         local.substr(dateEnd);
}

}  // namespace

utils::MessageResponse impl::getCertificates(const utils::Context&, const utils::MessageRequest&) {
  HandlerFrame frame(logger, "getCertificates");
  constexpr std::string_view kOpenError = "Error open repository of certificates on SO: ";
  if (!storeConfig_) return frame.fail(kFailure, kOpenError, storeConfig_.error());
  auto store = capi::CertStore::openMy(*storeConfig_);
  if (!store) return frame.fail(kFailure, kOpenError, statusText(store.error()));

  const auto now = std::chrono::system_clock::now();
  model::ResponseCertificates answer;
  utils::MessageResponse response;
  auto stored = store->certificates();
  if (!stored) {
    // Answered, with what was gathered, and not logged as an error.
    response.Error = {kFailure, "Error find certificate in store: " + statusText(stored.error())};
  }
  for (const auto& entry : stored.value_or(std::vector<capi::StoredCertificate>{})) {
    auto cert = parseCertificate(entry.der);
    if (!cert) {
      logger.error("Error parse certificate x509: " + cert.error());
      continue;
    }
    const auto notAfter = instantOf(X509_get0_notAfter(cert->get()));
    if (!notAfter || *notAfter <= now) continue;
    if (!answer.Certificates) answer.Certificates.emplace();
    answer.Certificates->push_back({capi::thumbprintOf(entry.der), commonName(X509_get_issuer_name(cert->get())),
                                    commonName(X509_get_subject_name(cert->get())), expiryText(*notAfter)});
  }
  response.Content = std::move(answer);
  return response;
}

std::expected<std::optional<capi::Bytes>, std::string> impl::getCertificateByThumb(const utils::Context&,
                                                                                   const std::string& thumbprint) {
  HandlerFrame frame(logger, "getCertificateByThumb");
  constexpr std::string_view kOpenError = "error open repository of certificates on SO: ";
  if (!storeConfig_) return std::unexpected(std::string(kOpenError) + storeConfig_.error());
  auto store = capi::CertStore::openMy(*storeConfig_);
  if (!store) return std::unexpected(std::string(kOpenError) + statusText(store.error()));
  auto stored = store->certificates();
  if (!stored) return std::optional<capi::Bytes>{};  // the end of the enumeration, without a match
  for (auto& entry : *stored) {
    if (auto cert = parseCertificate(entry.der); !cert) {
      logger.error("Error parse certificate x509: " + cert.error());
      return std::unexpected(cert.error());
    }
    if (capi::thumbprintOf(entry.der) == thumbprint) return std::optional<capi::Bytes>(std::move(entry.der));
  }
  return std::optional<capi::Bytes>{};
}

}  // namespace certificate
