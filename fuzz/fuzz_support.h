// What every harness shares: the input as text, and the round-trip rule of the record layer.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "utils/json.h"

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding like a crash: abort so the fuzzer keeps the input.
inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant failed: %s\n", what);
  std::abort();
}

// Decodes the text as T; what decodes must encode, decode again and encode to the same text.
template <class T>
bool decodesStably(std::string_view input, T* out = nullptr) {
  T first{};
  if (!utils::FromJSON(input, &first)) return false;
  const auto encoded = utils::ToJSON(first);
  require(encoded.has_value(), "a decoded record encodes");
  T second{};
  require(utils::FromJSON(*encoded, &second).has_value(), "an encoded record decodes");
  const auto again = utils::ToJSON(second);
  require(again.has_value() && *again == *encoded, "the round trip is stable");
  if (out != nullptr) *out = std::move(first);
  return true;
}

// RFC 8259's grammar alone, independent of any JSON library (libraries also refuse numbers they
// cannot hold, such as 1e999, which the grammar allows). UTF-8 is not checked.
class JsonGrammar {
 public:
  static bool accepts(std::string_view text) {
    JsonGrammar g{text};
    g.space();
    if (!g.value(0)) return false;
    g.space();
    return g.at_ == text.size();
  }

 private:
  explicit JsonGrammar(std::string_view text) : text_(text) {}
  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || !more()) return false;
    ++at_;
    return true;
  }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }
  bool digits() {
    const std::size_t start = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > start;
  }
  bool number() {
    eat('-');
    if (!eat('0') && !digits()) return false;
    if (eat('.') && !digits()) return false;
    if (eat('e') || eat('E')) {
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }
  bool string() {
    if (!eat('"')) return false;
    while (more()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (!more()) return false;
      const char e = text_[at_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (!more() || !std::isxdigit(static_cast<unsigned char>(text_[at_++]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool value(int depth) {
    if (depth > 512) return false;
    space();
    switch (peek()) {
      case '{': return members('}', depth, true);
      case '[': return members(']', depth, false);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }
  bool members(char close, int depth, bool object) {
    ++at_;
    space();
    if (eat(close)) return true;
    while (true) {
      space();
      if (object) {
        if (!string()) return false;
        space();
        if (!eat(':')) return false;
      }
      if (!value(depth + 1)) return false;
      space();
      if (eat(close)) return true;
      if (!eat(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Splits the input at its first byte `separator`: (head, rest). No separator: ("", input).
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view input, char separator) {
  const auto at = input.find(separator);
  if (at == std::string_view::npos) return {{}, input};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
