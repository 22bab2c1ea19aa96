// The pieces of A1 enrollment on their own: file names, the digest rule, the request, the PFX as
// OpenSSL reads it back, signatures, the folder fallback, and the prompt loops with a scripted box.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certificate/a1_files.h"
#include "certificate/a1_keys.h"
#include "certificate/prompts.h"
#include "platform/prompt.h"
#include "testing/temp_folder.h"
#include "utils/logger.h"

namespace certificate::a1 {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One key for the whole suite: RSA generation is the slow part.
EVP_PKEY* suiteKey() {
  static capi::ossl::Pkey key = *generateKey();
  return key.get();
}

// A self-signed certificate for `key`.
capi::ossl::X509Ptr certificateFor(EVP_PKEY* key, const std::string& commonName) {
  capi::ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.data()),
                             static_cast<int>(commonName.size()), -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key);
  X509_sign(cert.get(), key, EVP_sha256());
  return cert;
}

TEST(A1Names, SpecialCharactersBecomeUnderscores) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Maria da Silva:12345678900", "Maria_da_Silva_12345678900"},
      {R"(a\b/c:d;e*f?g"h<i>j|k l)", "a_b_c_d_e_f_g_h_i_j_k_l"},
      {"José Ñandú", "José_Ñandú"},  // UTF-8 letters stay
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string("cut\0here", 8), "cut_here"},
      {"tab\tand\nline", "tab_and_line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(removeSpecialChars(c.in), c.out) << c.in;
  EXPECT_EQ(pfxFileName("/home/u/Desktop", "Empresa: A/B", 1700000000123456789),
            fs::path("/home/u/Desktop/Empresa__A_B_1700000000123456789.pfx"));
}

TEST(A1Digests, OnlySha1AndSha512AreNamedEverythingElseIsSha256) {
  struct Case {
    const char* name;
    int nid;
  } cases[] = {{"sha1", NID_sha1},     {"SHA1", NID_sha1},     {"Sha512", NID_sha512}, {"SHA512", NID_sha512},
               {"sha256", NID_sha256}, {"Sha256", NID_sha256}, {"", NID_sha256},       {"md5", NID_sha256},
               {"sha-1", NID_sha256},  {"sha384", NID_sha256}};
  for (const auto& c : cases) EXPECT_EQ(EVP_MD_get_type(getCryptoHash(c.name)), c.nid) << c.name;
}

TEST(A1Signing, DigestOfTheRightLengthSignsAndVerifiesOtherLengthsAreRefused) {
  for (const char* alg : {"sha1", "sha256", "sha512"}) {
    const EVP_MD* md = getCryptoHash(alg);
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    EVP_Digest("data", 4, digest.data(), nullptr, md, nullptr);
    auto signature = signDigest(suiteKey(), md, digest);
    ASSERT_TRUE(signature) << alg << ": " << signature.error();
    capi::ossl::PkeyCtx verify(EVP_PKEY_CTX_new(suiteKey(), nullptr));
    EVP_PKEY_verify_init(verify.get());
    EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(verify.get(), md);
    EXPECT_EQ(EVP_PKEY_verify(verify.get(), signature->data(), signature->size(), digest.data(), digest.size()), 1)
        << alg;
  }
  for (std::size_t wrong : {0, 20, 32, 63, 65}) {
    std::vector<std::uint8_t> digest(wrong, 0x5a);
    auto signature = signDigest(suiteKey(), getCryptoHash("SHA512"), digest);
    EXPECT_FALSE(signature) << wrong;
  }
}

TEST(A1Request, SubjectIsTheCommonNameAloneSignedWithSha256) {
  // PrintableString when the name allows it, else UTF8String; no 64-character limit on the name.
  const std::vector<std::pair<std::string, int>> names = {{"Maria da Silva:12345678900", V_ASN1_PRINTABLESTRING},
                                                          {"José", V_ASN1_UTF8STRING},
                                                          {std::string(80, 'N') + ":12345678000199", V_ASN1_PRINTABLESTRING},
                                                          {"Conceição " + std::string(70, 'x'), V_ASN1_UTF8STRING}};
  for (const auto& [name, stringType] : names) {
    SCOPED_TRACE(name);
    auto der = makeRequest(suiteKey(), name);
    ASSERT_TRUE(der) << der.error();
    const unsigned char* at = der->data();
    capi::ossl::X509Req request(d2i_X509_REQ(nullptr, &at, static_cast<long>(der->size())));
    ASSERT_TRUE(request);
    EXPECT_EQ(X509_REQ_get_version(request.get()), 0);
    EXPECT_EQ(X509_REQ_verify(request.get(), suiteKey()), 1);
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(X509_REQ_get_attr_count(request.get()), 0);
    X509_NAME* subject = X509_REQ_get_subject_name(request.get());
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0))), stringType);
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0)));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length)), name);
    OPENSSL_free(utf8);
    EXPECT_EQ(capi::thumbprintOf(*der).size(), 40u);
  }
  auto empty = makeRequest(suiteKey(), "");
  ASSERT_TRUE(empty) << empty.error();
}

