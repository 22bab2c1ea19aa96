// The Debian packages made by cpack from this build tree, checked with Debian's own tools and
// unpacked into a temporary root (dpkg-deb -x), where the installed agent is run with a fresh
// home: it provisions its identity at the first start, the browsers' database trusts it, pages get
// answers through the installed token tool and stand-in library, a second start reuses the
// identity and an expiring one is renewed.
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "expiring_certificate.h"
#include "platform/child.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "provision/provision.h"
#include "testing/temp_folder.h"
#include "wss_client.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::TempFolder;

platform::ProcessResult run(const std::string& program, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = std::move(args);
  processSpec.extraEnv = std::move(env);
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  if (result) return *result;
  platform::ProcessResult failed;
  failed.exitStatus = -1;
  failed.stderrText = result.error();
  return failed;
}

bool have(const std::string& program) { return platform::findProgram(program, false).has_value(); }

// The two packages, built once per test, and the root they are unpacked into.
class Packages {
 public:
  Packages() {
    auto made = run("cpack", {"-G", "DEB", "--config", std::string(MIRELOK_BUILD_DIR) + "/CPackConfig.cmake", "-B",
                              (folder_ / "out").string()});
    log_ = made.stdoutText + made.stderrText;
    for (const auto& entry : fs::directory_iterator(folder_ / "out")) {
      if (entry.path().extension() != ".deb") continue;
      std::string name = entry.path().filename().string();
      (name.starts_with("mirelok-standins_") ? standins_ : agent_) = entry.path();
    }
    for (const auto& deb : {agent_, standins_})
      if (!deb.empty()) run("dpkg-deb", {"-x", deb.string(), root().string()});
  }

  bool ok() const { return !agent_.empty() && !standins_.empty() && fs::exists(root() / "usr/bin/mirelok"); }
  const std::string& log() const { return log_; }
  const fs::path& agentDeb() const { return agent_; }
  const fs::path& standinsDeb() const { return standins_; }
  fs::path root() const { return folder_ / "root"; }
  fs::path scratch() const { return folder_.path(); }

 private:
  TempFolder folder_{"mirelok-package"};
  fs::path agent_, standins_;
  std::string log_;
};

