// The scanner and writer behind the record layer. Syntax errors are worded like a JSON decoder's
// so that callers can embed them in their own messages.
#include "utils/record.h"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <cstring>

namespace utils {
namespace {

constexpr std::size_t kMaxDepth = 10000;
constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";
constexpr char kHex[] = "0123456789abcdef";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes there are not one
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// A byte as a decoder quotes it in its messages: 'x', '\n', '\x00', '"', '\''.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string body;
  switch (c) {
    case '\a': body = "\\a"; break;
    case '\b': body = "\\b"; break;
    case '\f': body = "\\f"; break;
    case '\n': body = "\\n"; break;
    case '\r': body = "\\r"; break;
    case '\t': body = "\\t"; break;
    case '\v': body = "\\v"; break;
    case '\\': body = "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        body = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      } else if (c >= 0x80 && (c < 0xA0 || c == 0xAD)) {
        body = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      } else if (c >= 0x80) {
        appendUtf8(body, c);  // the byte read as a Latin-1 character
      } else {
        body = static_cast<char>(c);
      }
  }
  return "'" + body + "'";
}

// Appends `text` as a JSON string with the agent's escaping.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Copy the run of bytes that need no escape in one go.
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\' && p[run] != '<' &&
           p[run] != '>' && p[run] != '&') {
      ++run;
    }
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      }
      ++i;
      continue;
    }
    const std::size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

// Shortest round-trip form: fixed notation between 1e-6 and 1e21, exponent form outside, with
// exponents written without leading zeros (1e-7, 1e+21).
std::string formatNumber(double value, bool single) {
  char buf[64];
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto format = exponent ? std::chars_format::scientific : std::chars_format::fixed;
  const auto result = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), format)
                             : std::to_chars(buf, buf + sizeof buf, value, format);
  std::string text(buf, result.ptr);
  if (exponent) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonWriter

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

