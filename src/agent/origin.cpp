#include "agent/origin.h"

#include <cctype>
#include <cstdio>

namespace agent {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The host part ("host:port") of an origin "scheme://host:port[/...]"; the empty text when the
// origin has no authority (for example "null" from a sandboxed page).
std::expected<std::string, std::string> originHost(const std::string& origin) {
  auto schemeEnd = origin.find("://");
  if (schemeEnd == std::string::npos) return std::string{};
  std::string_view scheme(origin.data(), schemeEnd);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])))
    return std::unexpected("failed to parse Origin header " + quoteText(origin) + ": missing protocol scheme");
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::unexpected("failed to parse Origin header " + quoteText(origin) +
                             ": first path segment in URL cannot contain colon");
  std::string rest = origin.substr(schemeEnd + 3);
  auto end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f)
      return std::unexpected("failed to parse Origin header " + quoteText(origin) +
                             ": invalid character in host name");
  return authority;
}

}  // namespace

bool matchOriginPattern(std::string_view pattern, std::string_view host) {
  // Iterative glob with one backtrack point: linear enough for header-sized inputs.
  std::size_t p = 0, h = 0, starP = std::string_view::npos, starH = 0;
  while (h < host.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starH = h;
    } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(host[h]))) {
      ++p;
      ++h;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      h = ++starH;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host,
                                             const std::vector<std::string>& allowedPatterns) {
  if (origin == nullptr) return {};
  auto parsed = originHost(*origin);
  if (!parsed) return std::unexpected(parsed.error());
  if (equalFold(*parsed, host)) return {};
  for (const auto& pattern : allowedPatterns)
    if (matchOriginPattern(pattern, *parsed)) return {};
  return std::unexpected("request Origin " + quoteText(*parsed) + " is not authorized for Host " +
                         quoteText(host));
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace agent
