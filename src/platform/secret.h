// A secret text (PIN, password): its bytes are wiped when the object drops them, and it has no
// implicit conversion to a plain string, so a secret cannot slip into a log line or a command word
// by accident. Reading it is explicit: view().
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

// Overwrites `size` bytes at `data` in a way the compiler may not elide.
void wipeBytes(void* data, std::size_t size) noexcept;

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : text_(text) {}
  // Takes the caller's string and wipes what the caller passed in.
  static Secret adopt(std::string& text) {
    Secret s(text);
    wipeBytes(text.data(), text.size());
    text.clear();
    return s;
  }
  Secret(const Secret& other) : text_(other.text_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      clear();
      text_ = other.text_;
    }
    return *this;
  }
  Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      clear();
      text_ = std::move(other.text_);
      other.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  std::string_view view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  std::size_t size() const noexcept { return text_.size(); }
  friend bool operator==(const Secret& a, const Secret& b) noexcept { return a.text_ == b.text_; }

  void clear() noexcept {
    // Wipe the whole capacity: a shorter text may have left older bytes behind it.
    wipeBytes(text_.data(), text_.capacity());
    text_.clear();
  }

 private:
  std::string text_;
};

}  // namespace platform
