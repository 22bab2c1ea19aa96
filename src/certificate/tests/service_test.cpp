// The service object without the agent: the action table, the log frame of a handler, and the
// eToken container listing that A3 key generation relies on (against a scripted tool).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "certificate/service.h"
#include "testing/temp_folder.h"
#include "utils/logger.h"

namespace {

struct ServiceWorld {
  std::shared_ptr<utils::MemoryLogSink> sink = std::make_shared<utils::MemoryLogSink>();
  testing_support::TempFolder tool{"certificate-service-tool"};
  std::unique_ptr<certificate::impl> service;

  explicit ServiceWorld(const std::string& script) {
    tool.write("dravik", "#!/bin/sh\n" + script + "\n", true);
    setenv("PATH_DRAVIKEXE", (tool.path().string() + "/").c_str(), 1);
    capi::Config config;
    config.dataDir = tool.path() / "capi";
    service = std::make_unique<certificate::impl>(utils::Logger(sink, "websocket-mirelok"), config);
  }
  ~ServiceWorld() { unsetenv("PATH_DRAVIKEXE"); }

  std::string log() const {
    std::string all;
    for (const auto& line : sink->lines()) all += line + "\n";
    return all;
  }
};

utils::MessageRequest request(std::string action, std::string content = "") {
  utils::MessageRequest r;
  r.Action = std::move(action);
  r.Content = std::move(content);
  return r;
}

TEST(CertificateService, UnknownActionsAre400WithoutContent) {
  ServiceWorld world("exit 1");
  for (const char* action : {"Plugin.listcsps", "Plugin.ListCSP", "", "Plugin.ListCSPs ", "Plugin.SignPkcs7"}) {
    SCOPED_TRACE(action);
    auto answer = world.service->ProcessMessage({}, request(action));
    EXPECT_EQ(answer.Error.StatusCode, 400);
    EXPECT_EQ(answer.Error.Message, "this action not exists.");
    EXPECT_TRUE(answer.Content.empty());
  }
  EXPECT_EQ(world.log(), "");  // no handler ran
}

TEST(CertificateService, AHandlerLogsInitItsErrorAndFinishedInThatOrder) {
  ServiceWorld world(R"(printf '{"error":"Comando nao encontrado"}')");
  auto answer = world.service->ProcessMessage({}, request("Plugin.ListCSPs"));
  EXPECT_EQ(answer.Error.StatusCode, 500);
  EXPECT_EQ(answer.Error.Message, "Error execute dravik.exe: Comando nao encontrado");
  const auto lines = world.sink->lines();
  ASSERT_EQ(lines.size(), 3u) << world.log();
  EXPECT_NE(lines[0].find("level=info msg=\"init getCSPs\""), std::string::npos);
  EXPECT_NE(lines[1].find("level=error msg=\"Error execute dravik.exe: Comando nao encontrado\""), std::string::npos);
  EXPECT_NE(lines[2].find("level=info msg=\"finished getCSPs\""), std::string::npos);
}

TEST(CertificateService, ETokenContainersComeFromTheETokenProvider) {
  ServiceWorld world(
      R"(printf '{"success":"[{\\"name\\":\\"%s|%s\\"},{\\"name\\":\\"second\\"}]"}' "$4" "$5")");
  auto containers = world.service->getContainersEToken({});
  ASSERT_TRUE(containers) << containers.error();
  ASSERT_EQ(containers->size(), 2u);
  EXPECT_EQ((*containers)[0].Name, "eToken Base Cryptographic Provider|1");
  EXPECT_EQ((*containers)[1].Name, "second");
  EXPECT_NE(world.log().find(
                R"(init getContainers, content: {\"provider\":{\"name\":\"eToken Base Cryptographic Provider\",\"type\":\"1\",\"container\":\"\"}})"),
            std::string::npos)
      << world.log();
}

TEST(CertificateService, ETokenListingFailuresCarryTheActionsMessage) {
  ServiceWorld world(R"(printf '{"error":"Err CryptAcquireContext"}')");
  auto containers = world.service->getContainersEToken({});
  ASSERT_FALSE(containers);
  EXPECT_EQ(containers.error(), "Error execute dravik.exe: Err CryptAcquireContext");
  ServiceWorld none(R"(printf '{"success":"null"}')");
  auto empty = none.service->getContainersEToken({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
