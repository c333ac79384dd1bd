// How every function in service/ that can fail says so: it returns a
// Result<T>, which holds either the value (T) or a ServiceError, a code and a
// message (or Result<T, E> with an error type E of its own, below). There is no other way: no
// exceptions, no out-parameters, no error fields, no empty values that stand for a failure. One way
// for the whole folder, the same at start-up and on the request path, because C++20 has no
// std::expected and the callers everywhere want the same two things: did it work, and if not, what
// to tell (a log line, a message and an exit code, or an answer to a client).
//
// ServiceError::code is the errno of the system call that failed (0 when
// none did); ServiceError::message is a text for people, in full: callers
// print it or send it as it is. A failure that means something else has a
// type of its own, so that no number is taken for another kind: a request
// head refused with an HTTP status is a Refusal (service/request_head.h), a
// speech request's fault with its err_no a SpeechFault and a token request's
// fault a TokenRefusal (service/protocol.h).
//
// A question with a yes or no answer (IsUtf8, TokenStore::IsValid) and a
// lookup that may find nothing (FindVoice, FindParam) do not fail, and
// answer with a bool or a null pointer.
//
//   Result<int> Half(int n) {
//     if (n % 2 != 0) return ServiceError{0, "odd"};
//     return n / 2;
//   }
//   Half(4) -> *result == 2;  Half(3) -> !result, result.Error().message == "odd"
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sonavel::service {

struct ServiceError {
  int code = 0;  // errno, 0 when no system call failed
  std::string message;
  bool operator==(const ServiceError&) const = default;
};

// An HTTP status code (200, 431, ...): a type of its own, never an errno.
struct HttpStatus {
  int code = 0;
  bool operator==(const HttpStatus&) const = default;
};

template <typename T, typename E = ServiceError>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }

  // The value; only when Ok().
  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  // The value, or `other` after a failure.
  T value_or(T other) const& { return Ok() ? std::get<0>(state_) : std::move(other); }
  T value_or(T other) && { return Ok() ? std::get<0>(std::move(state_)) : std::move(other); }

  // The error; only when !Ok().
  const E& Error() const { return std::get<1>(state_); }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> state_;
};

// Success without a value, or an error.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}

  bool Ok() const { return !error_.has_value(); }
  explicit operator bool() const { return Ok(); }
  // Only when !Ok().
  const E& Error() const { return *error_; }

  bool operator==(const Result&) const = default;

 private:
  std::optional<E> error_;
};

// `error`, with the failure of a clean-up step after it (closing, removing)
// added to its message; `error` as it is when the clean-up worked.
inline ServiceError Also(ServiceError error, const Result<void>& cleanup) {
  if (!cleanup) error.message += " (and " + cleanup.Error().message + ")";
  return error;
}

}  // namespace sonavel::service
