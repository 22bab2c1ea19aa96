// The service's text conversions and the EnvelopedData of the encrypted capture, checked element by
// element and opened with the recipient's key.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "biometric/convert.h"
#include "biometric/service/enveloped_data.h"
#include "biometric/service/tables.h"
#include "biometric/service/text.h"
#include "recipient.h"

namespace biometric {
namespace {

using test::Der;
using test::Tlv;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ServiceText, UpperCaseIsUnicodeSimpleUpperCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"fut", "FUT"}, {"Fut", "FUT"}, {"sec", "SEC"}, {" FUT", " FUT"}, {"\xC5\xBFup", "SUP"},  // long s
      {"xyz\xC3\xA9", "XYZ\xC3\x89"}, {"", ""}, {"a\xFF" "b", "A\xFF" "B"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(upperCase(in), out) << in;
}

TEST(ServiceText, AcronymsAndFormatNamesAreFoundOnlyAfterUpperCasing) {
  EXPECT_EQ(imageFormatCode(upperCase("jpg")), 2);
  EXPECT_EQ(imageFormatCode(upperCase("tif")), 4);
  EXPECT_EQ(imageFormatCode("JPEG"), std::nullopt);
  EXPECT_EQ(imageFormatCode("jpg"), std::nullopt);
  EXPECT_EQ(imageFormatName(2), "JPG");
  EXPECT_EQ(imageFormatName(6), "JPEG2K");
}

TEST(ServiceText, Base64IsStandardWithPaddingAndSkipsLineBreaks) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;  // nullopt: the error text below
    std::string error;
  };
  const Case cases[] = {
      {"QUJD", "ABC", ""},
      {"QUI=", "AB", ""},
      {"QQ==", "A", ""},
      {"QU\r\nJD\n", "ABC", ""},
      {"", "", ""},
      {"QUJ", std::nullopt, "illegal base64 data at input byte 0"},
      {"QUJDQQ", std::nullopt, "illegal base64 data at input byte 4"},
      {"QU=D", std::nullopt, "illegal base64 data at input byte 2"},
      {"QU=\nD", std::nullopt, "illegal base64 data at input byte 3"},
      {"QU=", std::nullopt, "illegal base64 data at input byte 3"},
      {"QUJDQU=\n", std::nullopt, "illegal base64 data at input byte 8"},
      {"YWJjZA=====", std::nullopt, "illegal base64 data at input byte 8"},
      {"A=\n", std::nullopt, "illegal base64 data at input byte 1"},
      {"QUJ\n", std::nullopt, "illegal base64 data at input byte 1"},
      {"Q===", std::nullopt, "illegal base64 data at input byte 1"},
      {"QU!D", std::nullopt, "illegal base64 data at input byte 2"},
      {"QQ==QQ==", std::nullopt, "illegal base64 data at input byte 4"},
      {"QUJD-_", std::nullopt, "illegal base64 data at input byte 4"},  // the URL alphabet is not this one
  };
  for (const auto& c : cases) {
    auto decoded = base64Decode(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
    } else {
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
  }
}

// Random bytes survive the round trip through our encoder, with line breaks anywhere; random text
// decodes or fails with a position inside it, never past it.
TEST(ServiceText, Base64RoundTripsAndRefusesNoiseSafely) {
  std::mt19937_64 random(12);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(random() % 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    std::string text = base64Encode(data);
    for (int breaks = static_cast<int>(random() % 3); breaks > 0; --breaks)
      text.insert(random() % (text.size() + 1), random() % 2 ? "\r\n" : "\n");
    auto decoded = base64Decode(text);
    ASSERT_TRUE(decoded) << text << ": " << decoded.error();
    ASSERT_EQ(*decoded, data) << text;

    std::string noise(random() % 12, '\0');
    for (auto& c : noise) c = "AB+/=\n!a0"[random() % 10];
    if (auto refused = base64Decode(noise); !refused) {
      const auto at = std::stoul(refused.error().substr(refused.error().rfind(' ') + 1));
      EXPECT_LE(at, noise.size()) << noise;
    }
  }
}

TEST(ServiceText, TheLogNeverHoldsTheTicketOrTheImages) {
  EXPECT_EQ(loggableContent(R"({"acronym":"FUT","cpf":"1","Ticket":"secret-ticket"})"),
            R"({"acronym":"FUT","cpf":"1","Ticket":"<13 characters>"})");
  EXPECT_EQ(loggableContent(R"([{"finger":"x","fingerImage":"QUJD","format":"tif"}])"),
            R"([{"finger":"x","fingerImage":"<4 characters>","format":"tif"}])");
  // Nothing to hide, or not JSON: the text as sent.
  EXPECT_EQ(loggableContent(R"({ "acronym" : "fut" })"), R"({ "acronym" : "fut" })");
  EXPECT_EQ(loggableContent("not json"), "not json");
}

TEST(EnvelopedData, PKCS5PaddingAddsOneToABlockOfItsLength) {
  const std::pair<std::size_t, std::size_t> cases[] = {{32, 16}, {30, 2}, {0, 16}, {15, 1}, {17, 15}};
  for (const auto& [size, added] : cases) {
    const Bytes padded = pkcs7::PKCS5Padding(Bytes(size, 0xAA), 16);
    ASSERT_EQ(padded.size(), size + added) << size;
    for (std::size_t i = size; i < padded.size(); ++i) EXPECT_EQ(padded[i], added) << size;
  }
}

