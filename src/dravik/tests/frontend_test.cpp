// The token tool as the agent sees it: a process, its words, its one output object.
#include <gtest/gtest.h>

#include "dravik/tests/tool_runner.h"

namespace dravik::testing {
namespace {

class Frontend : public ::testing::Test {
 protected:
  ToolWorld world;
};

TEST_F(Frontend, FewerThanThreeWordsWriteNothing) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"capi"}, {"capi", "list"}, {"system", "info"}}) {
    const ToolRun r = world.run(words);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(Frontend, OutputIsExactByteForByte) {
  const struct {
    std::vector<std::string> words;
    std::string output;
  } cases[] = {
      {{"system", "info", "version"}, "{\n    \"success\": \"1.2.8\"\n}"},
      {{"system", "info", "version", "extra"}, "{\n    \"success\": \"1.2.8\"\n}"},
      {{"Capi", "list", "csp"}, "{\n    \"error\": \"Tipo de comando nao encontrado\"\n}"},
      {{"system", "inf", "version"}, "{\n    \"error\": \"Tipo de sub-comando nao encontrado\"\n}"},
      {{"system", "info", "Version"}, "{\n    \"error\": \"Comando nao encontrado\"\n}"},
      {{"capi", "lists", "csp"}, "{\n    \"error\": \"Tipo de sub-comando nao encontrado\"\n}"},
      {{"capi", "list", "csps"}, "{\n    \"error\": \"Comando nao encontrado\"\n}"},
      {{"capi", "crypt", "createKeyPair"}, "{\n    \"error\": \"Comando nao encontrado\"\n}"},
      {{"capi", "list", "countContainer"}, "{\n    \"error\": \"Erro desconhecido.\"\n}"},
      // Word 4 is read before the group is looked at.
      {{"pkcs11", "foo", "bar"}, "{\n    \"error\": \"Erro desconhecido.\"\n}"},
      {{"pkcs11", "foo", "bar", "ET"}, "{\n    \"error\": \"Tipo de sub-comando nao encontrado\"\n}"},
      {{"", "", ""}, "{\n    \"error\": \"Tipo de comando nao encontrado\"\n}"},
  };
  for (const auto& c : cases) {
    const ToolRun r = world.run(c.words);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, c.output) << c.words[0] << ' ' << c.words[1] << ' ' << c.words[2];
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace dravik::testing
