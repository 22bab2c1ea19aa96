// Key containers as byte strings, key generations that are interrupted or asked for sizes the
// provider cannot make, and removing a container with mirelok-certstore: the real programs against
// a store in a temporary folder, checked with the openssl program.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dravik/conversions.h"
#include "dravik/tests/tool_runner.h"
#include "platform/child.h"

namespace dravik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";

std::vector<std::string> createKeyPairWords(const std::string& container, const std::string& bits,
                                            const std::string& cn = "", const std::string& makeRequest = "false") {
  return {"capi", "repo", "createKeyPair", kAes, "24", container, "false", "true", bits, "unused", cn, makeRequest};
}

std::string successText(const nlohmann::json& out) {
  EXPECT_TRUE(out.contains("success")) << out.dump();
  return out.value("success", "");
}

std::string errorText(const nlohmann::json& out) {
  EXPECT_TRUE(out.contains("error")) << out.dump();
  return out.value("error", "<not a text>");
}

std::string containers(const ToolWorld& world) {
  const auto out = world.runJson({"capi", "list", "listContainer", kAes, "24"});
  return out.value("success", "(error) " + out.dump());
}

std::filesystem::path certstorePath() { return toolPath().parent_path() / "mirelok-certstore"; }

// A certificate for the request's key, issued by a throwaway authority: base64 DER.
std::string issue(const std::string& requestBase64) {
  TempDir dir;
  const Identity ca = makeIdentity(dir.path(), "Test Authority");
  writeBytes(dir / "req.der", base64Decode(requestBase64).str());
  const auto r = runProgram("openssl", {"x509", "-req", "-inform", "DER", "-in", (dir / "req.der").string(), "-CA",
                                        ca.certificate.string(), "-CAkey", ca.key.string(), "-set_serial", "7",
                                        "-days", "2", "-outform", "DER", "-out", (dir / "cert.der").string()});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return base64Encode(readBytes(dir / "cert.der"));
}

