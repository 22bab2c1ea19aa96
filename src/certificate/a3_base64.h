// The lenient reading of a signature text that the A3 request builder uses.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace certificate {

// The bytes of the well-formed base64 groups before the first bad one (a padded group ends the
// text); never fails.
std::vector<std::uint8_t> decodeBase64Prefix(std::string_view text);

}  // namespace certificate
