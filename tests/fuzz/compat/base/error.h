#pragma once
// For fuzz targets that compile library sources on their own: the clang of
// the libFuzzer build has no std::expected, so there the error values get
// the smallest stand-in those sources use. Everywhere else this is the
// real header.
#include <version>

#if defined(__cpp_lib_expected)
#include_next "base/error.h"
#else

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Unexpected {
  Error error;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

inline Unexpected fail(std::string text) { return Unexpected{Error(std::move(text))}; }

}  // namespace base

#endif
