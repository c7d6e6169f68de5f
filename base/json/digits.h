// Internal: shortest decimal digits of a float, from std::to_chars.
#pragma once

#include <string>

namespace lumetto::json::detail {

struct Digits {
  char digits[20];   // d1 d2 ... dn, d1 not zero, no trailing zeros
  int count = 0;     // n
  int exponent = 0;  // the power of ten of d1
};

// x must be finite and not zero; the sign is ignored.
Digits shortest_digits(float x);
Digits shortest_digits(double x);

// Plain notation of the digits: "12.25", "0.06", "60" (with_fraction adds ".0" to whole numbers).
void append_plain(std::string& out, const Digits& d, bool with_fraction);
// d1[.d2...dn]e[sign]exponent; plus_sign writes "e+13" instead of "e13".
void append_scientific(std::string& out, const Digits& d, bool plus_sign);

}  // namespace lumetto::json::detail
