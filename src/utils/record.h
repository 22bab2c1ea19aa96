// The generic record layer: every JSON record of the agent is declared once, as a table of fields,
// and one encoder and one decoder serve them all.
//
// Declaring a record:
//
//   struct Versions {
//     std::string Mirelok;
//     std::string Plugin;
//     std::string Dravik;
//     static constexpr auto fields = std::tuple{
//         utils::field("mirelok", &Versions::Mirelok, utils::omitEmpty),
//         utils::field("plugin", &Versions::Plugin, utils::omitEmpty),
//         utils::field("dravik", &Versions::Dravik, utils::omitEmpty)};
//   };
//
// Member types understood out of the box: std::string, bool, every integer type, float, double,
// std::optional<T> (absent = null), std::vector<T> (always a list, [] when empty; use
// std::optional<std::vector<T>> where "no list" must be written null; with omitEmpty such a member
// is left out when null or empty), std::map<std::string, T>,
// utils::Any (any JSON value, or nothing) and nested records. Any other type can join by
// specialising utils::Codec<T> (see the built-in ones below for the shape).
//
// Encoding (what pages read, byte for byte): compact, members in table order; an omitEmpty member
// is left out when it is "", false, 0, an absent optional, an empty list or map, or an empty Any
// (a nested record is never left out, so an empty error record is written {}); "<", ">", "&",
// U+2028 and U+2029 are written as \u escapes, bytes that are not UTF-8 as \ufffd; numbers in their
// shortest round-trip form. NaN and infinities cannot be encoded (an error, not a bad text).
//
// Decoding: exactly one JSON value, white space around it allowed; member names are matched to
// keys exactly, else ignoring ASCII letter case; every occurrence of a member is decoded in document
// order, so the last one wins; unknown members are ignored; null leaves a member untouched (it
// empties optionals, lists, maps and Any); any other JSON type than the member's is an error, and
// integers must be written as integers that fit the member's type (1.5, 1e3 and "17" are not
// int64). Error texts read like a JSON decoder's ("unexpected end of JSON input", "invalid
// character 'x' after top-level value", "json: cannot unmarshal string into field
// MessageRequest.nonce of type int64").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace utils {

// ---------------------------------------------------------------------------------------------
// Field tables

struct FieldOption {
  unsigned bits = 0;
};
inline constexpr FieldOption omitEmpty{1};

template <class Record, class Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  bool omitWhenEmpty;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, FieldOption option = {}) {
  return {key, member, (option.bits & omitEmpty.bits) != 0};
}

template <class T>
concept JsonRecord = requires { std::tuple_size<std::remove_cvref_t<decltype(T::fields)>>::value; };

// ---------------------------------------------------------------------------------------------
// The writer: compact JSON with the agent's escaping. The first error is kept and every later
// call is ignored.

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void boolean(bool value);
  void null();
  void number(double value, bool singlePrecision = false);
  // An already-encoded JSON value: checked, written compact and with the same escaping.
  void rawValue(std::string_view json);

  void fail(std::string message);
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::string error_;
  bool needComma_ = false;
};

// ---------------------------------------------------------------------------------------------
// The reader: pulls one value at a time from a JSON text. Every decode* call accepts null (and
// then changes nothing) or the one JSON type it names; anything else records a type error that
// names the field being decoded. After the first error every call fails.

enum class JsonType { Null, Boolean, Number, String, Array, Object, Invalid };

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Checks that the whole text is exactly one well-formed JSON value (the first syntax error).
  static std::expected<void, std::string> validate(std::string_view text);

  JsonType peek();
  bool consumeNull();  // true and consumed when the next value is null

  bool decodeString(std::string& out);
  bool decodeBool(bool& out);
  bool decodeSigned(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view typeName);
  bool decodeUnsigned(std::uint64_t& out, std::uint64_t max, std::string_view typeName);
  bool decodeDouble(double& out, bool singlePrecision);
  // The next value's text, exactly as written.
  bool captureRaw(std::string& out);
  bool skipValue();

  bool beginObject(std::string_view typeName);  // false on null (consumed) or on error
  bool nextMember(std::string& key);           // false at the closing brace or on error
  bool beginArray(std::string_view typeName);
  bool nextElement();
  bool finish();  // only white space may follow

  // Context of type errors: the record being decoded and the key path within it.
  void enterField(std::string_view recordName, std::string_view key);
  void leaveField();
  void typeError(std::string_view found, std::string_view typeName);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // Opens an object or array: false on null (consumed) or when another type stands there.
  bool beginContainer(JsonType expected, std::string_view typeName);
  void skipSpace();
  void syntaxError(std::string_view context);
  bool readNumberToken(std::string_view& token);
  bool readStringInto(std::string& out);
  std::string_view foundName(JsonType type) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::vector<std::string_view> path_;
  std::vector<std::string_view> records_;
  std::vector<bool> firstMember_;
};

