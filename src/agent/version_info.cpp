#include "agent/version_info.h"

#include <algorithm>

#include "platform/files.h"
#include "utils/json.h"

bool utils::Codec<agent::HexCode16>::read(JsonReader& r, agent::HexCode16& v) {
  if (r.peek() != JsonType::String) {
    std::uint64_t n = v.value;
    if (!r.decodeUnsigned(n, 0xffff, typeName())) return false;
    v.value = static_cast<std::uint16_t>(n);
    return true;
  }
  std::string text;
  if (!r.decodeString(text)) return false;
  // Leading zeros do not count against the 16 bits: "00409" is 0x0409.
  const std::size_t significant = std::min(text.find_first_not_of('0'), text.size());
  if (text.empty() || text.size() - significant > 4 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    r.typeError("string \"" + text + "\"", typeName());
    return false;
  }
  v.value = significant == text.size() ? 0 : static_cast<std::uint16_t>(std::stoul(text.substr(significant), nullptr, 16));
  return true;
}

namespace agent {

std::expected<VersionInfo, std::string> readVersionInfo(const std::filesystem::path& file) {
  auto text = platform::readFile(file);
  if (!text) return std::unexpected(text.error());
  VersionInfo info;
  if (auto decoded = utils::FromJSON(*text, &info); !decoded) return std::unexpected(decoded.error());
  return info;
}

}  // namespace agent
