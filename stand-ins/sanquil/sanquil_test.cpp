// The stand-in Sanquil program, run as the plugin program runs it: one command per run.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>

#include "testing/temp_folder.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Outcome {
  int status;
  std::string out;
};

Outcome sanquil(const testing_support::TempFolder& folder, std::vector<std::string> args) {
  platform::ProcessSpec processSpec;
  processSpec.program = (fs::path(MIRELOK_BIN_DIR) / "Sanquil").string();
  processSpec.args = std::move(args);
  processSpec.workingDir = folder.path();
  processSpec.extraEnv = {{"MIRELOK_CONFIG", (folder / "settings.json").string()}};
  auto run = platform::runProcess(processSpec);
  return run ? Outcome{run->exitStatus, run->stdoutText} : Outcome{-1, run.error()};
}

TEST(StandInSanquilProgram, AnswersEveryCommandWithOneObject) {
  testing_support::TempFolder folder("sanquil-standin");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"version"}, "{\"success\":\"1.0.0\"}\n"},
      {{}, "{\"error\":\"usage: Sanquil version | UpdateBlackList <base64> | VerifyMachine\"}\n"},
      {{"Nope"}, "{\"error\":\"unknown command: Nope\"}\n"},
      {{"UpdateBlackList"}, "{\"error\":\"UpdateBlackList: missing the block list argument\"}\n"},
      {{"UpdateBlackList", "!!!!"}, "{\"error\":\"UpdateBlackList: the argument is not base64\"}\n"},
      {{"UpdateBlackList", base64("[1]")}, "{\"error\":\"UpdateBlackList: the block list is not JSON\"}\n"},
      {{"UpdateBlackList", base64(R"({"content":{"a":1}})")}, "{\"error\":\"UpdateBlackList: content is not a list\"}\n"},
      {{"UpdateBlackList", base64(R"({"content":[{"name":1}]})")}, "{\"error\":\"UpdateBlackList: name is not a text\"}\n"},
      // Nothing stored yet: nothing matches.
      {{"VerifyMachine"}, "{\"success\":{\"error\":{},\"softwares\":[]}}\n"},
      // A version that is not the installed one does not match; a product code names a package too.
      {{"UpdateBlackList", base64(R"({"content":[{"name":"dpkg","productcode":"","version":"0.0-not-this"},{"name":"x","productcode":"DPKG","version":""}]})")},
       "{\"success\":{\"error\":{}}}\n"},
  };
  for (const auto& c : cases) {
    Outcome run = sanquil(folder, c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out) << (c.args.empty() ? "(none)" : c.args[0]);
  }
  Outcome verified = sanquil(folder, {"VerifyMachine"});
  EXPECT_NE(verified.out.find(R"("name":"dpkg")"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find(R"("uuid":"DPKG")"), std::string::npos) << verified.out;
  EXPECT_EQ(verified.out.find("0.0-not-this"), std::string::npos) << verified.out;
}

TEST(StandInSanquilProgram, KeepsTheBlockListWhereTheSettingsSay) {
  testing_support::TempFolder folder("sanquil-standin");
  const fs::path list = folder / "lists/blocked.json";
  fs::create_directories(list.parent_path());
  folder.write("settings.json", R"({"sanquil":{"standIn":{"blackListFile":")" + list.string() + "\"}}}");
  Outcome run = sanquil(folder, {"UpdateBlackList", base64(R"({"content":[{"name":"a","productcode":"b","version":"c"}]})")});
  EXPECT_EQ(run.out, "{\"success\":{\"error\":{}}}\n");
  EXPECT_TRUE(fs::exists(list));
  EXPECT_FALSE(fs::exists(folder / "sanquil-blacklist.json"));
  EXPECT_EQ(fs::status(list).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A damaged list is reported, not taken for an empty one.
  folder.write("lists/blocked.json", "[{\"name\":");
  EXPECT_EQ(sanquil(folder, {"VerifyMachine"}).out, "{\"error\":\"VerifyMachine: the stored block list is damaged\"}\n");
}

}  // namespace
