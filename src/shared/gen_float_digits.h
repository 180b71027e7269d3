// Text of doubles for the printf engine: the decimal digit generator, which
// decides every digit the program prints, and the layout of the 'e', 'f',
// 'g' and 'a' conversions. Only gen_format.cpp uses it.
#ifndef GEN_FLOAT_DIGITS_H
#define GEN_FLOAT_DIGITS_H

namespace gen_float {

// At most this many significant digits are kept; one more is generated to
// round on.
const int DIGIT_LIMIT = 56;

enum DigitMode {
  SIGNIFICANT_DIGITS,  // n digits in all
  FRACTION_DIGITS,     // n digits after the decimal point
};

struct DecimalDigits {
  char digit[DIGIT_LIMIT + 2];  // '0'..'9', not NUL-terminated
  int count;                    // digits kept, rounded
  int exponent;                 // the value is 0.d1d2d3... x 10^exponent
};

// Runs the generator on a non-negative finite magnitude.
void decimal_digits(double magnitude, int n, DigitMode mode, DecimalDigits *out);

// A finite number laid out as the conversion prints it, without sign or
// padding: prefix, integer part, point, fraction, exponent. Digit counts
// index `digits`, integer digits first; the zero counts stand for '0's that
// follow the digits they name.
struct FloatText {
  const char *prefix;  // "", or "0x"/"0X" for 'a'
  char digits[64];
  int int_digits;
  int int_zeros;
  bool point;
  int fraction_lead_zeros;
  int fraction_digits;
  int fraction_zeros;
  char exponent[8];  // "e+05", "P-1022" or ""
};

// conversion is 'e', 'f', 'g' or 'a' in either case; a negative precision
// means none was given.
void layout_float(double magnitude, char conversion, int precision, bool alternate, FloatText *text);

}  // namespace gen_float

#endif
