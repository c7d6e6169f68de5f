// Errors as values in the library's own style: a text, an optional typed payload
// and an optional cause. A wrapping error's text already holds its cause's text;
// callers search the chain for a payload type (`find`) or a sentinel (`is`).
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error/result.h"

namespace lumetto::vesk {

class Error {
 public:
  Error() = default;  // no error

  // A plain error with its text.
  static Error make(std::string text) { return Error(std::move(text), {}, {}); }
  // An error whose text (which should already hold the cause's text) wraps `cause`.
  static Error wrap(std::string text, Error cause) {
    return Error(std::move(text), {}, std::move(cause));
  }
  // An error carrying a typed payload; `find<T>` reaches it through any wrapper.
  template <class T>
  static Error with(T payload, std::string text, Error cause = {}) {
    return Error(std::move(text), std::any(std::move(payload)), std::move(cause));
  }

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  // The wrapped error, or no error.
  Error cause() const;

  // The first payload of type T in the chain (this error first), or null.
  template <class T>
  const T* find() const;
  // The payload of this error itself (not of its causes), or null.
  template <class T>
  const T* payload() const;
  // Whether `target` (the same error object, as a sentinel is) is in the chain.
  bool is(const Error& target) const;

 private:
  struct Node;
  Error(std::string text, std::any payload, Error cause);
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  std::any payload;
  Error cause;
};

inline Error Error::cause() const { return node_ ? node_->cause : Error(); }

template <class T>
const T* Error::find() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

template <class T>
const T* Error::payload() const {
  return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
}

inline Error::Error(std::string text, std::any payload, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(payload), std::move(cause)})) {}

// A value or an Error.
template <class T>
using Expected = Result<T, Error>;
// Empty on success.
using Status = Error;

// One argument of errorf/format: a text, an integer, a real or an error.
class FormatArg {
 public:
  FormatArg(std::string_view s) : value_(s) {}
  FormatArg(const std::string& s) : value_(std::string_view(s)) {}
  FormatArg(const char* s) : value_(std::string_view(s)) {}
  template <class I>
    requires std::is_integral_v<I>
  FormatArg(I n) : value_(static_cast<std::int64_t>(n)) {}
  FormatArg(double x) : value_(x) {}
  FormatArg(const Error& e) : value_(&e) {}

 private:
  friend std::string format_args(std::string_view, const FormatArg*, std::size_t, Error*);
  std::variant<std::string_view, std::int64_t, double, const Error*> value_;
};

// Formats with the verbs %s and %v (text; an error's text), %q (quoted text),
// %d (decimal) and %w (an error's text); "%%" is a percent sign. The error of the
// first %w becomes the cause in `errorf`.
std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count,
                        Error* wrapped);

template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  return format_args(pattern, list, sizeof...(A), nullptr);
}

template <class... A>
Error errorf(std::string_view pattern, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
  Error cause;
  std::string text = format_args(pattern, list, sizeof...(A), &cause);
  return Error::wrap(std::move(text), std::move(cause));
}

// A text in double quotes with backslash escapes: \a \b \f \n \r \t \v \\ \", other
// control or unprintable characters as \u or \U escapes, invalid bytes as \x escapes.
std::string quote(std::string_view text);

// Sentinels.
const Error& context_canceled();           // "context canceled"
const Error& context_deadline_exceeded();  // "context deadline exceeded"

}  // namespace lumetto::vesk
