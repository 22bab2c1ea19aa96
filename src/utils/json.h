// Decoding and encoding JSON texts with the record layer (rules in utils/record.h).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "utils/record.h"

namespace utils {

inline constexpr std::string_view kNotPointerError = "output should is pointer";

// Decodes `data` into *destination. A null destination fails with "output should is pointer".
// On any error the destination is left as it was and the decoder's error text is returned
// unchanged, for callers to embed in their own messages.
template <class T>
std::expected<void, std::string> FromJSON(std::string_view data, T* destination) {
  if (destination == nullptr) return std::unexpected(std::string(kNotPointerError));
  if (auto valid = JsonReader::validate(data); !valid) return valid;
  T decoded(*destination);
  JsonReader reader(data);
  if (!Codec<T>::read(reader, decoded) || !reader.finish()) return std::unexpected(reader.error());
  *destination = std::move(decoded);
  return {};
}

// The compact encoding of `value`; fails only for values JSON cannot hold (NaN, infinities,
// malformed raw JSON in an Any).
template <class T>
std::expected<std::string, std::string> ToJSON(const T& value) {
  JsonWriter writer;
  Codec<T>::write(writer, value);
  if (writer.failed()) return std::unexpected(writer.error());
  return writer.take();
}

}  // namespace utils
