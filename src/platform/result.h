#pragma once
// Errors travel as values: an operation answers its value or the user-facing text.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumacast {

// A user-facing error text, kept apart from plain strings so that a value of
// type std::string is never mistaken for an error.
struct Message {
  std::string text;
};

inline Message message(std::string text) {
  return Message{std::move(text)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Message error) : v_(std::in_place_index<1>, std::move(error)) {}
  // A result of another value type that converts to this one.
  template <class U,
            std::enable_if_t<!std::is_same_v<U, T> && std::is_convertible_v<U&&, T>, int> = 0>
  Result(Result<U>&& other)
      : v_(other.ok() ? Variant(std::in_place_index<0>, T(std::move(other).value()))
                      : Variant(std::in_place_index<1>, std::move(other).take_error())) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  Message take_error() && { return std::get<1>(std::move(v_)); }

 private:
  using Variant = std::variant<T, Message>;
  Variant v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Message error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_->text; }
  Message take_error() && { return std::move(*error_); }

 private:
  std::optional<Message> error_;
};

using Status = Result<void>;

}  // namespace lumacast
