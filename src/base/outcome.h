// Outcome<T>: the value of an operation or its final error text.
//
// Errors are values from end to end: an error text is complete where it is made
// and every caller passes it on unchanged. No exception crosses a module boundary.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kavri {

// A final, human-readable error text.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

  bool ok() const { return state_.index() == 0; }

  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const std::string& error() const { return std::get<1>(state_); }
  // Hands the error text on to a caller with another result type.
  Failure failure() && { return Failure{std::get<1>(std::move(state_))}; }

 private:
  std::variant<T, std::string> state_;
};

// Success without a value, or an error text.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : error_(std::move(failure.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string& error() const { return error_; }
  Failure failure() && { return Failure{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Outcome<void>;

}  // namespace kavri