// Attribute `nid` of a bag: its one value's bytes, nullopt when absent.
std::optional<std::string> bagAttribute(const PKCS12_SAFEBAG* bag, int nid) {
  const ASN1_TYPE* value = PKCS12_SAFEBAG_get0_attr(bag, nid);
  if (value == nullptr) return std::nullopt;
  const ASN1_STRING* s = value->value.asn1_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// A password-based encryption: the algorithm, an 8-byte salt and 2048 iterations.
void expectPbe(const X509_ALGOR* algorithm, int nid) {
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* params = nullptr;
  X509_ALGOR_get0(&oid, &type, &params, algorithm);
  EXPECT_EQ(OBJ_obj2nid(oid), nid);
  ASSERT_EQ(type, V_ASN1_SEQUENCE);
  auto* pbe = static_cast<PBEPARAM*>(ASN1_item_unpack(static_cast<const ASN1_STRING*>(params), ASN1_ITEM_rptr(PBEPARAM)));
  ASSERT_NE(pbe, nullptr);
  EXPECT_EQ(ASN1_STRING_length(pbe->salt), 8);
  EXPECT_EQ(ASN1_INTEGER_get(pbe->iter), 2048);
  PBEPARAM_free(pbe);
}

TEST(A1Pfx, LayoutAlgorithmsAndAttributesAreTheFixedOnes) {
  auto cert = certificateFor(suiteKey(), "Maria");
  const platform::Secret password("senha-Ç-123");
  auto der = buildPfx(suiteKey(), cert.get(), password);
  ASSERT_TRUE(der) << der.error();

  const unsigned char* at = der->data();
  capi::ossl::Pkcs12 pfx(d2i_PKCS12(nullptr, &at, static_cast<long>(der->size())));
  ASSERT_TRUE(pfx);
  EXPECT_EQ(PKCS12_verify_mac(pfx.get(), "senha-Ç-123", -1), 1);
  EXPECT_EQ(PKCS12_verify_mac(pfx.get(), "senha-C-123", -1), 0);
  const X509_ALGOR* macAlg = nullptr;
  const ASN1_OCTET_STRING* salt = nullptr;
  const ASN1_INTEGER* iterations = nullptr;
  PKCS12_get0_mac(nullptr, &macAlg, &salt, &iterations, pfx.get());
  const ASN1_OBJECT* macOid = nullptr;
  X509_ALGOR_get0(&macOid, nullptr, nullptr, macAlg);
  EXPECT_EQ(OBJ_obj2nid(macOid), NID_sha1);
  EXPECT_EQ(ASN1_STRING_length(salt), 8);
  EXPECT_EQ(iterations == nullptr ? 1 : ASN1_INTEGER_get(iterations), 1);

  // The version INTEGER 3 opens the outer SEQUENCE.
  EXPECT_EQ((*der)[0], 0x30);
  const std::size_t lengthBytes = ((*der)[1] & 0x80) ? ((*der)[1] & 0x7f) + 2u : 2u;
  EXPECT_EQ((*der)[lengthBytes], 0x02);
  EXPECT_EQ((*der)[lengthBytes + 1], 0x01);
  EXPECT_EQ((*der)[lengthBytes + 2], 0x03);

  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(pfx.get());
  ASSERT_NE(safes, nullptr);
  ASSERT_EQ(sk_PKCS7_num(safes), 2);
  PKCS7* certSafe = sk_PKCS7_value(safes, 0);
  PKCS7* keySafe = sk_PKCS7_value(safes, 1);
  ASSERT_EQ(OBJ_obj2nid(certSafe->type), NID_pkcs7_encrypted);
  expectPbe(certSafe->d.encrypted->enc_data->algorithm, NID_pbe_WithSHA1And40BitRC2_CBC);
  ASSERT_EQ(OBJ_obj2nid(keySafe->type), NID_pkcs7_data);

  unsigned char sha1[20];
  X509_digest(cert.get(), EVP_sha1(), sha1, nullptr);
  const std::string certId(reinterpret_cast<char*>(sha1), 20);

  STACK_OF(PKCS12_SAFEBAG)* certBags = PKCS12_unpack_p7encdata(certSafe, "senha-Ç-123", -1);
  ASSERT_NE(certBags, nullptr);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(certBags), 1);
  const PKCS12_SAFEBAG* certBag = sk_PKCS12_SAFEBAG_value(certBags, 0);
  EXPECT_EQ(PKCS12_SAFEBAG_get_nid(certBag), NID_certBag);
  EXPECT_EQ(bagAttribute(certBag, NID_localKeyID), certId);
  EXPECT_EQ(bagAttribute(certBag, NID_friendlyName), std::nullopt);
  EXPECT_EQ(sk_X509_ATTRIBUTE_num(PKCS12_SAFEBAG_get0_attrs(certBag)), 1);

  STACK_OF(PKCS12_SAFEBAG)* keyBags = PKCS12_unpack_p7data(keySafe);
  ASSERT_NE(keyBags, nullptr);
  ASSERT_EQ(sk_PKCS12_SAFEBAG_num(keyBags), 1);
  const PKCS12_SAFEBAG* keyBag = sk_PKCS12_SAFEBAG_value(keyBags, 0);
  EXPECT_EQ(PKCS12_SAFEBAG_get_nid(keyBag), NID_pkcs8ShroudedKeyBag);
  const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(keyBag);
  const X509_ALGOR* keyAlg = nullptr;
  X509_SIG_get0(shrouded, &keyAlg, nullptr);
  expectPbe(keyAlg, NID_pbe_WithSHA1And3_Key_TripleDES_CBC);
  EXPECT_EQ(bagAttribute(keyBag, NID_localKeyID), certId);
  EXPECT_EQ(bagAttribute(keyBag, NID_friendlyName), std::nullopt);

  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS7_pop_free(safes, PKCS7_free);

  // And it opens whole with the password.
  EVP_PKEY* key = nullptr;
  X509* back = nullptr;
  ASSERT_EQ(PKCS12_parse(pfx.get(), "senha-Ç-123", &key, &back, nullptr), 1);
  EXPECT_EQ(EVP_PKEY_eq(key, suiteKey()), 1);
  EXPECT_EQ(X509_cmp(back, cert.get()), 0);
  EVP_PKEY_free(key);
  X509_free(back);
}

