// The records' JSON forms: omission rules, null lists, the key names pages and the tool use.
#include <gtest/gtest.h>

#include "certificate/base64.h"
#include "certificate/model.h"
#include "certificate/service.h"
#include "utils/json.h"

namespace {

using namespace certificate::model;

TEST(CertificateModel, TokenWritesOnlyWhatIsSet) {
  Token token;
  token.Type = "GD";
  token.Serial = "1234";
  EXPECT_EQ(utils::ToJSON(token).value(), R"({"type":"GD","serial":"1234"})");
  token.FreePrivateMemory = 10;
  token.ManufacturerID = "Maker";
  EXPECT_EQ(utils::ToJSON(token).value(),
            R"({"type":"GD","serial":"1234","freePrivateMemory":10,"manufacturerId":"Maker"})");
  Token fromTool;
  ASSERT_TRUE(utils::FromJSON(R"({"type":"ET","serial":"s","manufacturerId":"SafeNet","slotId":"1"})", &fromTool));
  EXPECT_EQ(fromTool.ManufacturerID, "SafeNet");
}

TEST(CertificateModel, ListsWithoutAListAreWrittenNull) {
  EXPECT_EQ(utils::ToJSON(ResponseCertificates{}).value(), R"({"certificates":null})");
  EXPECT_EQ(utils::ToJSON(ResponseGetToken{}).value(), R"({"tokenList":null})");
  EXPECT_EQ(utils::ToJSON(ResponseSign{}).value(), R"({"signatures":null})");
  ResponseContainers containers;
  containers.Containers = std::vector<CapiProvider>{{"c1", "", ""}};
  EXPECT_EQ(utils::ToJSON(containers).value(), R"({"containers":[{"name":"c1","type":"","container":""}]})");
  EXPECT_EQ(utils::ToJSON(CSP{"X", 24}).value(), R"({"cspname":"X","csptype":24})");
}

TEST(CertificateModel, SignatureItemsKeepTheirOrderForTheTool) {
  std::vector<SignatureData> items{{"YWJj", "1", false}};
  EXPECT_EQ(utils::ToJSON(items).value(), R"([{"value":"YWJj","id":"1","hashedData":false}])");
  RequestSign wrongType;
  EXPECT_FALSE(utils::FromJSON(R"({"thumbprint":"t","alg":"sha1","data":[{"value":1}]})", &wrongType));
  RequestGenKeyAndCSR genKey;
  ASSERT_TRUE(utils::FromJSON(R"({"algorithm":"sha256","alg":"x","keySize":2048})", &genKey));
  EXPECT_EQ(genKey.Algorithm, "sha256");
}

TEST(CertificateModel, SanitizeCertificateDropsHeaderFooterAndEscapedBreaks) {
  RequestBindPEM escaped;
  escaped.Certificate = R"(-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n)";
  EXPECT_EQ(escaped.SanitizeCertificate(), "MIIBAAAA");
  RequestBindPEM real;
  real.Certificate = "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(real.SanitizeCertificate(), "\nMIIB\nAAAA\n\n");
}

TEST(CertificateModel, LoggedContentHidesPasswordsAndPins) {
  const std::string masked =
      certificate::maskedContent(R"({"token":{"type":"GD","serial":"1","password":"1234"},"pin":"9999"})");
  EXPECT_EQ(masked.find("1234"), std::string::npos);
  EXPECT_EQ(masked.find("9999"), std::string::npos);
  EXPECT_NE(masked.find(R"("serial":"1")"), std::string::npos);
  EXPECT_NE(masked.find(R"({"token":{"type":"GD","serial":"1","password":"***"})"), std::string::npos) << masked;
  EXPECT_EQ(certificate::maskedContent("not json"), "not json");
  EXPECT_EQ(certificate::maskedContent(R"({ "token": {"type":"GD"} })"), R"({ "token": {"type":"GD"} })");
}

}  // namespace

namespace {

// The strict decoder pages' values and the tool's signatures go through.
TEST(CertificateBase64, DecodesStandardPaddedTextAndNamesTheFirstBadByte) {
  struct Case {
    std::string text;
    std::string decoded;  // "" with an error
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"YWJj", "abc", ""},
      {"YWJjZA==", "abcd", ""},
      {"YWJ", "", "illegal base64 data at input byte 0"},
      {"YWJjZ", "", "illegal base64 data at input byte 4"},
      {"Y===", "", "illegal base64 data at input byte 1"},
      {"YW=j", "", "illegal base64 data at input byte 2"},
      {"YQ==YWJj", "", "illegal base64 data at input byte 4"},
      {"YWJ=YWJj", "", "illegal base64 data at input byte 4"},
      {"YW=", "", "illegal base64 data at input byte 3"},
      {"YWJjY=", "", "illegal base64 data at input byte 5"},
      {"YWJjZ!", "", "illegal base64 data at input byte 5"},
      {"YWJj\nYQ==", "", "illegal base64 data at input byte 4"},
      {"YW Jj", "", "illegal base64 data at input byte 2"},
      {"YW-_", "", "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = certificate::base64Decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded) << decoded.error();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), c.decoded);
      EXPECT_EQ(certificate::base64Encode(*decoded), c.text);
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

}  // namespace
