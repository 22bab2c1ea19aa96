#include "biometric/service/text.h"

#include <array>
#include <locale>

#include <nlohmann/json.hpp>

#include "biometric/service/tables.h"

namespace biometric {

namespace {

// The decoded code point of the UTF-8 sequence at `at`, with its length; nullopt when the bytes
// are not a well-formed sequence.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  static constexpr std::array<char32_t, 5> kSmallest{0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The C library's Unicode case tables, through the C.UTF-8 locale; ASCII only where it is missing.
const std::ctype<wchar_t>* unicodeCtype() {
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return &std::use_facet<std::ctype<wchar_t>>(locale);
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error illegalAt(std::size_t at) { return "illegal base64 data at input byte " + std::to_string(at); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Members whose values never reach the log: a bearer ticket and fingerprint images.
constexpr std::array<std::string_view, 2> kHiddenMembers{"ticket", "fingerImage"};

// True when something was hidden.
bool hideMembers(nlohmann::ordered_json& value) {
  bool changed = false;
  if (value.is_array()) {
    for (auto& element : value) changed = hideMembers(element) || changed;
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      bool hidden = false;
      for (auto name : kHiddenMembers) hidden = hidden || equalsIgnoringCase(key, name);
      if (hidden && member.is_string()) {
        member = "<" + std::to_string(member.get_ref<const std::string&>().size()) + " characters>";
        changed = true;
      } else {
        changed = hideMembers(member) || changed;
      }
    }
  }
  return changed;
}

}  // namespace

std::optional<model::IEngineImageFormat> imageFormatCode(std::string_view upperName) {
  for (const auto& format : imageFormats)
    if (format.name == upperName) return format.code;
  return std::nullopt;
}

std::string_view imageFormatName(model::IEngineImageFormat code) {
  for (const auto& format : imageFormats)
    if (format.code == code) return format.name;
  return {};
}

std::string upperCase(std::string_view text) {
  const auto* ctype = unicodeCtype();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    auto point = decodeUtf8(text, at);
    if (!point) {
      out += text[at++];
      continue;
    }
    char32_t upper = point->value;
    if (upper < 0x80) {
      if (upper >= 'a' && upper <= 'z') upper -= 32;
    } else if (sizeof(wchar_t) >= 4) {
      upper = static_cast<char32_t>(ctype->toupper(static_cast<wchar_t>(point->value)));
    }
    appendUtf8(out, upper);
    at += point->length;
  }
  return out;
}

std::expected<Bytes, Error> base64Decode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int filled = 0;    // sextets in the current group
  int padding = 0;   // "=" seen in the current group
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only stand in the last one or two places of the last group.
      if (filled < 2) return std::unexpected(illegalAt(at));
      ++padding;
      if (filled + padding == 4) {
        if (padding == 1) {
          out.push_back(static_cast<std::uint8_t>(group >> 10));
          out.push_back(static_cast<std::uint8_t>(group >> 2));
        } else {
          out.push_back(static_cast<std::uint8_t>(group >> 4));
        }
        for (std::size_t rest = at + 1; rest < text.size(); ++rest)
          if (text[rest] != '\r' && text[rest] != '\n') return std::unexpected(illegalAt(rest));
        return out;
      }
      continue;
    }
    // After a lone "=" of a two-sextet group only the second "=" may follow: the fault is placed
    // on the character before, as the decoder our peers use reports it.
    if (padding > 0) return std::unexpected(illegalAt(at - 1));
    const int value = base64Value(c);
    if (value < 0) return std::unexpected(illegalAt(at));
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (++filled == 4) {
      out.push_back(static_cast<std::uint8_t>(group >> 16));
      out.push_back(static_cast<std::uint8_t>(group >> 8));
      out.push_back(static_cast<std::uint8_t>(group));
      group = 0;
      filled = 0;
    }
  }
  // A lone "=" at the end lacks its partner: the fault is the end of the text.
  if (padding != 0) return std::unexpected(illegalAt(text.size()));
  // An unfinished group: the end of the text less the group's sextets (trailing line breaks
  // shift it), the place that decoder reports.
  if (filled != 0) return std::unexpected(illegalAt(text.size() - static_cast<std::size_t>(filled)));
  return out;
}

std::string hexLower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string loggableContent(std::string_view content) {
  auto parsed = nlohmann::ordered_json::parse(content, nullptr, false);
  if (parsed.is_discarded() || !hideMembers(parsed)) return std::string(content);
  return parsed.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace biometric