void JsonWriter::beginObject() {
  if (failed()) return;
  separate();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::endObject() {
  if (failed()) return;
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::beginArray() {
  if (failed()) return;
  separate();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::endArray() {
  if (failed()) return;
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  if (failed()) return;
  separate();
  appendQuoted(out_, name);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::string(std::string_view text) {
  if (failed()) return;
  separate();
  appendQuoted(out_, text);
  needComma_ = true;
}

void JsonWriter::integer(std::int64_t value) {
  if (failed()) return;
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  needComma_ = true;
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  if (failed()) return;
  separate();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
  needComma_ = true;
}

void JsonWriter::boolean(bool value) {
  if (failed()) return;
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::null() {
  if (failed()) return;
  separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::number(double value, bool singlePrecision) {
  if (failed()) return;
  if (!std::isfinite(value)) {
    fail("json: unsupported value: " + std::string(std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf"));
    return;
  }
  separate();
  out_ += formatNumber(value, singlePrecision);
  needComma_ = true;
}

void JsonWriter::rawValue(std::string_view json) {
  if (failed()) return;
  if (auto valid = JsonReader::validate(json); !valid) {
    fail("json: invalid raw JSON value: " + valid.error());
    return;
  }
  separate();
  // The text is valid: drop the white space between tokens and re-escape every string.
  std::size_t i = 0;
  std::string decoded;
  while (i < json.size()) {
    const char c = json[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      const std::size_t end = [&] {
        std::size_t j = i + 1;
        while (json[j] != '"') j += json[j] == '\\' ? 2 : 1;
        return j + 1;
      }();
      JsonReader piece(json.substr(i, end - i));
      decoded.clear();
      piece.decodeString(decoded);
      appendQuoted(out_, decoded);
      i = end;
    } else {
      out_ += c;
      ++i;
    }
  }
  needComma_ = true;
}

void JsonWriter::fail(std::string message) {
  if (error_.empty()) error_ = message.empty() ? "json: encoding failed" : std::move(message);
}

// ---------------------------------------------------------------------------------------------
// JsonReader: validation

void JsonReader::skipSpace() {
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
}

void JsonReader::syntaxError(std::string_view context) {
  if (!error_.empty()) return;
  if (pos_ >= text_.size()) {
    error_ = kUnexpectedEnd;
  } else {
    error_ = "invalid character " + quoteChar(static_cast<unsigned char>(text_[pos_])) + " " + std::string(context);
  }
}

std::expected<void, std::string> JsonReader::validate(std::string_view text) {
  JsonReader reader(text);
  if (reader.skipValue() && reader.finish()) return {};
  return std::unexpected(reader.error());
}

namespace {

// Checks one string literal starting at text[pos] == '"'; returns the position after it, or
// the position of the offending byte (and sets `context`).
bool scanString(std::string_view text, std::size_t& pos, const char*& context) {
  ++pos;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c < 0x20) {
      context = "in string literal";
      return false;
    }
    if (c != '\\') {
      ++pos;
      continue;
    }
    ++pos;
    if (pos >= text.size()) break;
    const char e = text[pos];
    if (e == 'u') {
      ++pos;
      for (int k = 0; k < 4; ++k, ++pos) {
        if (pos >= text.size()) {
          context = nullptr;
          return false;
        }
        if (!isHex(text[pos])) {
          context = "in \\u hexadecimal character escape";
          return false;
        }
      }
      continue;
    }
    if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
      context = "in string escape code";
      return false;
    }
    ++pos;
  }
  context = nullptr;  // end of input
  return false;
}

bool scanNumber(std::string_view text, std::size_t& pos, const char*& context) {
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  auto fail = [&](const char* why) {
    context = pos >= text.size() ? nullptr : why;
    return false;
  };
  if (at(pos) == '-') {
    ++pos;
    if (!isDigit(at(pos))) return fail("in numeric literal");
  }
  if (at(pos) == '0') {
    ++pos;
  } else {
    while (isDigit(at(pos))) ++pos;
  }
  if (at(pos) == '.') {
    ++pos;
    if (!isDigit(at(pos))) return fail("after decimal point in numeric literal");
    while (isDigit(at(pos))) ++pos;
  }
  if (at(pos) == 'e' || at(pos) == 'E') {
    ++pos;
    if (at(pos) == '+' || at(pos) == '-') ++pos;
    if (!isDigit(at(pos))) return fail("in exponent of numeric literal");
    while (isDigit(at(pos))) ++pos;
  }
  return true;
}

bool scanLiteral(std::string_view text, std::size_t& pos, std::string_view word, std::string& context) {
  for (std::size_t k = 0; k < word.size(); ++k, ++pos) {
    if (pos >= text.size()) return false;
    if (text[pos] != word[k]) {
      context = "in literal " + std::string(word) + " (expecting " + quoteChar(word[k]) + ")";
      return false;
    }
  }
  return true;
}

}  // namespace

// Skips (and checks) one value, without recursion: nesting is only limited by kMaxDepth.
bool JsonReader::skipValue() {
  if (failed()) return false;
  std::vector<char> stack;
  enum class State { Value, Key, After } state = State::Value;
  while (true) {
    skipSpace();
    if (state == State::Value) {
      if (pos_ >= text_.size()) return syntaxError(""), false;
      const char c = text_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return syntaxError("exceeded max depth"), false;
        ++pos_;
        stack.push_back(c);
        skipSpace();
        const char close = c == '{' ? '}' : ']';
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
          stack.pop_back();
          state = State::After;
        } else {
          state = c == '{' ? State::Key : State::Value;
        }
        continue;
      }
      const char* context = nullptr;
      std::string literalContext;
      bool ok;
      if (c == '"') {
        ok = scanString(text_, pos_, context);
      } else if (c == '-' || isDigit(c)) {
        ok = scanNumber(text_, pos_, context);
      } else if (c == 't' || c == 'f' || c == 'n') {
        ok = scanLiteral(text_, pos_, c == 't' ? "true" : c == 'f' ? "false" : "null", literalContext);
        if (!literalContext.empty()) context = literalContext.c_str();
      } else {
        return syntaxError("looking for beginning of value"), false;
      }
      if (!ok) {
        if (context == nullptr) pos_ = text_.size();
        return syntaxError(context ? context : ""), false;
      }
      state = State::After;
      continue;
    }
    if (state == State::Key) {
      if (pos_ >= text_.size() || text_[pos_] != '"') {
        return syntaxError("looking for beginning of object key string"), false;
      }
      const char* context = nullptr;
      if (!scanString(text_, pos_, context)) {
        if (context == nullptr) pos_ = text_.size();
        return syntaxError(context ? context : ""), false;
      }
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return syntaxError("after object key"), false;
      ++pos_;
      state = State::Value;
      continue;
    }
    // After a value.
    if (stack.empty()) return true;
    if (pos_ >= text_.size()) return syntaxError(""), false;
    const char c = text_[pos_];
    if (stack.back() == '{') {
      if (c == ',') {
        ++pos_;
        state = State::Key;
      } else if (c == '}') {
        ++pos_;
        stack.pop_back();
      } else {
        return syntaxError("after object key:value pair"), false;
      }
    } else {
      if (c == ',') {
        ++pos_;
        state = State::Value;
      } else if (c == ']') {
        ++pos_;
        stack.pop_back();
      } else {
        return syntaxError("after array element"), false;
      }
    }
  }
}

bool JsonReader::finish() {
  if (failed()) return false;
  skipSpace();
  if (pos_ < text_.size()) return syntaxError("after top-level value"), false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// JsonReader: decoding

JsonType JsonReader::peek() {
  if (failed()) return JsonType::Invalid;
  skipSpace();
  if (pos_ >= text_.size()) return JsonType::Invalid;
  switch (text_[pos_]) {
    case 'n': return JsonType::Null;
    case 't':
    case 'f': return JsonType::Boolean;
    case '"': return JsonType::String;
    case '[': return JsonType::Array;
    case '{': return JsonType::Object;
    default: return (text_[pos_] == '-' || isDigit(text_[pos_])) ? JsonType::Number : JsonType::Invalid;
  }
}

std::string_view JsonReader::foundName(JsonType type) const {
  switch (type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "bool";
    case JsonType::Number: return "number";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
    case JsonType::Invalid: break;
  }
  return "invalid value";
}

bool JsonReader::consumeNull() {
  if (peek() != JsonType::Null) return false;
  if (text_.substr(pos_, 4) != "null") {
    syntaxError("in literal null");
    return false;
  }
  pos_ += 4;
  return true;
}

void JsonReader::typeError(std::string_view found, std::string_view typeName) {
  if (failed()) return;
  error_ = "json: cannot unmarshal " + std::string(found) + " into ";
  if (path_.empty()) {
    error_ += "value";
  } else {
    error_ += "field " + std::string(records_.back()) + ".";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i > 0) error_ += '.';
      error_ += path_[i];
    }
  }
  error_ += " of type " + std::string(typeName);
}

void JsonReader::enterField(std::string_view recordName, std::string_view key) {
  records_.push_back(recordName);
  path_.push_back(key);
}

void JsonReader::leaveField() {
  records_.pop_back();
  path_.pop_back();
}

bool JsonReader::readStringInto(std::string& out) {
  // At the opening quote of a string that validate() has accepted, or one that is checked here.
  out.clear();
  ++pos_;
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  while (true) {
    std::size_t run = pos_;
    while (run < n && p[run] != '"' && p[run] != '\\' && p[run] >= 0x20 && p[run] < 0x80) ++run;
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return syntaxError(""), false;
    const unsigned char c = p[pos_];
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return syntaxError("in string literal"), false;
    if (c >= 0x80) {
      const std::size_t len = utf8Length(p + pos_, n - pos_);
      if (len == 0) {
        appendUtf8(out, kReplacement);
        ++pos_;
      } else {
        out.append(text_.data() + pos_, len);
        pos_ += len;
      }
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= n) return syntaxError(""), false;
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::size_t at, std::uint32_t& value) {
          if (at + 4 > n) return false;
          value = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            if (!isHex(text_[at + k])) return false;
            value = value * 16 + static_cast<std::uint32_t>(hexValue(text_[at + k]));
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(pos_, cp)) return syntaxError("in \\u hexadecimal character escape"), false;
        pos_ += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate makes a pair only with an escaped low one right after it.
          std::uint32_t low = 0;
          if (pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' && hex4(pos_ + 2, low) &&
              low >= 0xDC00 && low < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            pos_ += 6;
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          cp = kReplacement;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        --pos_;
        return syntaxError("in string escape code"), false;
    }
  }
}

bool JsonReader::decodeString(std::string& out) {
  const JsonType type = peek();
  if (type == JsonType::Null) return consumeNull();
  if (type != JsonType::String) {
    if (type == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
    typeError(foundName(type), "string");
    return false;
  }
  return readStringInto(out);
}

bool JsonReader::decodeBool(bool& out) {
  const JsonType type = peek();
  if (type == JsonType::Null) return consumeNull();
  if (type != JsonType::Boolean) {
    if (type == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
    typeError(foundName(type), "bool");
    return false;
  }
  if (text_.substr(pos_, 4) == "true") {
    out = true;
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    out = false;
    pos_ += 5;
    return true;
  }
  return syntaxError("in literal"), false;
}

namespace {

// Roughly the decimal exponent of a well-formed JSON number (its order of magnitude).
long decimalMagnitude(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  long leading = 0;  // digits before the point, leading zeros excluded
  long zerosAfterPoint = 0;
  bool seenNonZero = false;
  for (; i < token.size() && isDigit(token[i]); ++i) {
    if (token[i] != '0') seenNonZero = true;
    if (seenNonZero) ++leading;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && isDigit(token[i]); ++i) {
      if (token[i] != '0') seenNonZero = true;
      if (!seenNonZero) ++zerosAfterPoint;
    }
  }
  long exponent = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    for (; i < token.size() && isDigit(token[i]); ++i) exponent = std::min(exponent * 10 + (token[i] - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  return (leading > 0 ? leading : -zerosAfterPoint) + exponent;
}

}  // namespace

bool JsonReader::readNumberToken(std::string_view& token) {
  const std::size_t start = pos_;
  const char* context = nullptr;
  if (!scanNumber(text_, pos_, context)) return syntaxError(context ? context : ""), false;
  token = text_.substr(start, pos_ - start);
  return true;
}

// Non-number JSON types and the number itself are reported by the caller's type name.
bool JsonReader::decodeSigned(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view typeName) {
  const JsonType type = peek();
  if (type == JsonType::Null) return consumeNull();
  if (type != JsonType::Number) {
    if (type == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
    typeError(foundName(type), typeName);
    return false;
  }
  std::string_view token;
  if (!readNumberToken(token)) return false;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc{} || end != token.data() + token.size() || value < min || value > max) {
    typeError("number " + std::string(token), typeName);
    return false;
  }
  out = value;
  return true;
}

bool JsonReader::decodeUnsigned(std::uint64_t& out, std::uint64_t max, std::string_view typeName) {
  const JsonType type = peek();
  if (type == JsonType::Null) return consumeNull();
  if (type != JsonType::Number) {
    if (type == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
    typeError(foundName(type), typeName);
    return false;
  }
  std::string_view token;
  if (!readNumberToken(token)) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (token.starts_with('-') || ec != std::errc{} || end != token.data() + token.size() || value > max) {
    typeError("number " + std::string(token), typeName);
    return false;
  }
  out = value;
  return true;
}

bool JsonReader::decodeDouble(double& out, bool singlePrecision) {
  const std::string_view typeName = singlePrecision ? "float32" : "float64";
  const JsonType type = peek();
  if (type == JsonType::Null) return consumeNull();
  if (type != JsonType::Number) {
    if (type == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
    typeError(foundName(type), typeName);
    return false;
  }
  std::string_view token;
  if (!readNumberToken(token)) return false;
  double value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  bool overflow = false;
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large is an error, too small rounds to zero.
    overflow = decimalMagnitude(token) > 0;
    value = 0;
  }
  const double limit = singlePrecision ? static_cast<double>(std::numeric_limits<float>::max())
                                       : std::numeric_limits<double>::max();
  if (overflow || (ec != std::errc{} && ec != std::errc::result_out_of_range) ||
      end != token.data() + token.size() || std::fabs(value) > limit) {
    typeError("number " + std::string(token), typeName);
    return false;
  }
  out = value;
  return true;
}

bool JsonReader::captureRaw(std::string& out) {
  if (peek() == JsonType::Invalid) return syntaxError("looking for beginning of value"), false;
  const std::size_t start = pos_;
  if (!skipValue()) return false;
  out.assign(text_.substr(start, pos_ - start));
  return true;
}

bool JsonReader::beginObject(std::string_view typeName) { return beginContainer(JsonType::Object, typeName); }

bool JsonReader::beginContainer(JsonType expected, std::string_view typeName) {
  const JsonType type = peek();
  if (type == JsonType::Null) {
    consumeNull();
    return false;
  }
  if (type != expected) {
    if (type == JsonType::Invalid) {
      syntaxError("looking for beginning of value");
    } else {
      typeError(foundName(type), typeName);
    }
    return false;
  }
  ++pos_;
  firstMember_.push_back(true);
  return true;
}

bool JsonReader::nextMember(std::string& key) {
  if (failed()) return false;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    firstMember_.pop_back();
    return false;
  }
  if (!firstMember_.back()) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return syntaxError("after object key:value pair"), false;
    ++pos_;
    skipSpace();
  }
  firstMember_.back() = false;
  if (pos_ >= text_.size() || text_[pos_] != '"') return syntaxError("looking for beginning of object key string"), false;
  if (!readStringInto(key)) return false;
  skipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return syntaxError("after object key"), false;
  ++pos_;
  return true;
}

bool JsonReader::beginArray(std::string_view typeName) { return beginContainer(JsonType::Array, typeName); }

bool JsonReader::nextElement() {
  if (failed()) return false;
  skipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    firstMember_.pop_back();
    return false;
  }
  if (!firstMember_.back()) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return syntaxError("after array element"), false;
    ++pos_;
  }
  firstMember_.back() = false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Record helpers

namespace detail {

std::string shortTypeName(std::string_view pretty) {
  const std::size_t at = pretty.find("T = ");
  if (at == std::string_view::npos) return "record";
  std::size_t i = at + 4;
  int depth = 0;
  std::size_t end = i;
  for (; end < pretty.size(); ++end) {
    const char c = pretty[end];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth < 0 || (depth == 0 && (c == ';' || c == ']'))) break;
  }
  std::string_view name = pretty.substr(i, end - i);
  // Drop the namespaces, keeping any template arguments whole.
  depth = 0;
  std::size_t lastScope = std::string_view::npos;
  for (std::size_t k = 0; k + 1 < name.size(); ++k) {
    if (name[k] == '<') ++depth;
    if (name[k] == '>') --depth;
    if (depth == 0 && name[k] == ':' && name[k + 1] == ':') lastScope = k;
  }
  if (lastScope != std::string_view::npos) name.remove_prefix(lastScope + 2);
  return std::string(name);
}

int findMember(std::span<const std::string_view> keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view key = keys[i];
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) same = lower(key[k]) == lower(name[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Any

struct Any::RawHolder final : Any::Base {
  explicit RawHolder(std::string t) : text(std::move(t)) {}
  std::unique_ptr<Base> clone() const override { return std::make_unique<RawHolder>(text); }
  void write(JsonWriter& w) const override { w.rawValue(text); }
  std::string text;
};

Any Any::raw(std::string json) {
  Any any;
  any.held_ = std::make_unique<RawHolder>(std::move(json));
  return any;
}

const std::string* Any::rawJson() const {
  const auto* raw = dynamic_cast<const RawHolder*>(held_.get());
  return raw ? &raw->text : nullptr;
}

std::expected<std::string, std::string> Any::toJson() const {
  JsonWriter writer;
  write(writer);
  if (writer.failed()) return std::unexpected(writer.error());
  return writer.take();
}

bool Codec<Any>::read(JsonReader& r, Any& v) {
  if (r.consumeNull()) {
    v.reset();
    return true;
  }
  std::string text;
  if (!r.captureRaw(text)) return false;
  v = Any::raw(std::move(text));
  return true;
}

}  // namespace utils
