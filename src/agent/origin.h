// Which web pages may open the WebSocket: the Origin and Host rules of the upgrade.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// One allowed-origin pattern, `[scheme://]host[:port]`, matched part by part against an origin,
// letter case ignored:
// - scheme: only when the pattern names one; '*' and '?' as in the host;
// - host: '*' stands for any run of characters and '?' for exactly one, within the host only;
// - port: absent in the pattern, the origin must be on its scheme's default port (443 for https,
//   80 for http); present, '*' stands for any run of digits and '?' for one digit, so "localhost:*"
//   admits "https://localhost:8080" and never "https://localhost:8080.evil.com".
bool matchOriginPattern(std::string_view pattern, std::string_view origin);

// Case-insensitive wildcard match of one text: '*' any run of characters, '?' exactly one.
bool matchWildcard(std::string_view pattern, std::string_view text);

// The origin check of one upgrade request. `origin` is the Origin header (nullptr when the header
// is absent), `host` the Host header. Accepted: no Origin header; an Origin whose host part
// ("host:port") equals Host (letter case ignored); or one that matches an allowed pattern.
// Otherwise the error text the page's 403 answer carries.
std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host,
                                             const std::vector<std::string>& allowedPatterns);

// The Host check against DNS rebinding: the Host header must name this machine, "localhost",
// "127.0.0.1" or "[::1]" (any port), or a name of the server certificate (`serverNames`: its DNS
// names, where "*.example.com" stands for one more label, and its IP addresses). Otherwise the error text of the 403 answer.
std::expected<void, std::string> checkHost(std::string_view host, const std::vector<std::string>& serverNames);

// A text in double quotes with backslash escapes, the way error texts quote outside values.
std::string quoteText(std::string_view text);

}  // namespace agent