TEST(A1Pfx, CertificateOfAnotherKeyIsRefused) {
  auto other = generateKey();
  ASSERT_TRUE(other);
  auto foreign = certificateFor(other->get(), "Someone else");
  auto pfx = buildPfx(suiteKey(), foreign.get(), platform::Secret("abcd"));
  ASSERT_FALSE(pfx);
  EXPECT_THAT(pfx.error(), HasSubstr("public key"));
}

TEST(A1Certificate, ParseRefusesWhatIsNoCertificate) {
  auto cert = certificateFor(suiteKey(), "x");
  auto der = capi::ossl::encode(cert.get(), i2d_X509);
  EXPECT_TRUE(parseCertificate(der));
  EXPECT_EQ(subjectCommonName(parseCertificate(der)->get()), "x");
  std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(parseCertificate(garbage));
  auto longer = der;
  longer.push_back(0);
  EXPECT_FALSE(parseCertificate(longer));
}

// ---- folders ----

std::vector<std::string> logLines(const std::shared_ptr<utils::MemoryLogSink>& sink) { return sink->lines(); }

TEST(A1Folders, FirstWritableFolderTakesTheFileWholeAndPrivate) {
  testing_support::TempFolder home("mirelok-a1");
  fs::create_directories(home / "Documents");
  home.write("NotAFolder", "x");
  auto sink = std::make_shared<utils::MemoryLogSink>();
  utils::Logger logger(sink, "test");
  const std::vector<std::uint8_t> pfx(3000, 0x42);

  auto file = writePfx(logger, {home / "Desktop", home / "NotAFolder", home / "Documents", home.path()}, "A B", pfx);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), home / "Documents");
  EXPECT_THAT(file->filename().string(), ::testing::MatchesRegex("A_B_[0-9]+\\.pfx"));
  struct stat info {};
  ASSERT_EQ(::stat(file->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::file_size(*file), pfx.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "Documents"), fs::directory_iterator()), 1);
  auto lines = logLines(sink);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=error msg=\"Error create file in path: " + (home / "Desktop").string()));
  EXPECT_THAT(lines[1], HasSubstr("Error create file in path: " + (home / "NotAFolder").string()));
  EXPECT_THAT(lines[2], HasSubstr("level=info msg=\"PFX file created in path: " + file->string()));

  EXPECT_FALSE(writePfx(logger, {home / "Desktop", home / "NotAFolder"}, "A", pfx));
}