// Walks the envelope: every element of the layout the identification service reads, in order.
TEST(EnvelopedData, LayoutIsVersion0IssuerAndSerialRsaAndAes128CbcAndOpensWithTheKey) {
  const auto recipient = test::makeRecipient();
  const Bytes message = bytesOf(R"({"ticket":"t","minutias":[]})");
  auto envelope = EncryptedMessageAES128CBC(message, recipient.certDer);
  ASSERT_TRUE(envelope) << envelope.error();

  std::span<const std::uint8_t> in(*envelope);
  auto outer = test::readTlv(in);
  ASSERT_TRUE(outer && in.empty());
  auto top = test::children(*outer);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(Der(top[0].whole.begin(), top[0].whole.end()), test::fromHex("06092a864886f70d010703"));
  ASSERT_EQ(top[1].tag, 0xA0);
  auto enveloped = test::children(top[1]);
  ASSERT_EQ(enveloped.size(), 1u);
  auto fields = test::children(enveloped[0]);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(Der(fields[0].whole.begin(), fields[0].whole.end()), test::fromHex("020100"));
  ASSERT_EQ(fields[1].tag, 0x31);
  auto recipients = test::children(fields[1]);
  ASSERT_EQ(recipients.size(), 1u);
  auto info = test::children(recipients[0]);
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(Der(info[0].whole.begin(), info[0].whole.end()), test::fromHex("020100"));
  auto issuerAndSerial = test::children(info[1]);
  ASSERT_EQ(issuerAndSerial.size(), 2u);
  EXPECT_EQ(Der(issuerAndSerial[0].whole.begin(), issuerAndSerial[0].whole.end()), recipient.issuerDer);
  EXPECT_EQ(Der(issuerAndSerial[1].whole.begin(), issuerAndSerial[1].whole.end()), recipient.serialDer);
  EXPECT_EQ(Der(info[2].whole.begin(), info[2].whole.end()), test::fromHex("300d06092a864886f70d0101010500"));
  EXPECT_EQ(info[3].tag, 0x04);
  EXPECT_EQ(info[3].value.size(), 256u);  // the RSA-2048 encrypted key
  auto content = test::children(fields[2]);
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(Der(content[0].whole.begin(), content[0].whole.end()), test::fromHex("06092a864886f70d010701"));
  auto algorithm = test::children(content[1]);
  ASSERT_EQ(algorithm.size(), 2u);
  EXPECT_EQ(Der(algorithm[0].whole.begin(), algorithm[0].whole.end()), test::fromHex("0609608648016503040102"));
  EXPECT_EQ(algorithm[1].tag, 0x04);
  EXPECT_EQ(algorithm[1].value.size(), 16u);
  EXPECT_EQ(content[2].tag, 0x80);  // [0] IMPLICIT, primitive
  const Bytes inner = pkcs7::dataContentInfo(message);
  EXPECT_EQ(content[2].value.size(), pkcs7::PKCS5Padding(inner, 16).size());

  // The recipient's key opens it to the inner ContentInfo: id-data, [0] EXPLICIT OCTET STRING.
  auto opened = test::decryptEnvelope(*envelope, recipient);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, inner);
  std::span<const std::uint8_t> innerIn(*opened);
  auto innerInfo = test::readTlv(innerIn);
  ASSERT_TRUE(innerInfo);
  auto innerFields = test::children(*innerInfo);
  ASSERT_EQ(innerFields.size(), 2u);
  EXPECT_EQ(Der(innerFields[0].whole.begin(), innerFields[0].whole.end()), test::fromHex("06092a864886f70d010701"));
  ASSERT_EQ(innerFields[1].tag, 0xA0);
  auto octets = test::children(innerFields[1]);
  ASSERT_EQ(octets.size(), 1u);
  EXPECT_EQ(octets[0].tag, 0x04);
  EXPECT_EQ(Der(octets[0].value.begin(), octets[0].value.end()), message);
}

TEST(EnvelopedData, EachEnvelopeHasItsOwnKeyAndVector) {
  const auto recipient = test::makeRecipient();
  const Bytes message = bytesOf("the same capture");
  auto first = EncryptedMessageAES128CBC(message, recipient.certDer);
  auto second = EncryptedMessageAES128CBC(message, recipient.certDer);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(test::decryptEnvelope(*first, recipient), test::decryptEnvelope(*second, recipient));
}

TEST(EnvelopedData, RecipientsThatCannotBeUsedAreRefused) {
  const auto ec = test::makeRecipient(test::KeyKind::Ec);
  auto refused = EncryptedMessageAES128CBC(bytesOf("m"), ec.certDer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), pkcs7::kOnlyRsaSupported);

  auto notCertificate = EncryptedMessageAES128CBC(bytesOf("m"), bytesOf("hello"));
  ASSERT_FALSE(notCertificate);
  EXPECT_TRUE(notCertificate.error().starts_with("x509: malformed certificate")) << notCertificate.error();

  auto rsa = test::makeRecipient();
  Der trailing = rsa.certDer;
  trailing.push_back(0);
  auto withTrailing = EncryptedMessageAES128CBC(bytesOf("m"), trailing);
  ASSERT_FALSE(withTrailing);
  EXPECT_EQ(withTrailing.error(), "x509: trailing data after the certificate");
}

}  // namespace
}  // namespace biometric
