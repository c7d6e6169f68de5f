/*
 * Converts durations to text and back with integer nanoseconds, using floating point just for the
 * fraction when reading. Writing fills a buffer from its end towards its start, smallest unit
 * first, so no length has to be known beforehand. Reading consumes one number-and-unit pair per
 * round and adds it to an unsigned total, with the sign applied at the very end.
 */
#include "vesk/duration.h"

#include <cstdint>
#include <limits>

namespace lumetto::vesk {
namespace {

// Writes v / 10^precision with its fraction, trailing zeros dropped, into buf
// ending at w; gives the new start and v / 10^precision.
int write_fraction(char* buf, int w, std::uint64_t& v, int precision) {
  // Stays false through the trailing zeros, which are thus dropped. With v = 1500 and precision 3
  // the digits come as 0, 0, 5, so ".5" is written and v ends as 1.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int write_int(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet "1m0s" needs its digit.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds d) {
  // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  int w = sizeof buf;
  const std::int64_t n = d.count();
  const bool negative = n < 0;
  // Negated as unsigned, because the smallest 64-bit value has no positive signed counterpart.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u < 1'000'000'000) {
    // Below one second: the largest of ns, µs, ms that keeps a leading digit.
    int precision = 0;
    buf[--w] = 's';
    // Keeps one byte before the 's' for the prefix letter, which is filled in once the unit is
    // known.
    --w;
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      precision = 3;
      // "µ" is two bytes in UTF-8.
      buf[w] = static_cast<char>(0xB5);
      buf[--w] = static_cast<char>(0xC2);
    } else {
      precision = 6;
      buf[w] = 'm';
    }
    w = write_fraction(buf, w, u, precision);
    w = write_int(buf, w, u);
  } else {
    buf[--w] = 's';
    w = write_fraction(buf, w, u, 9);
    // write_fraction has already reduced u to whole seconds. For 3723.5 s, u is 3723 here: 3
    // seconds, then 62 minutes give 2, then 1 hour, so "1h2m3.5s".
    w = write_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = write_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = write_int(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Expected<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return fail(errorf("time: invalid duration %q", orig)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  // One more than the largest positive count, since the most negative duration has exactly this
  // magnitude; the check after the loop refuses it without a minus sign.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    // The integer part.
    std::size_t i = 0;
    std::uint64_t whole = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before multiplying. The flag sticks, so a value that wraps on later digits is still
      // refused.
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool had_whole = i > 0;
    // The fraction, kept to what fits.
    std::uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      const std::size_t start = i;
      bool fits = true;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Once a digit no longer fits, it and the later ones are read but dropped, which keeps
        // frac and scale in step.
        if (fits && frac <= (std::numeric_limits<std::uint64_t>::max() - 9) / 10 &&
            scale < 1e18) {
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        } else {
          fits = false;
        }
        ++i;
      }
      had_frac = i > start;
    }
    if (!had_whole && !had_frac) return invalid();
    // The unit.
    std::size_t u = i;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) ++u;
    // The unit runs up to the next digit or dot, so "1h30m" splits after the h, while "1h 30m" has
    // the unknown unit "h " with its space.
    const std::string_view unit = text.substr(i, u - i);
    if (unit.empty()) return fail(errorf("time: missing unit in duration %q", orig));
    std::uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      per = 1000;
    } else if (unit == "ms") {
      per = 1'000'000;
    } else if (unit == "s") {
      per = 1'000'000'000;
    } else if (unit == "m") {
      per = 60'000'000'000;
    } else if (unit == "h") {
      per = 3'600'000'000'000;
    } else {
      return fail(errorf("time: unknown unit %q in duration %q", unit, orig));
    }
    // Dividing the limit instead of multiplying first keeps the product below from overflowing.
    if (whole > kMax / per) return invalid();
    std::uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h", 5 * (3.6e12 / 10) adds 1.8e12 to 3.6e12. The cast cuts off parts of a
      // nanosecond, so "0.5ns" is zero.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
    text.remove_prefix(u);
  }
  if (total == kMax && !negative) return invalid();
  const std::int64_t signed_total =
      negative ? static_cast<std::int64_t>(0 - total) : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(signed_total);
}

}  // namespace lumetto::vesk