TEST(A1Folders, FullDiskLeavesNoPartialFile) {
  testing_support::TempFolder home("mirelok-a1");
  fs::create_directories(home / "Desktop");
  if (::mount("tmpfs", (home / "Desktop").c_str(), "tmpfs", 0, "size=8k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home / "Desktop"};
  const std::vector<std::uint8_t> pfx(12000, 0x42);
  utils::Logger logger(std::make_shared<utils::MemoryLogSink>(), "test");
  auto file = writePfx(logger, {home / "Desktop", home.path()}, "A", pfx);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->parent_path(), home.path());
  EXPECT_EQ(fs::file_size(*file), pfx.size());
  EXPECT_TRUE(fs::is_empty(home / "Desktop"));
}

// ---- prompt loops ----

// A box that answers from a list ("<cancel>" cancels) and records what it was asked.
struct ScriptedBox {
  std::deque<std::string> answers;
  std::vector<std::string> asked;
  PasswordPrompt prompt() {
    return [this](std::string_view title, std::string_view text) -> std::expected<platform::Secret, std::string> {
      asked.push_back(std::string(title) + "|" + std::string(text));
      if (answers.empty() || answers.front() == "<cancel>") return std::unexpected(std::string(platform::kPromptCancelled));
      platform::Secret answer(answers.front());
      answers.pop_front();
      return answer;
    };
  }
};

TEST(A1Prompts, PinIsAskedOnlyForPinTokenTypesUntilNotEmpty) {
  for (const char* type : {"ET", "AT", "OB", "", "gd"}) {
    ScriptedBox box;
    auto pin = getPassword(type, box.prompt());
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->view(), "ND") << type;
    EXPECT_TRUE(box.asked.empty()) << type;
  }
  for (const char* type : {"GD", "BR", "EP", "DX"}) {
    ScriptedBox box{{"", "", "1234"}, {}};
    auto pin = getPassword(type, box.prompt());
    ASSERT_TRUE(pin) << type;
    EXPECT_EQ(pin->view(), "1234");
    EXPECT_THAT(box.asked, ElementsAre("PIN necessário|Digite seu PIN", "PIN necessário|Digite seu PIN",
                                       "PIN necessário|Digite seu PIN"));
  }
  ScriptedBox cancelled{{"", "<cancel>"}, {}};
  auto pin = getPassword("GD", cancelled.prompt());
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error(), platform::kPromptCancelled);
}

TEST(A1Prompts, NewPasswordLoopsOnShortAndMismatchedEntries) {
  constexpr auto kNew = "Crie uma senha|Proteja seu certificado";
  constexpr auto kConfirm = "Confirme sua senha|Digite sua senha novamente";
  auto sink = std::make_shared<utils::MemoryLogSink>();
  utils::Logger logger(sink, "test");
  ScriptedBox box{{"abc", "abcd", "abce", "abcd", "abcd"}, {}};
  auto password = askNewPassword(logger, box.prompt());
  ASSERT_TRUE(password);
  EXPECT_EQ(password->view(), "abcd");
  EXPECT_THAT(box.asked, ElementsAre(kNew, kNew, kConfirm, kNew, kConfirm));
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=warning msg=\"password must be greater than 4 characters\""));
  EXPECT_THAT(lines[1], HasSubstr("level=warning msg=\"password confirm is wrong\""));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("abc")));

  for (auto answers : {std::deque<std::string>{"<cancel>"}, std::deque<std::string>{"abcd", "<cancel>"}}) {
    ScriptedBox cancelled{answers, {}};
    auto got = askNewPassword(logger, cancelled.prompt());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), platform::kPromptCancelled);
  }
}

}  // namespace
}  // namespace certificate::a1
