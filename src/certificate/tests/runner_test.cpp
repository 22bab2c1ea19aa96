// The token tool runner against a scripted stand-in program: one row per way a run can end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "certificate/dravik_runner.h"
#include "certificate/model.h"
#include "testing/temp_folder.h"

namespace {

using certificate::ToolArg;

// A folder holding a program named "dravik" made of `script` (sh), and PATH_DRAVIKEXE naming it.
class FakeTool {
 public:
  explicit FakeTool(const std::string& script) {
    folder_.write("dravik", "#!/bin/sh\n" + script + "\n", true);
    setenv("PATH_DRAVIKEXE", (folder_.path().string() + "/").c_str(), 1);
  }
  ~FakeTool() { unsetenv("PATH_DRAVIKEXE"); }
  const testing_support::TempFolder& folder() const { return folder_; }

 private:
  testing_support::TempFolder folder_{"certificate-fake-dravik"};
};

// The text of a run into a text destination, or "error: " and the runner's error.
std::string runText(const std::vector<ToolArg>& args) {
  auto success = certificate::runDravik(args);
  if (!success) return "error: " + success.error();
  std::string text;
  if (auto stored = certificate::storeDravikValue(*success, &text); !stored) return "error: " + stored.error();
  return text;
}

std::string printing(const std::string& output) {
  std::string quoted;
  for (char c : output) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s' '" + quoted + "'";
}

TEST(DravikRunner, EachWayARunEnds) {
  struct Row {
    std::string name;
    std::string script;
    std::string expected;
  };
  const Row rows[] = {
      {"text success", printing(R"({"success":"1.2.8"})"), "1.2.8"},
      {"indented answer", printing("{\n    \"success\": \"2\"\n}"), "2"},
      {"non-zero status", "exit 3", "error: exit status 3"},
      {"crash", "kill -SEGV $$", "error: exit status 139"},
      {"error text", printing(R"({"error":"Comando nao encontrado"})"), "error: Comando nao encontrado"},
      {"error wins over success", printing(R"({"success":"x","error":"falhou"})"), "error: falhou"},
      {"error without text", printing(R"({"error":null})"), "error: dravik reported a failure without a message"},
      {"error not a string", printing(R"({"error":17})"), "error: dravik reported a failure without a message"},
      {"neither member", printing("{}"), "error: resposta do dravik sem dados"},
      {"only other members", printing(R"({"result":"x"})"), "error: resposta do dravik sem dados"},
      {"empty output", "true", "error: unexpected end of JSON input"},
      {"garbage", printing("garbage"), "error: invalid character 'g' looking for beginning of value"},
      {"log line then answer", printing("loading module\n{\"success\":\"2\"}"), "2"},
      {"log line then nested object", printing("log\n{\"success\":\"{\\\"a\\\":1}\"}"),
       "error: invalid character '\\\\' looking for beginning of object key string"},
      {"non-string success into text", printing(R"({"success":[1]})"),
       "error: json: cannot unmarshal array into value of type string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTool tool(row.script);
    EXPECT_EQ(runText({"system", "info", "version"}), row.expected);
  }
}

TEST(DravikRunner, SuccessValuesFillListDestinations) {
  struct Row {
    std::string name;
    std::string output;
    std::optional<std::size_t> count;  // nullopt: no list
    std::string error;
  };
  const Row rows[] = {
      {"list as JSON text", R"({"success":"[{\"cspname\":\"A\",\"csptype\":24}]"})", 1, ""},
      {"list as an array", R"({"success":[{"cspname":"A","csptype":1},{"cspname":"B","csptype":24}]})", 2, ""},
      {"null text", R"({"success":"null"})", std::nullopt, ""},
      {"null value", R"({"success":null})", std::nullopt, ""},
      {"type out of range", R"({"success":"[{\"cspname\":\"A\",\"csptype\":256}]"})", std::nullopt,
       "json: cannot unmarshal number 256 into Go struct field CSP.cspname of type uint8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTool tool(printing(row.output));
    std::optional<std::vector<certificate::model::CSP>> csps;
    auto run = certificate::ExecuteDravikApp(&csps, {"capi", "list", "csp"});
    if (!row.error.empty()) {
      ASSERT_FALSE(run);
      EXPECT_NE(run.error().find("256"), std::string::npos) << run.error();
      continue;
    }
    ASSERT_TRUE(run) << run.error();
    ASSERT_EQ(csps.has_value(), row.count.has_value());
    if (row.count) {
      EXPECT_EQ(csps->size(), *row.count);
    }
  }
}

TEST(DravikRunner, FindingTheProgram) {
  // A folder path without its trailing separator runs into the file name: not found.
  testing_support::TempFolder folder;
  folder.write("dravik", "#!/bin/sh\nprintf '{\"success\":\"here\"}'\n", true);
  setenv("PATH_DRAVIKEXE", folder.path().c_str(), 1);
  EXPECT_EQ(runText({"system", "info", "version"}), "error: executable file not found: " + folder.path().string() + "dravik");
  setenv("PATH_DRAVIKEXE", (folder.path().string() + "/").c_str(), 1);
  EXPECT_EQ(runText({"system", "info", "version"}), "here");
  unsetenv("PATH_DRAVIKEXE");
  EXPECT_EQ(certificate::getPathExe(), "dravik");
}

// Words arrive one each, spaces and empty words included; standard input is empty.
TEST(DravikRunner, WordsArriveAsSeparateArgumentsWithNothingOnStandardInput) {
  FakeTool tool(R"(input=$(cat); printf '{"success":"%s|%s|%s|%s|%s"}' "$#" "$1" "$2" "$3" "${#input}")");
  EXPECT_EQ(runText({"a b", "", "c;d"}), "3|a b||c;d|0");
}

TEST(DravikRunner, APinTravelsInTheEnvironmentAndNDStaysAWord) {
  FakeTool tool(R"(printf '{"success":"%s %s %s"}' "$1" "$2" "${DRAVIK_PIN-unset}")");
  EXPECT_EQ(runText({"pin", ToolArg(platform::Secret("4321"))}), "pin - 4321");
  EXPECT_EQ(runText({"pin", ToolArg(platform::Secret("ND"))}), "pin ND unset");
  // Two secrets in one run cannot both be the environment's DRAVIK_PIN.
  EXPECT_EQ(runText({ToolArg(platform::Secret("1")), ToolArg(platform::Secret("2"))}),
            "error: one PIN per token tool run");
}

TEST(DravikRunner, ALargeListGoesOnStandardInput) {
  FakeTool tool(R"(input=$(cat); printf '{"success":"%s %s %s"}' "$1" "${#2}" "${#input}")");
  const std::string small(1000, 'A');
  const std::string large(certificate::kStdinThreshold + 1, 'B');
  EXPECT_EQ(runText({"x", ToolArg::list(small)}), "x 1000 0");
  EXPECT_EQ(runText({"x", ToolArg::list(large)}), "x 1 " + std::to_string(large.size()));
}

}  // namespace
