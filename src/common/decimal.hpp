// Decimal number texts: the one strict reader of a decimal floating-point
// literal and the one writer of a double in its shortest round-trip form.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// Reads the whole of `text` as a decimal floating-point literal: an optional
// "+" or "-", then digits with an optional "." anywhere among them (at least
// one digit: "5.", ".5"), then an optional exponent ("e" or "E", an optional
// sign, one or more digits); or the words "inf", "infinity" and "nan" in any
// letter case, also signed. Anything else (white space included, hex forms,
// "nan(...)", a second point) gives no value.
std::optional<double> parse_decimal_f64(std::string_view text);

// The shortest text that reads back as exactly `value`, laid out as a JSON
// number: plain digits with a ".0" for whole values ("2.0", "1000000.0"),
// a plain fraction down to 1e-5 ("0.00001"), and an exponent outside that
// span ("1e16", "1.5e-7", "-2.5e21"). Infinite and not-a-number values,
// which JSON cannot hold, give "null".
std::string format_f64_shortest(double value);

}  // namespace common
