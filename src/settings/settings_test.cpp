#include "settings/settings.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(Settings, ReadsValuesByPointerAndIgnoresOtherTypes) {
  auto s = settings::Settings::fromText(R"({"tls":{"certFile":"/c.pem","port":22501},
      "agent":{"allowedOrigins":["https://*.example",7,"http://localhost:?"]},"flag":true})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->string("/tls/certFile"), "/c.pem");
  EXPECT_EQ(s->integer("/tls/port"), 22501);
  EXPECT_EQ(s->boolean("/flag"), true);
  EXPECT_EQ(s->string("/tls/port"), std::nullopt);
  EXPECT_EQ(s->string("/missing/key"), std::nullopt);
  EXPECT_EQ(s->string("not a pointer"), std::nullopt);
  EXPECT_EQ(s->strings("/agent/allowedOrigins"),
            (std::vector<std::string>{"https://*.example", "http://localhost:?"}));
  EXPECT_TRUE(s->strings("/tls").empty());
}

TEST(Settings, RejectsTextThatIsNotAnObject) {
  EXPECT_FALSE(settings::Settings::fromText("[1,2]"));
  EXPECT_FALSE(settings::Settings::fromText("{\"a\":"));
}

TEST(Settings, MissingFileIsEmptyAndEnvironmentNamesTheFile) {
  auto dir = std::filesystem::temp_directory_path() / ("settings-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "settings.json";
  ::setenv("MIRELOK_CONFIG", file.c_str(), 1);
  EXPECT_EQ(settings::settingsPath(), file);
  auto empty = settings::Settings::load();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->string("/tls/certFile"), std::nullopt);

  std::ofstream(file) << R"({"tls":{"keyFile":"k.pem"}})";
  auto loaded = settings::Settings::load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->string("/tls/keyFile"), "k.pem");

  std::ofstream(file) << "not json";
  auto broken = settings::Settings::load();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find(file.string()), std::string::npos);
  ::unsetenv("MIRELOK_CONFIG");
  std::filesystem::remove_all(dir);
}

}  // namespace