// ---------------------------------------------------------------------------------------------
// Codecs: how one C++ type is written and read. Specialise for a type of your own with
//   static void write(JsonWriter&, const T&);
//   static bool read(JsonReader&, T&);   // false after recording an error in the reader
//   static bool empty(const T&);         // for omitEmpty
//   static std::string typeName();       // used in error texts

template <class T>
struct Codec;

namespace detail {
std::string shortTypeName(std::string_view prettyFunction);
template <class T>
std::string recordName() {
  return shortTypeName(__PRETTY_FUNCTION__);
}
int findMember(std::span<const std::string_view> keys, std::string_view name);
template <class U>
inline constexpr bool listLike = false;
template <class U>
inline constexpr bool listLike<std::vector<U>> = true;
template <class K, class U>
inline constexpr bool listLike<std::map<K, U>> = true;
}  // namespace detail

template <>
struct Codec<std::string> {
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
  static bool read(JsonReader& r, std::string& v) { return r.decodeString(v); }
  static bool empty(const std::string& v) { return v.empty(); }
  static std::string typeName() { return "string"; }
};

template <>
struct Codec<bool> {
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
  static bool read(JsonReader& r, bool& v) { return r.decodeBool(v); }
  static bool empty(bool v) { return !v; }
  static std::string typeName() { return "bool"; }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
struct Codec<T> {
  static void write(JsonWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.integer(v);
    } else {
      w.unsignedInteger(v);
    }
  }
  static bool read(JsonReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t value = v;
      if (!r.decodeSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), typeName())) {
        return false;
      }
      v = static_cast<T>(value);
    } else {
      std::uint64_t value = v;
      if (!r.decodeUnsigned(value, std::numeric_limits<T>::max(), typeName())) return false;
      v = static_cast<T>(value);
    }
    return true;
  }
  static bool empty(T v) { return v == 0; }
  static std::string typeName() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr bool single = sizeof(T) == sizeof(float);
  static void write(JsonWriter& w, T v) { w.number(static_cast<double>(v), single); }
  static bool read(JsonReader& r, T& v) {
    double value = v;
    if (!r.decodeDouble(value, single)) return false;
    v = static_cast<T>(value);
    return true;
  }
  static bool empty(T v) { return v == 0; }
  static std::string typeName() { return single ? "float32" : "float64"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read(JsonReader& r, std::optional<T>& v) {
    if (r.consumeNull()) {
      v.reset();
      return true;
    }
    if (!v) v.emplace();
    return Codec<T>::read(r, *v);
  }
  // An optional list stands for a list that may be null: left out when null or empty alike. An
  // optional of anything else is left out only when absent ("" is written).
  static bool empty(const std::optional<T>& v) {
    if constexpr (isList) {
      return !v.has_value() || v->empty();
    } else {
      return !v.has_value();
    }
  }
  static std::string typeName() { return isList ? Codec<T>::typeName() : "*" + Codec<T>::typeName(); }

 private:
  static constexpr bool isList = detail::listLike<T>;
};

template <class T>
struct Codec<std::vector<T>> {
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.beginArray();
    for (const auto& item : v) Codec<T>::write(w, item);
    w.endArray();
  }
  static bool read(JsonReader& r, std::vector<T>& v) {
    if (r.consumeNull()) {
      v.clear();
      return true;
    }
    if (!r.beginArray(typeName())) return false;
    v.clear();
    while (r.nextElement()) {
      if (!Codec<T>::read(r, v.emplace_back())) return false;
    }
    return !r.failed();
  }
  static bool empty(const std::vector<T>& v) { return v.empty(); }
  static std::string typeName() { return "[]" + Codec<T>::typeName(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.beginObject();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<T>::write(w, item);
    }
    w.endObject();
  }
  static bool read(JsonReader& r, std::map<std::string, T>& v) {
    if (r.consumeNull()) {
      v.clear();
      return true;
    }
    if (!r.beginObject(typeName())) return false;
    std::string key;
    while (r.nextMember(key)) {
      if (!Codec<T>::read(r, v[key])) return false;
    }
    return !r.failed();
  }
  static bool empty(const std::map<std::string, T>& v) { return v.empty(); }
  static std::string typeName() { return "map[string]" + Codec<T>::typeName(); }
};

