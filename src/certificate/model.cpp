#include "certificate/model.h"

namespace certificate::model {

namespace {

void eraseAll(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

}  // namespace

std::string RequestBindPEM::SanitizeCertificate() const {
  std::string text = Certificate;
  eraseAll(text, "-----BEGIN CERTIFICATE-----");
  eraseAll(text, "-----END CERTIFICATE-----");
  eraseAll(text, "\\n");
  return text;
}

}  // namespace certificate::model
