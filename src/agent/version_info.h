// "./versioninfo.json": the program's version resource as JSON. The agent uses its
// StringFileInfo.ProductVersion (the tray's tooltip); the rest must still be well formed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/record.h"

namespace agent {

// A 16-bit code written either as a JSON number or as a JSON string of hexadecimal digits
// ("0409" is 0x0409).
struct HexCode16 {
  std::uint16_t value = 0;
};

struct VersionTranslation {
  HexCode16 LangID;
  HexCode16 CharsetID;
  static constexpr auto fields = std::tuple{utils::field("LangID", &VersionTranslation::LangID),
                                            utils::field("CharsetID", &VersionTranslation::CharsetID)};
};

struct VersionVarInfo {
  VersionTranslation Translation;
  static constexpr auto fields = std::tuple{utils::field("Translation", &VersionVarInfo::Translation)};
};

struct VersionStrings {
  std::string Comments, CompanyName, FileDescription, FileVersion, InternalName, LegalCopyright,
      LegalTrademarks, OriginalFilename, PrivateBuild, ProductName, ProductVersion, SpecialBuild;
  static constexpr auto fields = std::tuple{
      utils::field("Comments", &VersionStrings::Comments),
      utils::field("CompanyName", &VersionStrings::CompanyName),
      utils::field("FileDescription", &VersionStrings::FileDescription),
      utils::field("FileVersion", &VersionStrings::FileVersion),
      utils::field("InternalName", &VersionStrings::InternalName),
      utils::field("LegalCopyright", &VersionStrings::LegalCopyright),
      utils::field("LegalTrademarks", &VersionStrings::LegalTrademarks),
      utils::field("OriginalFilename", &VersionStrings::OriginalFilename),
      utils::field("PrivateBuild", &VersionStrings::PrivateBuild),
      utils::field("ProductName", &VersionStrings::ProductName),
      utils::field("ProductVersion", &VersionStrings::ProductVersion),
      utils::field("SpecialBuild", &VersionStrings::SpecialBuild)};
};

struct VersionInfo {
  utils::Any FixedFileInfo;  // numbers and flags of the binary resource; not used by the agent
  VersionStrings StringFileInfo;
  VersionVarInfo VarFileInfo;
  std::string IconPath;
  std::string ManifestPath;
  static constexpr auto fields = std::tuple{utils::field("FixedFileInfo", &VersionInfo::FixedFileInfo),
                                            utils::field("StringFileInfo", &VersionInfo::StringFileInfo),
                                            utils::field("VarFileInfo", &VersionInfo::VarFileInfo),
                                            utils::field("IconPath", &VersionInfo::IconPath),
                                            utils::field("ManifestPath", &VersionInfo::ManifestPath)};
};

inline constexpr const char* kVersionInfoFile = "./versioninfo.json";

// Reads and decodes the file; the error text says what is wrong with it.
std::expected<VersionInfo, std::string> readVersionInfo(const std::filesystem::path& file = kVersionInfoFile);

}  // namespace agent

template <>
struct utils::Codec<agent::HexCode16> {
  static void write(JsonWriter& w, const agent::HexCode16& v) { w.unsignedInteger(v.value); }
  static bool read(JsonReader& r, agent::HexCode16& v);
  static bool empty(const agent::HexCode16& v) { return v.value == 0; }
  static std::string typeName() { return "uint16"; }
};
