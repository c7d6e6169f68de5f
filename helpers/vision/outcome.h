// Answers and failures of one helper run.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

namespace lumetto::vision_helper {

// The failure line: a short code ("usage", "file", "failed", "no_subject") and an English text.
struct Failure {
  std::string code;
  std::string message;
};

// An answer object; keys stay in the order they are set.
using Answer = nlohmann::ordered_json;

// A value, or the failure that ends the run.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

// What a subcommand ends with.
using Reply = Outcome<Answer>;

}  // namespace lumetto::vision_helper