std::string thumbprintOf(const std::string& derBase64) {
  TempDir dir;
  writeBytes(dir / "cert.der", base64Decode(derBase64).str());
  const auto r = runProgram("openssl", {"x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout",
                                        "-fingerprint", "-sha1"});
  std::string hex;
  for (char c : r.out.substr(r.out.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

TEST(CapiContainers, NamesAreByteStringsKeptExactlyAndShownWithReplacementCharacters) {
  ToolWorld world;
  const std::string latin1 = "caf\xe9";        // what an ANSI program passes for "café"
  const std::string utf8 = "caf\xc3\xa9";      // the same word in UTF-8: another container
  const std::string request = successText(world.runJson(createKeyPairWords(latin1, "1024", "Maria", "true")));
  ASSERT_TRUE(world.runJson(createKeyPairWords(utf8, "1024")).contains("success"));
  // In the store's (byte) order; the bad byte shown as U+FFFD.
  EXPECT_EQ(containers(world), "[{\"name\":\"caf\xc3\xa9\"},{\"name\":\"caf\xef\xbf\xbd\"}]");

  // The certificate for its key goes into MY under the exact bytes, and signing finds the key.
  const std::string cert = issue(request);
  EXPECT_EQ(world.runJson({"capi", "repo", "importCertificate", kAes, "24", latin1, cert}),
            nlohmann::json({{"success", R"({"result":"ok"})"}}));
  const std::string thumbprint = thumbprintOf(cert);
  const std::string signature =
      successText(world.runJson({"capi", "crypt", "sign", thumbprint, "sha256", base64Encode("documento"), "false"}));
  TempDir dir;
  writeBytes(dir / "cert.der", base64Decode(cert).str());
  writeBytes(dir / "sig", base64Decode(signature).str());
  writeBytes(dir / "data", "documento");
  auto pub = runProgram("openssl", {"x509", "-inform", "DER", "-in", (dir / "cert.der").string(), "-noout", "-pubkey"});
  writeBytes(dir / "pub.pem", pub.out);
  const auto verified = runProgram("openssl", {"dgst", "-sha256", "-verify", (dir / "pub.pem").string(), "-signature",
                                               (dir / "sig").string(), (dir / "data").string()});
  EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;

  // Re-used as an existing key, and refused as a new one, under the same bytes.
  EXPECT_TRUE(world.runJson({"capi", "repo", "createKeyPair", kAes, "24", latin1, "true", "true", "1024", "-", "", "false"})
                  .contains("success"));
  EXPECT_EQ(errorText(world.runJson(createKeyPairWords(latin1, "1024"))), "createKeyPair - CryptAcquireContext");
  const auto listed = runProgram(certstorePath().string(), {"list"}, "", world.settingsFile());
  EXPECT_NE(listed.out.find("container=" + latin1 + "\t"), std::string::npos) << listed.out;
}

TEST(CapiContainers, AKilledGenerationLeavesTheNameFree) {
  ToolWorld world;
  platform::ProcessSpec processSpec;
  processSpec.program = toolPath().string();
  // Minutes of work: the run is killed long before the key exists.
  const auto words = createKeyPairWords("slow", "16384");
  processSpec.args.assign(words.begin(), words.end());
  processSpec.extraEnv = {{"MIRELOK_CONFIG", world.settingsFile().string()}};
  auto child = platform::Child::start(processSpec, world.dir() / "out.txt", world.dir() / "err.txt");
  ASSERT_TRUE(child) << child.error();
  std::this_thread::sleep_for(500ms);
  ASSERT_FALSE(child->poll().has_value()) << "the generation ended early";
  child->kill();

  EXPECT_EQ(containers(world), "null");  // no container at all
  const auto made = world.runJson(createKeyPairWords("slow", "1024"));
  EXPECT_TRUE(made.contains("success")) << made.dump();
  EXPECT_EQ(containers(world), R"([{"name":"slow"}])");
}

TEST(CapiContainers, SizesTheProviderCannotMakeAreRefusedAndLeaveNothing) {
  ToolWorld world;
  // 65536 and above do not fit CryptGenKey's 16-bit length field: they must not wrap to a default key.
  for (const char* bits : {"17408", "64512", "65536", "131072", "2147483647"}) {
    EXPECT_EQ(world.runJson(createKeyPairWords(std::string("k") + bits, bits)),
              nlohmann::json({{"error", "createKeyPair - CryptGenKey"}}))
        << bits;
  }
  EXPECT_EQ(containers(world), "null");  // no container at all
}

TEST(CapiContainers, CertstoreRemovesAContainer) {
  ToolWorld world;
  ASSERT_TRUE(world.runJson(createKeyPairWords("left", "1024")).contains("success"));
  ASSERT_TRUE(world.runJson(createKeyPairWords("kept", "1024")).contains("success"));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
    const char* after;
  };
  const std::vector<Case> cases = {
      {{"remove-container", "left"}, 0, "", R"([{"name":"kept"}])"},
      {{"remove-container", "left"}, 1, "mirelok-certstore: no container left\n", R"([{"name":"kept"}])"},
      {{"remove-container", "kept", "--provider", "No Such Provider"}, 1, "mirelok-certstore: no provider No Such Provider\n",
       R"([{"name":"kept"}])"},
      {{"remove-container"}, 2, nullptr, R"([{"name":"kept"}])"},
      {{"remove-container", "kept", "--provider", "Microsoft Strong Cryptographic Provider"}, 0, "", "null"},
  };
  for (const auto& c : cases) {
    const auto r = runProgram(certstorePath().string(), c.args, "", world.settingsFile());
    EXPECT_EQ(r.exitStatus, c.status) << c.args[0] << ' ' << c.args.size();
    if (c.err != nullptr) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(containers(world), c.after);
  }
  // The name is free again.
  EXPECT_TRUE(world.runJson(createKeyPairWords("left", "1024")).contains("success"));
}

}  // namespace
}  // namespace dravik::testing
