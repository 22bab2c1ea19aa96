#include "agent/origin.h"

#include <cctype>
#include <cstdio>
#include <optional>

namespace agent {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

struct HostPort {
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;  // empty when none is given
};

// "host", "host:port", "[v6]" or "[v6]:port"; the port, when given, only digits.
std::optional<HostPort> splitAuthority(std::string_view authority) {
  HostPort out;
  std::string_view rest;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(authority.substr(0, close + 1));
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = std::string(rest.substr(1));
    if (out.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  }
  return out;
}

struct OriginParts {
  std::string scheme;     // lower case
  std::string authority;  // "host:port" as the header gave it, user information left out
  HostPort hostPort;
};

// An origin "scheme://host:port[/...]"; an empty authority when the origin has none (for example
// "null" from a sandboxed page).
std::expected<OriginParts, std::string> parseOrigin(const std::string& origin) {
  auto fail = [&](const char* why) {
    return std::unexpected("failed to parse Origin header " + quoteText(origin) + why);
  };
  auto schemeEnd = origin.find("://");
  if (schemeEnd == std::string::npos) return OriginParts{};
  std::string scheme = origin.substr(0, schemeEnd);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail(": missing protocol scheme");
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return fail(": first path segment in URL cannot contain colon");
  std::string rest = origin.substr(schemeEnd + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return fail(": invalid character in host name");
  auto hostPort = splitAuthority(authority);
  if (!hostPort) return fail(": invalid port after host");
  for (auto& c : scheme) c = lower(c);
  return OriginParts{std::move(scheme), std::move(authority), std::move(*hostPort)};
}

// The port an origin is on when it names none.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "http" || scheme == "ws") return "80";
  return {};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool anyChar(char) { return true; }

// Iterative glob with one backtrack point: linear enough for header-sized inputs. Wildcards
// stand only for characters that `fits` admits.
bool glob(std::string_view pattern, std::string_view text, bool (*fits)(char)) {
  std::size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && ((pattern[p] == '?' && fits(text[t])) || lower(pattern[p]) == lower(text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos && fits(text[starT])) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool matchParts(std::string_view pattern, const OriginParts& origin) {
  if (origin.authority.empty() || pattern.empty()) return false;
  if (auto schemeEnd = pattern.find("://"); schemeEnd != std::string_view::npos) {
    if (!glob(pattern.substr(0, schemeEnd), origin.scheme, anyChar)) return false;
    pattern.remove_prefix(schemeEnd + 3);
  }
  // The pattern's port follows a bracketed host, or the host's first colon.
  std::string_view host = pattern, port;
  bool hasPort = false;
  auto close = !pattern.empty() && pattern.front() == '[' ? pattern.find(']') : std::string_view::npos;
  auto colon = pattern.find(':', close == std::string_view::npos ? 0 : close);
  if (colon != std::string_view::npos) {
    host = pattern.substr(0, colon);
    port = pattern.substr(colon + 1);
    hasPort = true;
  }
  if (!glob(host, origin.hostPort.host, anyChar)) return false;
  std::string_view originPort = origin.hostPort.port;
  if (originPort.empty()) originPort = defaultPort(origin.scheme);
  if (!hasPort) return originPort == defaultPort(origin.scheme);
  return !originPort.empty() && glob(port, originPort, isDigit);
}

// "*.example.com" stands for exactly one more label.
bool matchServerName(std::string_view name, std::string_view host) {
  if (name.starts_with("*.")) {
    auto dot = host.find('.');
    return dot != std::string_view::npos && dot > 0 && equalFold(name.substr(1), host.substr(dot));
  }
  return equalFold(name, host);
}

}  // namespace

bool matchWildcard(std::string_view pattern, std::string_view text) { return glob(pattern, text, anyChar); }

bool matchOriginPattern(std::string_view pattern, std::string_view origin) {
  auto parsed = parseOrigin(std::string(origin));
  return parsed && matchParts(pattern, *parsed);
}

std::expected<void, std::string> checkOrigin(const std::string* origin, std::string_view host,
                                             const std::vector<std::string>& allowedPatterns) {
  if (origin == nullptr) return {};
  auto parsed = parseOrigin(*origin);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->authority.empty() && equalFold(parsed->authority, host)) return {};
  for (const auto& pattern : allowedPatterns)
    if (matchParts(pattern, *parsed)) return {};
  return std::unexpected("request Origin " + quoteText(parsed->authority) + " is not authorized for Host " +
                         quoteText(host));
}

std::expected<void, std::string> checkHost(std::string_view host, const std::vector<std::string>& serverNames) {
  auto refused = [&] { return std::unexpected("request Host " + quoteText(host) + " is not a name of this machine"); };
  auto parts = splitAuthority(host);
  if (!parts || parts->host.empty()) return refused();
  std::string_view name = parts->host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);  // the fully qualified spelling
  for (std::string_view local : {"localhost", "127.0.0.1", "[::1]"})
    if (equalFold(name, local)) return {};
  for (const auto& serverName : serverNames)
    if (matchServerName(serverName, name)) return {};
  return refused();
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
