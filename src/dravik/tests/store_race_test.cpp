// Several token tool processes writing the store at once: nothing lost, nothing torn, and a
// container name is taken by exactly one of them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dravik/conversions.h"
#include "dravik/tests/tool_runner.h"

namespace dravik::testing {
namespace {

constexpr const char* kAes = "Microsoft Enhanced RSA and AES Cryptographic Provider";

std::vector<std::string> newKeyWords(const std::string& container) {
  return {"capi", "repo", "createKeyPair", kAes, "24", container, "false", "false", "1024", "", "", "false"};
}

// Runs every job on a thread of its own, all released at once.
std::vector<ToolRun> runTogether(const ToolWorld& world, const std::vector<std::vector<std::string>>& jobs) {
  std::vector<ToolRun> results(jobs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = world.run(jobs[i]); });
  }
  for (auto& t : threads) {
    t.join();
  }
  return results;
}

TEST(StoreRace, OneContainerNameHasOneCreator) {
  ToolWorld world;
  const auto results = runTogether(world, std::vector<std::vector<std::string>>(6, newKeyWords("same")));
  int created = 0;
  for (const ToolRun& r : results) {
    const auto out = nlohmann::json::parse(r.out);
    if (out.contains("success")) {
      ++created;
    } else {
      EXPECT_EQ(out["error"], "createKeyPair - CryptAcquireContext");
    }
  }
  EXPECT_EQ(created, 1);
}

TEST(StoreRace, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
  ToolWorld world;
  TempDir keys;
  std::vector<Identity> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(makeIdentity(keys.path(), "Racer " + std::to_string(i), 1024));
  }
  std::vector<std::vector<std::string>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(newKeyWords("c" + std::to_string(i)));
    jobs.push_back({"capi", "list", "listContainer", kAes, "24"});
  }
  for (int i = 0; i < 3; ++i) {
    jobs.push_back({"capi", "repo", "importCertificate", kAes, "24", "c" + std::to_string(i), ids[i].derBase64});
  }
  for (const ToolRun& r : runTogether(world, jobs)) {
    const auto out = nlohmann::json::parse(r.out);
    EXPECT_TRUE(out.contains("success")) << r.out;
  }
  const auto listed = nlohmann::json::parse(
      world.runJson({"capi", "list", "listContainer", kAes, "24"})["success"].get<std::string>());
  std::set<std::string> names;
  for (const auto& entry : listed) {
    names.insert(entry["name"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"c0", "c1", "c2", "c3", "c4", "c5"}));
  // Every certificate is in "MY" and signs with its container's key.
  const auto list = runProgram((std::filesystem::path(MIRELOK_BIN_DIR) / "mirelok-certstore").string(), {"list"}, "",
                               world.settingsFile());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(list.out.find("CN=Racer " + std::to_string(i) + "\tcontainer=c" + std::to_string(i)),
              std::string::npos)
        << list.out;
  }
}

}  // namespace
}  // namespace dravik::testing