std::string field(const fs::path& deb, const std::string& name) {
  auto shown = run("dpkg-deb", {"-f", deb.string(), name});
  std::string text = shown.stdoutText;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(PackageTest, TwoPackagesInTheFhsLayoutThatDebiansToolsAccept) {
  Packages packages;
  ASSERT_TRUE(packages.ok()) << packages.log();

  EXPECT_EQ(field(packages.agentDeb(), "Package"), "mirelok");
  EXPECT_EQ(field(packages.agentDeb(), "Section"), "utils");
  // Library dependencies come from dpkg-shlibdeps.
  EXPECT_THAT(field(packages.agentDeb(), "Depends"), HasSubstr("libssl3"));
  EXPECT_EQ(field(packages.standinsDeb(), "Package"), "mirelok-standins");
  EXPECT_THAT(field(packages.standinsDeb(), "Depends"), HasSubstr("mirelok (= "));

  const fs::path root = packages.root();
  for (const char* program : {"mirelok", "dravik", "listener-sanquil", "mirelok-certstore", "mirelok-setup"}) {
    SCOPED_TRACE(program);
    EXPECT_TRUE(fs::is_symlink(root / "usr/bin" / program));
    EXPECT_EQ(fs::read_symlink(root / "usr/bin" / program), fs::path("../lib/mirelok/bin") / program);
    EXPECT_TRUE(fs::exists(root / "usr/lib/mirelok/bin" / program));
  }
  for (const char* file : {"usr/share/mirelok/versioninfo.json", "usr/lib/systemd/user/mirelok.service",
                           "etc/xdg/autostart/mirelok.desktop", "usr/share/icons/hicolor/scalable/apps/mirelok.svg",
                           "usr/share/doc/mirelok/copyright", "usr/share/doc/mirelok/changelog.gz",
                           "usr/share/doc/mirelok/packaging.md", "usr/lib/mirelok/lib/libHalvernMachineDNA_64_V_1_0_1_0.so",
                           "usr/lib/mirelok/lib/libWSQ_library64.so", "usr/lib/mirelok/bin/Sanquil"})
    EXPECT_TRUE(fs::exists(root / file)) << file;
  // The autostart entry is a configuration file the administrator may change.
  auto control = run("dpkg-deb", {"-I", packages.agentDeb().string(), "conffiles"});
  EXPECT_THAT(control.stdoutText, HasSubstr("/etc/xdg/autostart/mirelok.desktop"));

  if (have("lintian")) {
    auto lint = run("lintian", {"--tag-display-limit", "0", packages.agentDeb().string(), packages.standinsDeb().string()});
    std::istringstream lines(lint.stdoutText);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("E: ")) << line;
  } else {
    ADD_FAILURE() << "lintian is not installed (bash scripts/install-deps.sh)";
  }

  if (have("desktop-file-validate")) {
    auto valid = run("desktop-file-validate", {(root / "etc/xdg/autostart/mirelok.desktop").string()});
    EXPECT_EQ(valid.exitStatus, 0) << valid.stdoutText << valid.stderrText;
  } else {
    ADD_FAILURE() << "desktop-file-validate is not installed (bash scripts/install-deps.sh)";
  }

  if (have("systemd-analyze")) {
    // The unit as installed, its programs taken from the unpacked root (verify checks they exist).
    std::string unit = platform::readFile(root / "usr/lib/systemd/user/mirelok.service").value_or("");
    for (std::size_t at = 0; (at = unit.find("/usr/bin/", at)) != std::string::npos; at += root.string().size() + 9)
      unit.replace(at, 9, root.string() + "/usr/bin/");
    const fs::path runtime = packages.scratch() / "runtime";
    ASSERT_TRUE(platform::makeDirs(runtime, 0700));
    ASSERT_TRUE(platform::writeFileAtomic(packages.scratch() / "mirelok.service", unit, 0644));
    auto verified = run("systemd-analyze", {"--user", "verify", (packages.scratch() / "mirelok.service").string()},
                        {{"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(verified.exitStatus, 0) << verified.stdoutText << verified.stderrText;
    EXPECT_EQ(verified.stderrText, "");
  } else {
    ADD_FAILURE() << "systemd-analyze is not installed (bash scripts/install-deps.sh)";
  }
}

// The installed agent, started the way the autostart entry starts it, with a fresh home.
class InstalledAgent {
 public:
  InstalledAgent(const fs::path& root, const fs::path& home) : root_(root), home_(home) {}

  fs::path configDir() const { return home_ / ".config/mirelok"; }
  fs::path workdir() const { return home_ / ".local/share/mirelok/agent"; }
  fs::path nssdb() const { return home_ / ".pki/nssdb"; }

  bool start() {
    port_ = agent::test::freePort();
    platform::ProcessSpec processSpec;
    processSpec.program = (root_ / "usr/bin/mirelok-setup").string();
    processSpec.args = {"--start", std::to_string(port_)};
    // Nothing from the build tree or the caller's desktop: the installed programs find their own.
    processSpec.extraEnv = {{"HOME", home_.string()},
                     {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                     {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                     {"MIRELOK_CONFIG", (configDir() / "settings.json").string()},
                     {"MIRELOK_TLS_DIR", ""},
                     {"MIRELOK_WORKDIR", ""},
                     {"PATH_DRAVIKEXE", ""},
                     {"LD_LIBRARY_PATH", ""},
                     {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"PATH", "/usr/bin:/bin"}};
    auto child = platform::Child::start(processSpec, home_ / "stdout.txt", home_ / "stderr.txt");
    if (!child) return false;
    child_.emplace(std::move(*child));
    return true;
  }

  // Ready once it answers HTTPS with the authority it made.
  bool waitReady() {
    for (int i = 0; i < 1500; ++i) {
      if (child_->poll()) return false;
      std::string ca = authority();
      if (!ca.empty() && agent::test::httpsRequest(port_, ca, "/").status == 404) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string authority() const { return platform::readFile(configDir() / "tls/ca.crt").value_or(""); }

  // One request envelope over WSS, trusting only the provisioned authority; the answer text.
  std::string ask(const std::string& envelope) {
    auto client = agent::test::WssClient::connect(port_, authority());
    if (!client) return "no connection: " + client.error().error;
    if (!(*client)->sendText(envelope)) return "not sent";
    auto answer = (*client)->read(std::chrono::seconds(30));
    (*client)->close(1000);
    return answer.text ? answer.data : "no answer: " + answer.error;
  }

  std::optional<int> stop() {
    platform::sendTerminate(child_->pid());
    for (int i = 0; i < 1500; ++i) {
      if (auto status = child_->poll()) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::string log() const { return platform::readFile(workdir() / "websocket-mirelok.log").value_or(""); }
  std::string stderrText() const { return platform::readFile(home_ / "stderr.txt").value_or(""); }

 private:
  fs::path root_, home_;
  unsigned short port_ = 0;
  std::optional<platform::Child> child_;
};

std::string certutilList(const fs::path& db) { return run("certutil", {"-d", "sql:" + db.string(), "-L"}).stdoutText; }

int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

const std::string kListCsps = R"({"plugin":"listener-crypto","action":"Plugin.ListCSPs","nonce":1,"hash":"","content":""})";
const std::string kRetrieveDna =
    R"({"plugin":"listener-sanquil","action":"Plugin.RetrieveDNA","nonce":2,"hash":"","content":"{\"useProxyWMI\":true}"})";

TEST(PackageTest, TheInstalledAgentProvisionsAtFirstStartReusesItsIdentityAndRenewsAnExpiringOne) {
  if (!have("certutil")) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Packages packages;
  ASSERT_TRUE(packages.ok()) << packages.log();
  const fs::path home = packages.scratch() / "home";
  ASSERT_TRUE(platform::makeDirs(home, 0700));
  InstalledAgent agent(packages.root(), home);

  // First start: working folder, version file, identity, trust, answers.
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText() << agent.log();
  EXPECT_EQ(platform::readFile(agent.workdir() / "versioninfo.json").value_or("x"),
            platform::readFile(packages.root() / "usr/share/mirelok/versioninfo.json").value_or("y"));
  EXPECT_THAT(agent.log(), HasSubstr("new TLS identity in " + (agent.configDir() / "tls").string()));
  EXPECT_THAT(agent.log(), HasSubstr("trusted in " + agent.nssdb().string()));
  EXPECT_THAT(certutilList(agent.nssdb()), HasSubstr("Mirelok local authority ("));
  // The token tool beside the agent and the stand-in library in the programs' ../lib folder.
  EXPECT_THAT(agent.ask(kListCsps), HasSubstr(R"("error":{})"));
  std::string dna = agent.ask(kRetrieveDna);
  EXPECT_THAT(dna, HasSubstr(R"("dna":")"));
  EXPECT_THAT(dna, HasSubstr(R"("error":{})"));
  EXPECT_EQ(agent.stop(), 0);
  const std::string firstAuthority = agent.authority();
  const std::string firstCert = platform::readFile(agent.configDir() / "tls/server.crt").value_or("");
  std::string passphrase = nlohmann::json::parse(platform::readFile(agent.configDir() / "settings.json").value_or("{}"))
                               ["tls"].value("passphrase", "");
  ASSERT_EQ(passphrase.size(), 28u);

  // Second start: the same identity, nothing made.
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  EXPECT_THAT(agent.ask(kListCsps), HasSubstr(R"("error":{})"));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(agent.authority(), firstAuthority);
  EXPECT_EQ(platform::readFile(agent.configDir() / "tls/server.crt").value_or(""), firstCert);
  EXPECT_EQ(occurrences(agent.log(), "new TLS identity"), 1);

  // A certificate that ends within 30 days: a new identity, and the browsers trust the new
  // authority in place of the old one.
  ASSERT_TRUE(provision::test::writeExpiringCertificate(agent.configDir() / "settings.json",
                                                        agent.configDir() / "tls/server.crt", 10));
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
  EXPECT_THAT(agent.log(), HasSubstr("expires within 30 days"));
  EXPECT_NE(agent.authority(), firstAuthority);
  EXPECT_THAT(agent.ask(kListCsps), HasSubstr(R"("error":{})"));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(occurrences(certutilList(agent.nssdb()), "Mirelok local authority ("), 1);
  auto inDb = run("certutil", {"-d", "sql:" + agent.nssdb().string(), "-L", "-a", "-n", provision::authorityName()});
  std::erase(inDb.stdoutText, '\r');
  EXPECT_EQ(inDb.stdoutText, agent.authority());

  // The passphrase never reaches the log.
  EXPECT_THAT(agent.log(), Not(HasSubstr(passphrase)));
}

}  // namespace
