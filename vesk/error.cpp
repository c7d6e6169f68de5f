/*
 * Builds error texts and walks the chains of errors that wrap one another. A pattern is expanded
 * by format_args, which takes the arguments in order, sends %q texts through quote and hands the
 * error of a %w back to its caller as the cause. Errors share immutable nodes, and the identity of
 * a node, not its text, is what a sentinel comparison relies on.
 */
#include "vesk/error.h"

#include "vesk/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cstdio>

namespace lumetto::vesk {
namespace {

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(char32_t cp) {
  // Spaces belong to none of the categories in the mask, so this one is let through by hand;
  // others, such as the no-break space, get escaped.
  if (cp == U' ') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*x", prefix, digits, value);
  out += buf;
}

}  // namespace

const std::string& Error::text() const {
  // Gives an empty error something to return a reference to that outlives the call.
  static const std::string none;
  return node_ ? node_->text : none;
}

bool Error::is(const Error& target) const {
  // An empty target matches just an empty error.
  if (!target) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    // Compares node addresses: a copy of an error matches, a second error made with the same text
    // does not.
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = decode_utf8(text, i);
    // No character decodes here, so one byte is escaped and decoding resumes at the next; the rest
    // of the text is kept.
    if (n == 0) {
      append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, n));
        } else if (cp < 0x80) {
          // Other ASCII control characters take the short form: the escape character becomes \x1b.
          append_hex(out, "\\x", cp, 2);
        } else if (cp < 0x10000) {
          append_hex(out, "\\u", cp, 4);
        } else {
          append_hex(out, "\\U", cp, 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string format_args(std::string_view pattern, const FormatArg* args, std::size_t count,
                        Error* wrapped) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    const char verb = pattern[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Too few arguments leave a mark such as "%!s(MISSING)" in the text instead of failing;
    // surplus ones are ignored.
    if (next == count) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const auto& value = args[next++].value_;
    std::string text;
    // The argument's own type decides its text, not the verb: %d with a string prints the string.
    // Only q and w change anything further on.
    if (auto* s = std::get_if<std::string_view>(&value)) {
      text = *s;
    } else if (auto* n = std::get_if<std::int64_t>(&value)) {
      text = std::to_string(*n);
    } else if (auto* x = std::get_if<double>(&value)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, *x);
      text.assign(buf, r.ptr);
    } else if (auto* e = std::get_if<const Error*>(&value)) {
      text = (*e)->text();
      if (!**e) text = "%!" + std::string(1, verb) + "(<nil>)";
      // The first non-empty %w error is kept; a later one adds its text alone. `wrapped` is null
      // when called from format().
      if (verb == 'w' && wrapped && !*wrapped) *wrapped = **e;
    }
    out += verb == 'q' ? quote(text) : text;
  }
  return out;
}

const Error& context_canceled() {
  // Made once and kept, so every copy shares one node and is() recognises it.
  static const Error e = Error::make("context canceled");
  return e;
}

const Error& context_deadline_exceeded() {
  static const Error e = Error::make("context deadline exceeded");
  return e;
}

}  // namespace lumetto::vesk