template <JsonRecord T>
struct Codec<T> {
  using Fields = std::remove_cvref_t<decltype(T::fields)>;
  static constexpr std::size_t count = std::tuple_size_v<Fields>;

  static void write(JsonWriter& w, const T& v) {
    w.beginObject();
    std::apply([&](const auto&... f) { (writeField(w, v, f), ...); }, T::fields);
    w.endObject();
  }

  static bool read(JsonReader& r, T& v) {
    static const std::string name = typeName();
    if (!r.beginObject(name)) return !r.failed();
    std::string key;
    while (r.nextMember(key)) {
      const int index = detail::findMember(keys(), key);
      if (index < 0) {
        if (!r.skipValue()) return false;
        continue;
      }
      if (!readField(r, v, static_cast<std::size_t>(index), name, std::make_index_sequence<count>{})) return false;
    }
    return !r.failed();
  }

  static bool empty(const T&) { return false; }
  static std::string typeName() { return detail::recordName<T>(); }

 private:
  template <class M>
  static void writeField(JsonWriter& w, const T& v, const Field<T, M>& f) {
    const M& member = v.*(f.member);
    if (f.omitWhenEmpty && Codec<M>::empty(member)) return;
    w.key(f.key);
    Codec<M>::write(w, member);
  }

  static std::span<const std::string_view> keys() {
    static constexpr auto table = std::apply(
        [](const auto&... f) { return std::array<std::string_view, count>{f.key...}; }, T::fields);
    return table;
  }

  template <std::size_t... I>
  static bool readField(JsonReader& r, T& v, std::size_t index, std::string_view name, std::index_sequence<I...>) {
    bool ok = true;
    (void)((index == I ? (ok = readOne(r, v, std::get<I>(T::fields), name), true) : false) || ...);
    return ok;
  }

  template <class M>
  static bool readOne(JsonReader& r, T& v, const Field<T, M>& f, std::string_view name) {
    r.enterField(name, f.key);
    const bool ok = Codec<M>::read(r, v.*(f.member));
    r.leaveField();
    return ok;
  }
};

// ---------------------------------------------------------------------------------------------
// Any: a member that holds any JSON value, or nothing. It holds either a typed value (a record, a
// list, a text...), encoded when the record is written, or an already-encoded JSON text (what the
// decoder stores, or Any::raw). get<T>() reaches a typed value so that callers can amend it.

class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Any> && !std::is_convertible_v<T, const char*>)
  Any(T&& value) : held_(std::make_unique<Holder<std::remove_cvref_t<T>>>(std::forward<T>(value))) {}
  Any(const char* text) : Any(std::string(text)) {}
  // An already-encoded JSON value (checked when written).
  static Any raw(std::string json);

  Any(const Any& other) : held_(other.held_ ? other.held_->clone() : nullptr) {}
  Any& operator=(const Any& other) {
    if (this != &other) held_ = other.held_ ? other.held_->clone() : nullptr;
    return *this;
  }
  Any(Any&&) noexcept = default;
  Any& operator=(Any&&) noexcept = default;

  bool empty() const { return held_ == nullptr; }
  void reset() { held_.reset(); }

  template <class T>
  T* get() {
    auto* h = held_ ? dynamic_cast<Holder<T>*>(held_.get()) : nullptr;
    return h ? &h->value : nullptr;
  }
  template <class T>
  const T* get() const {
    auto* h = held_ ? dynamic_cast<const Holder<T>*>(held_.get()) : nullptr;
    return h ? &h->value : nullptr;
  }
  // The JSON text when the value is held as text (decoded, or made by raw()).
  const std::string* rawJson() const;

  void write(JsonWriter& w) const {
    if (held_) {
      held_->write(w);
    } else {
      w.null();
    }
  }
  // The value as compact JSON text ("null" when empty).
  std::expected<std::string, std::string> toJson() const;

 private:
  struct Base {
    virtual ~Base() = default;
    virtual std::unique_ptr<Base> clone() const = 0;
    virtual void write(JsonWriter& w) const = 0;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    std::unique_ptr<Base> clone() const override { return std::make_unique<Holder>(value); }
    void write(JsonWriter& w) const override { Codec<T>::write(w, value); }
    T value;
  };
  struct RawHolder;

  std::unique_ptr<Base> held_;
};

template <>
struct Codec<Any> {
  static void write(JsonWriter& w, const Any& v) { v.write(w); }
  static bool read(JsonReader& r, Any& v);
  static bool empty(const Any& v) { return v.empty(); }
  static std::string typeName() { return "any"; }
};

}  // namespace utils
