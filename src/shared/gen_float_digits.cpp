// Decimal digits come from plain double arithmetic: scaling by powers of ten
// from three small tables, then 8-digit groups. No big-number arithmetic:
// each scaling and group step rounds, so from about the 10th significant
// digit on the digits are those of this arithmetic and may differ from an
// exact expansion of the binary value (%.0f of 3919621514067968.0 prints
// ...969). These steps decide every digit the program prints, so they stay
// as they are. Every product must be rounded on its own (the build forbids
// FMA contraction), or the digits change.
#include "gen_float_digits.h"

#include <string.h>

#include "gen_types.h"

namespace gen_float {
namespace {

const int SCALE_STEPS = 3;
const int SCALE_STEP[SCALE_STEPS] = {100, 10, 1};
const double LARGE_THRESHOLD[SCALE_STEPS] = {1e108, 1e18, 1e8};
const double LARGE_FACTOR[SCALE_STEPS] = {1e-100, 1e-10, 0.1};
const double SMALL_THRESHOLD[SCALE_STEPS] = {1e-92, 0.01, 1.0};
const double SMALL_FACTOR[SCALE_STEPS] = {1e100, 1e10, 10.0};
const double GROUP_FACTOR = 100000000.0;
const u32 GROUP_TOP_POWER = 10000000;

const int HEX_FRACTION_DIGITS = 13;
const int HEX_FRACTION_BITS = 52;
const u64 HEX_FRACTION_MASK = ((u64)1 << HEX_FRACTION_BITS) - 1;
const int DOUBLE_BIAS = 1023;

// Brings a positive x into [1, 1e8); returns the power of ten taken out.
int scale_to_group_range(double *x) {
  int exponent = 0;
  if (*x >= LARGE_THRESHOLD[SCALE_STEPS - 1]) {
    for (int i = 0; i < SCALE_STEPS; i++)
      while (*x >= LARGE_THRESHOLD[i]) {
        *x *= LARGE_FACTOR[i];
        exponent += SCALE_STEP[i];
      }
  } else if (*x < 1.0) {
    for (int i = 0; i < SCALE_STEPS; i++)
      while (SMALL_THRESHOLD[i] > *x) {
        *x *= SMALL_FACTOR[i];
        exponent -= SCALE_STEP[i];
      }
  }
  return exponent;
}

// Takes the next group of up to 8 digits off the scaled value.
u32 next_group(double *x) {
  u32 group = (u32)*x;
  *x = (*x - group) * GROUP_FACTOR;
  return group;
}

// Adds one to digit[last], carrying leftwards; true when the first digit
// overflowed (all digits are then '0').
bool carry_into(char *digit, int last) {
  for (int i = last; i >= 0; i--) {
    if (digit[i] != '9') {
      digit[i]++;
      return false;
    }
    digit[i] = '0';
  }
  return true;
}

// Keeps n digits, rounding half up on the next generated one.
void round_digits(DecimalDigits *d, int n, int limit, DigitMode mode) {
  if (n < 0) {
    d->count = 0;
    return;
  }
  if (n > limit) {
    d->count = DIGIT_LIMIT;
    return;
  }
  d->count = n;
  if (d->digit[n] < '5') return;
  if (n == 0 || carry_into(d->digit, n - 1)) {
    d->digit[0] = '1';
    d->exponent++;
    if (n == 0)
      d->count = 1;
    else if (mode == FRACTION_DIGITS)
      d->digit[d->count++] = '0';
  }
}

void write_exponent(char *text, char letter, int exponent, int min_digits) {
  char *p = text;
  *p++ = letter;
  *p++ = exponent < 0 ? '-' : '+';
  unsigned magnitude = exponent < 0 ? 0u - (unsigned)exponent : (unsigned)exponent;
  char reversed[12];
  int n = 0;
  while (magnitude != 0 || n < min_digits) {
    reversed[n++] = (char)('0' + magnitude % 10);
    magnitude /= 10;
  }
  while (n > 0) *p++ = reversed[--n];
  *p = '\0';
}

void copy_digits(const DecimalDigits &d, FloatText *t) {
  memcpy(t->digits, d.digit, (size_t)d.count);
}

int min_int(int a, int b) { return a < b ? a : b; }

// 'f': the digits of a fraction-mode run with n = precision.
void layout_fixed(const DecimalDigits &d, int precision, bool alternate, FloatText *t) {
  copy_digits(d, t);
  if (d.exponent <= 0) {
    t->int_zeros = 1;
    t->fraction_lead_zeros = min_int(-d.exponent, precision);
  } else {
    t->int_digits = min_int(d.count, d.exponent);
    t->int_zeros = d.exponent - t->int_digits;
  }
  int fraction = precision - t->fraction_lead_zeros;
  t->fraction_digits = min_int(d.count - t->int_digits, fraction);
  t->fraction_zeros = fraction - t->fraction_digits;
  t->point = precision > 0 || alternate;
}

// 'e': the digits of a significant-digits run with n = precision + 1.
void layout_exponent(const DecimalDigits &d, int precision, bool zero, char letter, bool alternate,
                     FloatText *t) {
  copy_digits(d, t);
  t->int_digits = d.count > 0 ? 1 : 0;
  t->int_zeros = 1 - t->int_digits;
  t->fraction_digits = min_int(d.count - t->int_digits, precision);
  t->fraction_zeros = precision - t->fraction_digits;
  t->point = precision > 0 || alternate;
  write_exponent(t->exponent, letter, zero ? 0 : d.exponent - 1, 2);
}

void strip_trailing_zeros(FloatText *t, bool keep_point) {
  t->fraction_zeros = 0;
  while (t->fraction_digits > 0 && t->digits[t->int_digits + t->fraction_digits - 1] == '0')
    t->fraction_digits--;
  if (t->fraction_digits == 0) t->fraction_lead_zeros = 0;
  t->point = t->fraction_digits > 0 || keep_point;
}

void layout_fixed_conversion(double x, int precision, bool alternate, FloatText *t) {
  DecimalDigits d;
  decimal_digits(x, precision, FRACTION_DIGITS, &d);
  layout_fixed(d, precision, alternate, t);
}

void layout_exponent_conversion(double x, int precision, bool alternate, char letter, FloatText *t) {
  DecimalDigits d;
  decimal_digits(x, precision + 1, SIGNIFICANT_DIGITS, &d);
  layout_exponent(d, precision, x == 0, letter, alternate, t);
}

// 'g': the exponent after rounding to p significant digits picks the form.
void layout_general(double x, int precision, bool alternate, char letter, FloatText *t) {
  int p = precision == 0 ? 1 : precision;
  DecimalDigits d;
  decimal_digits(x, p, SIGNIFICANT_DIGITS, &d);
  if (-4 < d.exponent && d.exponent <= p)
    layout_fixed_conversion(x, x == 0 && alternate ? p - 1 : p - d.exponent, alternate, t);
  else
    layout_exponent(d, p - 1, false, letter, alternate, t);
  if (!alternate) strip_trailing_zeros(t, false);
}

// 'a': hexadecimal significand, rounded half up below 13 fraction digits.
void layout_hex(double x, int precision, bool trim, bool alternate, bool upper, FloatText *t) {
  u64 bits;
  memcpy(&bits, &x, sizeof bits);
  int biased = (int)(bits >> HEX_FRACTION_BITS) & 0x7ff;
  u64 significand = bits & HEX_FRACTION_MASK;
  int exponent = 0;
  if (biased != 0) {
    significand |= (u64)1 << HEX_FRACTION_BITS;
    exponent = biased - DOUBLE_BIAS;
  } else if (significand != 0) {
    exponent = 1 - DOUBLE_BIAS;
  }
  if (precision < HEX_FRACTION_DIGITS) significand += (u64)1 << (HEX_FRACTION_BITS - 1 - 4 * precision);

  const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  t->prefix = upper ? "0X" : "0x";
  t->digits[0] = hex[significand >> HEX_FRACTION_BITS];
  t->int_digits = 1;
  t->fraction_digits = min_int(precision, HEX_FRACTION_DIGITS);
  for (int i = 0; i < t->fraction_digits; i++)
    t->digits[1 + i] = hex[(significand >> (HEX_FRACTION_BITS - 4 - 4 * i)) & 15];
  t->fraction_zeros = precision - t->fraction_digits;
  t->point = precision > 0 || alternate;
  if (trim) strip_trailing_zeros(t, alternate);
  write_exponent(t->exponent, upper ? 'P' : 'p', exponent, 1);
}

}  // namespace

void decimal_digits(double x, int n, DigitMode mode, DecimalDigits *out) {
  int exponent = x != 0 ? scale_to_group_range(&x) : 0;
  u32 group = next_group(&x);
  int limit = mode == SIGNIFICANT_DIGITS && n <= DIGIT_LIMIT ? n : DIGIT_LIMIT;

  // The leading group counts towards the exponent whether or not its digits
  // fit under the limit.
  int pos = 0;
  for (u32 power = GROUP_TOP_POWER; power != 0; power /= 10) {
    if (group < power) continue;
    if (pos <= limit) out->digit[pos++] = (char)('0' + group / power % 10);
    exponent++;
  }
  if (mode == FRACTION_DIGITS) {
    n += exponent;
    limit = min_int(n, DIGIT_LIMIT);
  }
  while (pos <= limit) {
    group = next_group(&x);
    for (u32 power = GROUP_TOP_POWER; power != 0 && pos <= limit; power /= 10)
      out->digit[pos++] = (char)('0' + group / power % 10);
  }
  out->exponent = exponent;
  round_digits(out, n, limit, mode);
}

void layout_float(double magnitude, char conversion, int precision, bool alternate, FloatText *text) {
  memset(text, 0, sizeof *text);
  text->prefix = "";
  bool upper = conversion >= 'A' && conversion <= 'Z';
  bool given = precision >= 0;
  int p = given ? precision : 6;
  switch (upper ? conversion - 'A' + 'a' : conversion) {
    case 'e':
      layout_exponent_conversion(magnitude, p, alternate, upper ? 'E' : 'e', text);
      break;
    case 'f':
      layout_fixed_conversion(magnitude, p, alternate, text);
      break;
    case 'g':
      layout_general(magnitude, p, alternate, upper ? 'E' : 'e', text);
      break;
    default:
      layout_hex(magnitude, given ? precision : HEX_FRACTION_DIGITS, !given, alternate, upper, text);
      break;
  }
}

}  // namespace gen_float
