#pragma once
// The float texts of the file and wire forms. Three forms exist and they are
// easy to mix up: JSON writes f32 in its shortest form ("0.85", "1.0",
// "1e-7"); the TOML files widen f32 to f64 and write the shortest f64 form
// without exponent ("0.8500000238418579", "1.0"); messages drop the ".0".

#include <string>

namespace do_zave::detail {

// Shortest round-trip form in the compact JSON style: exponent only for very
// large or small magnitudes, ".0" on whole numbers. Non-finite values are the
// caller's business.
std::string json_f32_text(float v);
std::string json_f64_text(double v);

// Shortest round-trip digits written out without exponent, no ".0" added.
std::string f64_plain(double v);

// The TOML form of a float: shortest f64 digits without exponent, ".0" on
// whole numbers, and nan / inf / -inf for the special values.
std::string toml_f64_text(double v);

// The f64 form used where an error message quotes a float it found:
// "1.5", "3.0", "inf", "NaN".
std::string f64_with_point(double v);

// Nearest f32, without the undefined behaviour of an out-of-range cast.
float narrow_to_f32(double v);

}  // namespace do_zave::detail
