// Which web pages may open the WebSocket: the Origin rule of the upgrade.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// Case-insensitive wildcard match of a host ("host" or "host:port"): '*' stands for any run of
// characters, '?' for exactly one; every other character stands for itself.
bool matchOriginPattern(std::string_view pattern, std::string_view host);

// The origin check of one upgrade request. `origin` is the Origin header (nullptr-like empty
// optional when the header is absent), `host` the Host header. Accepted: no Origin header; an
// Origin whose host part equals Host (letter case ignored); or one that matches an allowed
// pattern. Otherwise the error text the page's 403 answer carries.
std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host,
                                             const std::vector<std::string>& allowedPatterns);

// A text in double quotes with backslash escapes, the way error texts quote outside values.
std::string quoteText(std::string_view text);

}  // namespace agent
