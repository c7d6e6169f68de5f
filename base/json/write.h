// The compact JSON writer and the number text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumetto::json {

// Stored form of an f32: the shortest digits that read back as the same f32, plain
// from 1e-6 to below 1e13 ("60.0", "0.06", "-0.0"), else "1e-7", "1.5e+13";
// a NaN or an infinity is written null.
void write_f32(std::string& out, float x);
// A decimal integer.
void write_uint(std::string& out, std::uint64_t n);
void write_int(std::string& out, std::int64_t n);
// A JSON string: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx, the rest as is.
void write_string(std::string& out, std::string_view text);
// Shortest f64 that reads back as the same value, always with a fraction part or an
// exponent: "20.0", "0.05999999865889549", "1e-7", "1e16"; non-finite is null.
void write_f64(std::string& out, double x);
// Widened form: an f32 held exactly as f64 and written by write_f64 (0.06f gives
// 0.05999999865889549).
inline void write_widened(std::string& out, float x) { write_f64(out, static_cast<double>(x)); }

// Compact text of an nlohmann value (members in the value's order, floats by
// write_f64, strings by write_string).
void write_value(std::string& out, const nlohmann::json& value);
std::string to_text(const nlohmann::json& value);

// Message form of an f32: shortest digits, never an exponent, no ".0":
// "0.5", "2", "86400", "0.0000001", "-0", "NaN", "inf", "-inf".
std::string message_number(float x);
// Erase-rectangle form of an f32: shortest digits with a fraction part ("1.0",
// "0.25"), an exponent below 1e-4 or from 1e16 on ("1e-5", "1e16"), "NaN", "inf".
std::string rect_number(float x);

}  // namespace lumetto::json
