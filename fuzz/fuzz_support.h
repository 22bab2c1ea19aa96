// What every harness shares: the input as text, and the round-trip rule of the record layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Splits the input at its first byte `separator`: (head, rest). No separator: ("", input).
inline std::pair<std::string_view, std::string_view> splitAt(std::string_view input, char separator) {
  const auto at = input.find(separator);
  if (at == std::string_view::npos) return {{}, input};
  return {input.substr(0, at), input.substr(at + 1)};
}

}  // namespace fuzz
