// unique_ptr deleters for C libraries that hand out objects with a free function of their own
// (OpenSSL's *_free and the like), so each holder is one line where it is needed.
#pragma once

namespace utils {

template <auto Free>
struct FreeDeleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

}  // namespace utils
