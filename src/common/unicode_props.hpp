// Unicode character properties that utf8proc does not give directly:
// Alphabetic, Uppercase and the regular-expression word character. All take a
// Unicode scalar value; values outside the code space are none of them.
#pragma once

namespace common {

// The Alphabetic property: letters (L*), letter numbers (Nl) and
// Other_Alphabetic (mostly the combining vowel signs of many scripts).
bool is_alphabetic(char32_t cp);

// The Uppercase property: Lu and Other_Uppercase (Roman numerals, circled and
// squared capital letters).
bool is_uppercase(char32_t cp);

// A decimal digit (Nd), a letter number (Nl) or another number (No).
bool is_number(char32_t cp);

// The word character of Unicode regular expressions: Alphabetic, marks (M*),
// decimal digits (Nd), connector punctuation (Pc) and the joiners U+200C/D.
bool is_word_char(char32_t cp);

}  // namespace common
