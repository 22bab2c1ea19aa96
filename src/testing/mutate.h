// Random edits of a text for the fuzz drivers: inserts, deletions, replacements with bytes from a
// given alphabet, and duplicated runs.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace testing_support {

inline std::string mutate(std::string s, std::mt19937_64& rng, std::string_view alphabet) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 4) {
      case 0: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
      case 1: if (at < s.size()) s.erase(at, 1 + rng() % 3); break;
      case 2: if (at < s.size()) s[at] = alphabet[rng() % alphabet.size()]; break;
      default: if (at < s.size()) s.insert(at, s.substr(at, rng() % (s.size() - at + 1))); break;
    }
  }
  return s;
}

}  // namespace testing_support
