// The agent's tray on a real X desktop: Xvfb with an XEmbed tray host from Debian (trayer, or
// stalonetray where it exists). The icon is embedded with the tooltip as its title, a click opens
// its menu, choosing "Fechar" ends the agent with status 0. Without a tray host, or without a
// display, the agent serves all the same and a stop signal ends it in order. Screenshots go to
// build/test-output (tray_icon.png, tray_menu.png).
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "platform/child.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/virtual_display.h"

namespace {

namespace fs = std::filesystem;
using agent::test::AgentProcess;
using agent::test::AgentSetup;
using ::testing::HasSubstr;
using testing_support::VirtualDisplay;

// A tray host and its arguments: a small panel in the top right corner.
std::optional<platform::ProcessSpec> trayHost(const std::string& display) {
  platform::ProcessSpec processSpec;
  if (platform::findProgram("stalonetray", false)) {
    processSpec.program = "stalonetray";
    processSpec.args = {"--geometry", "4x1-0+0", "--icon-size", "32"};
  } else if (platform::findProgram("trayer", false)) {
    processSpec.program = "trayer";
    processSpec.args = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32"};
  } else {
    return std::nullopt;
  }
  processSpec.extraEnv = {{"DISPLAY", display}};
  return processSpec;
}

// The agent with its tray on the given display. No session bus: the indicator falls back to the
// XEmbed tray icon at once instead of looking for a desktop's notifier.
AgentSetup traySetup(const std::string& display) {
  AgentSetup setup;
  setup.env = {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}, {"WAYLAND_DISPLAY", ""}};
  return setup;
}

void enableTray(AgentProcess& agent) {
  std::string settings = agent.defaultSettings();
  const std::string off = "\"tray\":false";
  settings.replace(settings.find(off), off.size(), "\"tray\":true");
  agent::test::writeText(agent.root / "settings.json", settings);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Geometry> geometryOf(const VirtualDisplay& display, const std::string& window) {
  std::istringstream lines(display.xdotool({"getwindowgeometry", "--shell", window}));
  std::map<std::string, int> values;
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  if (!values.contains("WIDTH")) return std::nullopt;
  return Geometry{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// The visible window with this exact name that lies on the screen and is larger than a helper
// window, waited for up to 10 s.
std::optional<std::pair<std::string, Geometry>> findShown(const VirtualDisplay& display, const std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::istringstream ids(display.xdotool({"search", "--onlyvisible", "--name", "^" + name + "$"}));
    for (std::string id; std::getline(ids, id);) {
      auto g = geometryOf(display, id);
      if (g && g->x >= 0 && g->y >= 0 && g->width >= 16 && g->height >= 16) return std::pair{id, *g};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

void clickCentre(const VirtualDisplay& display, const Geometry& g) {
  display.xdotool({"mousemove", "--sync", std::to_string(g.x + g.width / 2), std::to_string(g.y + g.height / 2)});
  display.xdotool({"click", "1"});
}

void screenshot(const VirtualDisplay& display, const std::string& name) {
  if (!platform::findProgram("import", false)) return;
  fs::create_directories(MIRELOK_TEST_OUTPUT_DIR);
  platform::ProcessSpec processSpec;
  processSpec.program = "import";
  processSpec.args = {"-window", "root", (fs::path(MIRELOK_TEST_OUTPUT_DIR) / name).string()};
  processSpec.extraEnv = {{"DISPLAY", display.name()}};
  (void)platform::runProcess(processSpec);
}

bool anyLineHas(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(TrayTest, TheIconShowsInATrayHostAndFecharEndsTheAgentWithStatusZero) {
  auto display = VirtualDisplay::start();
  if (!display) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  auto hostSpec = trayHost(display->name());
  if (!hostSpec) GTEST_SKIP() << "no XEmbed tray host (trayer or stalonetray) is installed";
  auto host = platform::Child::start(*hostSpec, "/dev/null", "/dev/null");
  ASSERT_TRUE(host) << host.error();

  AgentProcess agent(traySetup(display->name()));
  enableTray(agent);
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(agent.waitReady()) << agent.stderrText();

  // The icon, embedded in the host, carries the tooltip "Mirelok - <ProductVersion>".
  auto icon = findShown(*display, "Mirelok - 2\\.0\\.0");
  ASSERT_TRUE(icon) << "no tray icon; agent: " << agent.stderrText();
  EXPECT_LE(icon->second.width, 64);
  screenshot(*display, "tray_icon.png");

  // A click opens the menu with its one item; clicking the item ends the agent.
  clickCentre(*display, icon->second);
  auto menu = findShown(*display, "mirelok");
  ASSERT_TRUE(menu) << "the tray menu did not open";
  screenshot(*display, "tray_menu.png");
  clickCentre(*display, menu->second);

  EXPECT_EQ(agent.waitExit(std::chrono::seconds(15)), 0);
  auto lines = agent.logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"Exit program\""));
  EXPECT_FALSE(anyLineHas(lines, "websocket-mirelok closed"));
}

TEST(TrayTest, WithoutATrayHostOrADisplayTheAgentServesAndAStopSignalEndsItInOrder) {
  auto display = VirtualDisplay::start();
  if (!display) GTEST_SKIP() << "Xvfb or xdotool is not installed";
  struct Case {
    std::string name;
    std::string display;
    std::string lastMessage;  // the tray loop ends with the signal; headless, the server shuts down
  } cases[] = {
      {"display without a tray host", display->name(), "msg=\"Exit program\""},
      {"no display", "", "msg=\"websocket-mirelok closed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(traySetup(c.display));
    enableTray(agent);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.waitReady()) << agent.stderrText();
    // The tray's window exists (unseen) once its loop is about to run.
    if (!c.display.empty()) {
      EXPECT_NE(display->xdotool({"search", "--sync", "--name", "^Mirelok - 2\\.0\\.0$"}), "");
    }
    EXPECT_EQ(agent.terminate(), 0);
    auto lines = agent.logLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(c.lastMessage));
  }
}

}  // namespace
