// Stand-in for the outside verification program "Sanquil". One command per run, one JSON object
// on standard output ({"success":...} or {"error":"..."}), exit status 0 whenever it could answer.
//
//   Sanquil version                    {"success":"1.0.0"}
//   Sanquil UpdateBlackList <base64>   stores the block list of {"content":[{"name","productcode",
//                                      "version"},...]}; {"success":{"error":{}}}
//   Sanquil VerifyMachine              the installed packages (Debian's package database) that the
//                                      stored block list names: {"success":{"error":{},"softwares":[
//                                      {"dtInstall","name","path","uuid"},...]}}
//
// A block-list entry matches an installed package when its name or its product code is the
// package's name (letter case ignored) and its version is empty or the installed version. The list
// is kept in "sanquil-blacklist.json" in the working folder, or in the file that the setting
// /sanquil/standIn/blackListFile names.
//
// Test knob: SANQUIL_WAIT=<command>:<file> makes that command wait (up to 30 s) until the file
// exists before it answers.
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace {

using nlohmann::json;

constexpr const char* kVersion = "1.0.0";

int answer(const json& object) {
  std::cout << object.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  return 0;
}

int fail(const std::string& message) { return answer(json{{"error", message}}); }

std::filesystem::path blackListFile() {
  if (auto loaded = settings::Settings::load()) {
    if (auto file = loaded->string("/sanquil/standIn/blackListFile"); file && !file->empty()) return *file;
  }
  return "sanquil-blacklist.json";
}

std::optional<std::string> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --length;  // padding decodes as zeros
  out.resize(length);
  return out;
}

void waitIfAsked(const std::string& command) {
  const char* knob = std::getenv("SANQUIL_WAIT");
  if (knob == nullptr) return;
  std::string value = knob;
  const auto colon = value.find(':');
  if (colon == std::string::npos || value.substr(0, colon) != command) return;
  const std::filesystem::path file = value.substr(colon + 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!std::filesystem::exists(file, ec) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int updateBlackList(int argc, char** argv) {
  if (argc < 3) return fail("UpdateBlackList: missing the block list argument");
  auto decoded = decodeBase64(argv[2]);
  if (!decoded) return fail("UpdateBlackList: the argument is not base64");
  json document = json::parse(*decoded, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return fail("UpdateBlackList: the block list is not JSON");
  json content = document.value("content", json());
  if (content.is_null()) content = json::array();
  if (!content.is_array()) return fail("UpdateBlackList: content is not a list");
  json stored = json::array();
  for (const auto& entry : content) {
    if (!entry.is_object()) return fail("UpdateBlackList: an entry is not an object");
    json item = json::object();
    for (const char* key : {"name", "productcode", "version"}) {
      const json value = entry.value(key, json(""));
      if (!value.is_string()) return fail(std::string("UpdateBlackList: ") + key + " is not a text");
      item[key] = value;
    }
    stored.push_back(item);
  }
  if (auto written = platform::writeFileAtomic(blackListFile(), stored.dump(2) + "\n", 0600); !written) {
    return fail("UpdateBlackList: " + written.error());
  }
  return answer(json{{"success", json{{"error", json::object()}}}});
}

struct Package {
  std::string name, version, installed;
};

std::optional<std::vector<Package>> installedPackages(std::string& why) {
  platform::ProcessSpec processSpec;
  processSpec.program = "dpkg-query";
  processSpec.args = {"-W", "-f", "${db:Status-Abbrev}\t${binary:Package}\t${Version}\t${db-fsys:Last-Modified}\n"};
  processSpec.captureStderr = true;
  auto run = platform::runProcess(processSpec);
  if (!run) {
    why = run.error();
    return std::nullopt;
  }
  if (run->exitStatus != 0) {
    why = "dpkg-query: exit status " + std::to_string(run->exitStatus);
    return std::nullopt;
  }
  std::vector<Package> packages;
  std::istringstream lines(run->stdoutText);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, '\t');) fields.push_back(f);
    if (fields.size() < 3 || !fields[0].starts_with("ii")) continue;
    std::string name = fields[1];
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);  // drop ":amd64"
    packages.push_back({name, fields[2], fields.size() > 3 ? fields[3] : ""});
  }
  return packages;
}

std::string installDate(const std::string& epochSeconds) {
  if (epochSeconds.empty()) return "";
  std::time_t when = static_cast<std::time_t>(std::strtoll(epochSeconds.c_str(), nullptr, 10));
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return "";
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
  return text;
}

// The package's first program under /usr/bin or /bin, else its first file.
std::string packagePath(const std::string& name) {
  platform::ProcessSpec processSpec;
  processSpec.program = "dpkg-query";
  processSpec.args = {"-L", name};
  processSpec.captureStderr = true;
  auto run = platform::runProcess(processSpec);
  if (!run || run->exitStatus != 0) return "";
  std::istringstream lines(run->stdoutText);
  std::string line, first;
  while (std::getline(lines, line)) {
    if (line == "/." || line.empty()) continue;
    if (line.starts_with("/usr/bin/") || line.starts_with("/bin/")) return line;
    std::error_code ec;
    if (first.empty() && std::filesystem::is_regular_file(line, ec)) first = line;
  }
  return first;
}

int verifyMachine() {
  json blackList = json::array();
  if (auto text = platform::readFile(blackListFile())) {
    blackList = json::parse(*text, nullptr, false);
    if (blackList.is_discarded() || !blackList.is_array()) return fail("VerifyMachine: the stored block list is damaged");
  }
  std::string why;
  auto packages = installedPackages(why);
  if (!packages) return fail("VerifyMachine: " + why);
  json softwares = json::array();
  for (const auto& package : *packages) {
    const std::string packageName = lower(package.name);
    for (const auto& entry : blackList) {
      const std::string name = lower(entry.value("name", "")), code = lower(entry.value("productcode", ""));
      const std::string version = entry.value("version", "");
      const bool named = (!name.empty() && name == packageName) || (!code.empty() && code == packageName);
      if (!named || (!version.empty() && version != package.version)) continue;
      json software = json::object();
      if (auto date = installDate(package.installed); !date.empty()) software["dtInstall"] = date;
      software["name"] = package.name;
      if (auto path = packagePath(package.name); !path.empty()) software["path"] = path;
      if (auto uuid = entry.value("productcode", ""); !uuid.empty()) software["uuid"] = uuid;
      softwares.push_back(software);
      break;
    }
  }
  return answer(json{{"success", json{{"error", json::object()}, {"softwares", softwares}}}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: Sanquil version | UpdateBlackList <base64> | VerifyMachine");
  const std::string command = argv[1];
  waitIfAsked(command);
  try {
    if (command == "version") return answer(json{{"success", kVersion}});
    if (command == "UpdateBlackList") return updateBlackList(argc, argv);
    if (command == "VerifyMachine") return verifyMachine();
  } catch (const std::exception& e) {
    return fail(command + ": " + e.what());
  }
  return fail("unknown command: " + command);
}
