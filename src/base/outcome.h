// Outcome<T>: the value of an operation or its final error text.
//
// Errors are values from end to end: an error text is complete where it is made
// and every caller passes it on unchanged. No exception crosses a module boundary.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace kavri {

// What kind of failure a text reports, for callers that act on it; the text
// alone is what reaches the response.
enum class FailureCode : std::uint8_t {
  Other,
  Conflict,     // the store is not at the revision the caller named
  NotFound,     // the thing looked for does not exist (a file, a key item)
  Corrupt,      // stored data that cannot be used as it is
  Unavailable,  // a resource the step needs is not there (memory, the credential store)
};

// A final, human-readable error text, and its kind.
struct Failure {
  std::string text;
  FailureCode code = FailureCode::Other;
};

inline Failure fail(std::string text, FailureCode code = FailureCode::Other) { return Failure{std::move(text), code}; }

template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }

  const T& value() const& { return std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const std::string& error() const { return std::get<1>(state_).text; }
  FailureCode code() const { return ok() ? FailureCode::Other : std::get<1>(state_).code; }
  bool is(FailureCode code) const { return !ok() && std::get<1>(state_).code == code; }
  // Hands the failure on to a caller with another result type.
  Failure failure() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Failure> state_;
};

// Success without a value, or an error text.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : failure_(std::move(failure)), failed_(true) {}

  bool ok() const { return !failed_; }
  const std::string& error() const { return failure_.text; }
  FailureCode code() const { return failure_.code; }
  bool is(FailureCode code) const { return failed_ && failure_.code == code; }
  Failure failure() && { return std::move(failure_); }

 private:
  Failure failure_;
  bool failed_ = false;
};

using Status = Outcome<void>;

}  // namespace kavri
