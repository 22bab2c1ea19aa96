#include "certificate/a3_base64.h"

#include "certificate/base64.h"

namespace certificate {

std::vector<std::uint8_t> decodeBase64Prefix(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const std::string_view group = text.substr(at, 4);
    auto decoded = base64Decode(group);
    if (!decoded) break;
    out.insert(out.end(), decoded->begin(), decoded->end());
    if (group.find('=') != std::string_view::npos) break;  // nothing may follow padding
  }
  return out;
}

}  // namespace certificate
