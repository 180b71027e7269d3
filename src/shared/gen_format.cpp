// The program's printf engine. One interpreter of the format writes through
// an Output object. For the string printers it copies whole runs straight
// into the buffer; for any other caller it hands the characters one by one
// to the caller's sink. A sink call per character would cost a bounded
// print most of its time.
#include "gen_format.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

#include "gen_float_digits.h"
#include "gen_string.h"
#include "plat_locale.h"

namespace {

// Stands for a precision that was not given. It cannot clash with a real one, because parse_number
// yields nothing below 0 and take_star_precision turns every negative argument into this value.
const int NO_PRECISION = -32000;

// Float precisions stop here: the digit generator adds the decimal exponent
// to the precision in an int. The text of a larger one could not be counted
// in an int anyway.
const int FLOAT_PRECISION_LIMIT = INT_MAX - 1024;

// The count grows by every character produced, while the room shrinks only by those stored, so a
// text that was cut off still reports its full length. The next position and the room must move
// together.
class Output {
  static const size_t SHORT_RUN = 16;

 public:
  // Stores at most room characters at buffer and counts the rest.
  static Output to_buffer(char *buffer, size_t room) { return Output(buffer, room, NULL, NULL); }
  // Hands every character to put; only counts when put is NULL.
  static Output to_sink(void *sink, gen_putc_fn put) { return Output(NULL, 0, put, sink); }

  // The cast makes the value passed to a sink independent of whether plain char is signed: byte
  // 0xE9 is passed as -23.
  void put(char c) {
    count_++;
    if (put_ != NULL)
      put_((signed char)c, sink_);
    else if (room_ != 0) {
      *next_++ = c;
      room_--;
    }
  }

  void put_run(const char *text, size_t n) {
    count_ += n;
    if (put_ != NULL) {
      for (size_t i = 0; i < n; i++) put_((signed char)text[i], sink_);
      return;
    }
    // Clips the run to what is left: with room for 5 and a run of 8, 5 characters are stored while
    // the count has already grown by 8. With no room nothing is stored, so a NULL position is
    // never written through.
    size_t stored = n < room_ ? n : room_;
    room_ -= stored;
    // Most runs are a few characters: a loop beats a call to memcpy.
    if (stored >= SHORT_RUN) {
      memcpy(next_, text, stored);
      next_ += stored;
    } else {
      for (size_t i = 0; i < stored; i++) *next_++ = text[i];
    }
  }

  // Padding needs no buffer of its own, so a width or precision of any size can be filled
  // directly.
  void put_fill(char c, size_t n) {
    count_ += n;
    if (put_ != NULL) {
      for (size_t i = 0; i < n; i++) put_((signed char)c, sink_);
      return;
    }
    size_t stored = n < room_ ? n : room_;
    room_ -= stored;
    if (stored >= SHORT_RUN) {
      memset(next_, c, stored);
      next_ += stored;
    } else {
      for (size_t i = 0; i < stored; i++) *next_++ = c;
    }
  }

  size_t count() const { return count_; }
  // Where the next stored character would go (buffer outputs only).
  char *end() const { return next_; }

 private:
  Output(char *next, size_t room, gen_putc_fn put, void *sink)
      : next_(next), room_(room), put_(put), sink_(sink), count_(0) {}

  char *next_;
  size_t room_;
  gen_putc_fn put_;
  void *sink_;
  size_t count_;
};

// One conversion: its flags, width, precision, length and letter.
struct Conversion {
  // 0 means no width; a negative '*' argument has been turned into left plus a positive width
  // before it is stored here.
  int width;
  int precision;
  bool left;
  bool zero_pad;
  bool alternate;
  char sign;  // 0, '+' or ' '
  // Also set by 'll', but integer conversions look only at is64.
  bool wide;  // 'l': 16-bit characters for 'c' and 's'
  bool is64;
  bool h;
  bool hh;
  char letter;
};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char to_lower(char c) { return is_upper(c) ? (char)(c - 'A' + 'a') : c; }

bool parse_flag(char c, Conversion *conv) {
  switch (c) {
    case '-': conv->left = true; return true;
    case '+': conv->sign = '+'; return true;
    // A '+' wins over a blank in either order: the blank is taken only while no sign is set, and
    // '+' overwrites it.
    case ' ': if (conv->sign == 0) conv->sign = ' '; return true;
    case '0': conv->zero_pad = true; return true;
    case '#': conv->alternate = true; return true;
    default: return false;
  }
}

// Decimal digits. A number that overflows an int is no width or precision
// an argument could give either: it saturates at INT_MAX.
int parse_number(const char **p) {
  int value = 0;
  for (; **p >= '0' && **p <= '9'; (*p)++) {
    int digit = **p - '0';
    // The test runs before the multiplication, so the int never overflows. At 214748364 a
    // following 7 gives exactly INT_MAX, while an 8 exceeds the limit of 214748363 and saturates.
    // Once there, further digits keep it at INT_MAX.
    value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
  }
  return value;
}

void take_star_width(Conversion *conv, va_list *args) {
  int width = va_arg(*args, int);
  if (width < 0) {
    conv->left = true;
    // INT_MIN has no positive counterpart in an int, so negating it would overflow.
    conv->width = width == INT_MIN ? INT_MAX : -width;
  } else {
    conv->width = width;
  }
}

void take_star_precision(Conversion *conv, va_list *args) {
  int precision = va_arg(*args, int);
  // A negative argument counts as no precision at all, which differs from a precision of 0.
  conv->precision = precision < 0 ? NO_PRECISION : precision;
}

const char *parse_length(const char *p, Conversion *conv) {
  switch (*p) {
    case 'h':
      if (p[1] == 'h') {
        conv->hh = true;
        return p + 2;
      }
      conv->h = true;
      return p + 1;
    case 'l':
      conv->wide = true;
      if (p[1] == 'l') {
        conv->is64 = true;
        return p + 2;
      }
      return p + 1;
    case 'L':
    case 'j':
      conv->is64 = true;
      return p + 1;
    case 'I':
      // The tests stop at the first mismatch, so the third character is read only after a '6' and
      // the scan cannot run past the end of the format.
      if (p[1] == '6' && p[2] == '4') {
        conv->is64 = true;
        return p + 3;
      }
      return p + 1;
    case 'z':
    case 't':
      return p + 1;
    default:
      return p;
  }
}

// Parses what follows a '%'; returns the character after the conversion, or
// NULL when the format ends inside a conversion.
const char *parse_spec(const char *p, Conversion *conv, va_list *args) {
  while (parse_flag(*p, conv)) p++;
  // Arguments are taken in the order of the format: the width's '*', then the precision's, then
  // the value itself in convert. Taking them in another order would shift every later argument.
  if (*p == '*') {
    take_star_width(conv, args);
    p++;
  } else {
    conv->width = parse_number(&p);
  }
  conv->precision = NO_PRECISION;
  if (*p == '.') {
    p++;
    if (*p == '*') {
      take_star_precision(conv, args);
      p++;
    } else {
      // A point without digits gives precision 0, since parse_number returns 0 when it finds none.
      conv->precision = parse_number(&p);
    }
  }
  while (*p == ' ') p++;
  p = parse_length(p, conv);
  if (*p == '\0') return NULL;
  conv->letter = *p;
  return p + 1;
}

// Writes what precedes the body of a field: leading blanks, sign, prefix and
// zero padding. Returns the number of blanks to write after the body.
size_t open_field(Output &out, const Conversion &conv, bool zero_pad, char sign, const char *prefix,
                  size_t prefix_length, size_t body_length) {
  // Without a width there is nothing to pad, so the lengths need not be added up.
  if (conv.width == 0) {
    if (sign != 0) out.put(sign);
    out.put_run(prefix, prefix_length);
    return 0;
  }
  size_t length = (sign != 0 ? 1 : 0) + prefix_length + body_length;
  // The comparison comes first because the subtraction is unsigned and would wrap for a body
  // longer than the width.
  size_t pad = (size_t)conv.width > length ? (size_t)conv.width - length : 0;
  if (!conv.left && !zero_pad) out.put_fill(' ', pad);
  if (sign != 0) out.put(sign);
  out.put_run(prefix, prefix_length);
  // Blanks go before the sign and prefix, zeros after them. For "%+08d" with 42 the length is 3
  // and the pad 5, which gives "+0000042". With '-' neither is written here, so '-' overrides '0'.
  if (!conv.left && zero_pad) out.put_fill('0', pad);
  return conv.left ? pad : 0;
}

// The two digits of a number v below 100 start at offset 2 * v.
const char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of value backwards, ending at end; none for 0.
int decimal_digits_of(u64 value, char *end) {
  char *p = end;
  // Two digits are taken per division. 12345 stores "45", then "23", and leaves 1 for the single
  // digit below; 100 stores "00" and also leaves 1. A value from 10 to 99 ends at 0 and needs no
  // further digit.
  for (; value >= 10; value /= 100) {
    p -= 2;
    memcpy(p, DIGIT_PAIRS + 2 * (value % 100), 2);
  }
  if (value != 0) *--p = (char)('0' + value);
  return (int)(end - p);
}

// Each digit covers shift bits: 4 for hexadecimal, 3 for octal. Like the decimal version it writes
// backwards and yields no digit for 0.
int radix_digits_of(u64 value, int shift, bool upper, char *end) {
  const char *alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  u64 mask = ((u64)1 << shift) - 1;
  char *p = end;
  for (; value != 0; value >>= shift) *--p = alphabet[value & mask];
  return (int)(end - p);
}

const char *integer_prefix(const Conversion &conv, u64 value, int base) {
  if (!conv.alternate) return "";
  if (base == 16) return value == 0 ? "" : is_upper(conv.letter) ? "0X" : "0x";
  // For 0 the default precision already writes one '0', so a prefix would double it. Only with
  // precision 0, where no digit is written, does the prefix supply it.
  if (base == 8) return value != 0 || conv.precision == 0 ? "0" : "";
  return "";
}

void write_integer(Output &out, const Conversion &conv, u64 value, char sign, int base) {
  // The longest case is a 64-bit value in octal, 22 digits. Zeros demanded by the precision are
  // written separately and never enter this buffer.
  char buffer[24];
  char *end = buffer + sizeof buffer;
  int digits = base == 10 ? decimal_digits_of(value, end)
                          : radix_digits_of(value, base == 16 ? 4 : 3, is_upper(conv.letter), end);
  // The default of 1 is what prints "0" for the value 0, which has no digits of its own; an
  // explicit precision of 0 prints nothing for it.
  int precision = conv.precision == NO_PRECISION ? 1 : conv.precision;
  // A given precision switches off the '0' flag: "%08.3d" with 5 prints five blanks and "005".
  bool zero_pad = conv.zero_pad && conv.precision == NO_PRECISION;
  size_t zeros = precision > digits ? (size_t)(precision - digits) : 0;
  const char *prefix = integer_prefix(conv, value, base);
  size_t prefix_length = strlen(prefix);
  size_t trailing = open_field(out, conv, zero_pad, sign, prefix, prefix_length, zeros + digits);
  out.put_fill('0', zeros);
  out.put_run(end - digits, (size_t)digits);
  out.put_fill(' ', trailing);
}

u64 read_unsigned(const Conversion &conv, va_list *args) {
  if (conv.is64) return va_arg(*args, unsigned long long);
  // Arguments shorter than int arrive promoted, so a whole int is read and then narrowed: with
  // 'hh', 300 prints as 44.
  unsigned value = va_arg(*args, unsigned);
  if (conv.hh) return (u8)value;
  if (conv.h) return (u16)value;
  return value;
}

i64 read_signed(const Conversion &conv, va_list *args) {
  if (conv.is64) return va_arg(*args, long long);
  int value = va_arg(*args, int);
  // Narrowing keeps the sign of the short type: with 'hh', 200 becomes -56.
  if (conv.hh) return (signed char)value;
  if (conv.h) return (short)value;
  return value;
}

void write_signed(Output &out, const Conversion &conv, va_list *args) {
  i64 value = read_signed(conv, args);
  // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does not fit in
  // an i64.
  u64 magnitude = value < 0 ? 0 - (u64)value : (u64)value;
  write_integer(out, conv, magnitude, value < 0 ? '-' : conv.sign, 10);
}

// A character field: '0' pads it like a number.
void write_chars(Output &out, const Conversion &conv, const char *bytes, size_t n) {
  size_t trailing = open_field(out, conv, conv.zero_pad, 0, "", 0, n);
  out.put_run(bytes, n);
  out.put_fill(' ', trailing);
}

// The bytes of a 16-bit character in the current locale; a character the
// locale cannot express becomes '?'.
size_t wide_char_bytes(u16 unit, char *bytes) {
  mbstate_t state;
  // Each character starts from a fresh state, so the same unit gives the same bytes on each call.
  // write_wide_string relies on this when it converts its text twice.
  memset(&state, 0, sizeof state);
  size_t n = wcrtomb(bytes, (wchar_t)unit, &state);
  if (n != (size_t)-1) return n;
  bytes[0] = '?';
  return 1;
}

void write_wide_char(Output &out, const Conversion &conv, va_list *args) {
  char bytes[MB_LEN_MAX];
  size_t n = wide_char_bytes((u16)va_arg(*args, int), bytes);
  write_chars(out, conv, bytes, n);
}

void write_string(Output &out, const Conversion &conv, const char *text) {
  if (text == NULL) text = "(null)";
  size_t n = conv.precision == NO_PRECISION ? strlen(text) : gen_strnlen(text, (size_t)conv.precision);
  // The '0' flag is ignored here: strings are padded with blanks, unlike the single characters of
  // write_chars.
  size_t trailing = open_field(out, conv, false, 0, "", 0, n);
  out.put_run(text, n);
  out.put_fill(' ', trailing);
}

// A string of 16-bit characters; a character whose bytes would pass the
// precision ends it.
void write_wide_string(Output &out, const Conversion &conv, const u16 *text) {
  if (text == NULL) {
    write_string(out, conv, NULL);
    return;
  }
  // The first pass only adds up the bytes, because leading padding must be written before the
  // text; the second converts again and writes.
  char bytes[MB_LEN_MAX];
  size_t length = 0;
  size_t units = 0;
  for (; text[units] != 0; units++) {
    size_t n = wide_char_bytes(text[units], bytes);
    // The precision counts bytes, not characters: with precision 3 and two characters of 2 bytes
    // each, the second would reach 4, so only the first is printed.
    if (conv.precision != NO_PRECISION && length + n > (size_t)conv.precision) break;
    length += n;
  }
  size_t trailing = open_field(out, conv, false, 0, "", 0, length);
  // The inner call fills bytes before put_run starts, since arguments are evaluated before the
  // function is entered.
  for (size_t i = 0; i < units; i++) out.put_run(bytes, wide_char_bytes(text[i], bytes));
  out.put_fill(' ', trailing);
}

// The count includes characters that found no room in the buffer. The length modifier must match
// the type the argument points to, as it decides how many bytes are written.
void store_count(size_t count, const Conversion &conv, va_list *args) {
  void *target = va_arg(*args, void *);
  if (conv.hh)
    *(signed char *)target = (signed char)count;
  else if (conv.h)
    *(short *)target = (short)count;
  else if (conv.is64)
    *(long long *)target = (long long)count;
  else
    *(int *)target = (int)count;
}

// Infinity and NaN: a space-padded field; NaN never shows '-'.
void write_not_finite(Output &out, const Conversion &conv, bool nan, bool negative) {
  bool upper = is_upper(conv.letter);
  const char *text = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
  char sign = negative && !nan ? '-' : conv.sign;
  size_t trailing = open_field(out, conv, false, sign, "", 0, 3);
  out.put_run(text, 3);
  out.put_fill(' ', trailing);
}

void write_float(Output &out, const Conversion &conv, double value) {
  u64 bits;
  memcpy(&bits, &value, sizeof bits);
  // The sign comes from the bit rather than from a comparison with 0, so that -0.0 keeps its '-'.
  bool negative = (bits >> 63) != 0;
  // An exponent field of all ones marks infinity or NaN. These must leave here, because
  // layout_float handles finite magnitudes only.
  if (((bits >> 52) & 0x7ff) == 0x7ff) {
    write_not_finite(out, conv, (bits & (((u64)1 << 52) - 1)) != 0, negative);
    return;
  }
  gen_float::FloatText text;
  // layout_float takes a negative precision as not given and then picks its own default for the
  // letter.
  int precision = conv.precision == NO_PRECISION ? -1 : conv.precision;
  if (precision > FLOAT_PRECISION_LIMIT) precision = FLOAT_PRECISION_LIMIT;
  gen_float::layout_float(negative ? -value : value, conv.letter, precision, conv.alternate, &text);

  const char *point = plat_decimal_point();
  size_t point_length = text.point ? strlen(point) : 0;
  size_t exponent_length = strlen(text.exponent);
  // This sum must match what is written below piece by piece, or the padding comes out wrong.
  // "%.3f" of 0.05 has one integer zero, the point, one leading fraction zero and the digits "50":
  // with a one-byte point, 5 bytes for "0.050".
  size_t body = (size_t)text.int_digits + text.int_zeros + point_length + text.fraction_lead_zeros +
                text.fraction_digits + text.fraction_zeros + exponent_length;
  size_t trailing = open_field(out, conv, conv.zero_pad, negative ? '-' : conv.sign, text.prefix,
                               strlen(text.prefix), body);
  out.put_run(text.digits, (size_t)text.int_digits);
  out.put_fill('0', (size_t)text.int_zeros);
  out.put_run(point, point_length);
  out.put_fill('0', (size_t)text.fraction_lead_zeros);
  // Integer and fraction digits share one array, so the fraction starts right after the integer
  // digits.
  out.put_run(text.digits + text.int_digits, (size_t)text.fraction_digits);
  out.put_fill('0', (size_t)text.fraction_zeros);
  out.put_run(text.exponent, exponent_length);
  out.put_fill(' ', trailing);
}

void convert(Output &out, const Conversion &conv, va_list *args) {
  // The letter's case does not choose the conversion: 'S' acts as 's'. The letter itself stays
  // unchanged for the writers that print capitals.
  switch (to_lower(conv.letter)) {
    case 'd':
    case 'i':
      write_signed(out, conv, args);
      return;
    case 'u':
      // The sign is passed as 0, so '+' and blank flags have no effect on unsigned conversions.
      write_integer(out, conv, read_unsigned(conv, args), 0, 10);
      return;
    case 'o':
      write_integer(out, conv, read_unsigned(conv, args), 0, 8);
      return;
    case 'x':
      write_integer(out, conv, read_unsigned(conv, args), 0, 16);
      return;
    case 'p':
      // Pointers print as bare hexadecimal digits; "0x" appears only with '#' and a value other
      // than 0.
      write_integer(out, conv, (uintptr_t)va_arg(*args, void *), 0, 16);
      return;
    case 'c':
      if (conv.wide) {
        write_wide_char(out, conv, args);
      } else {
        char c = (char)va_arg(*args, int);
        // The length is passed explicitly, so a character of value 0 is written and counted like
        // any other.
        write_chars(out, conv, &c, 1);
      }
      return;
    case 's':
      if (conv.wide)
        write_wide_string(out, conv, va_arg(*args, const u16 *));
      else
        write_string(out, conv, va_arg(*args, const char *));
      return;
    case 'n':
      store_count(out.count(), conv, args);
      return;
    case 'e':
    case 'f':
    case 'g':
    case 'a':
      write_float(out, conv, va_arg(*args, double));
      return;
    default:
      // An unknown letter prints itself and takes no argument. "%%" also ends up here and gives
      // its '%'.
      write_chars(out, conv, &conv.letter, 1);
      return;
  }
}

int format_to(Output &out, const char *format, va_list args) {
  if (format == NULL) format = "(null)";
  va_list own;
  // The copy leaves the caller's list where it was, so gen_vformat_reserved can format the same
  // arguments twice. It also provides a real va_list object whose address can be handed down; a
  // parameter of that type may have decayed to a pointer.
  va_copy(own, args);
  const char *p = format;
  for (;;) {
    const char *percent = p;
    while (*percent != '%' && *percent != '\0') percent++;
    out.put_run(p, (size_t)(percent - p));
    if (*percent == '\0') break;
    Conversion conv;
    memset(&conv, 0, sizeof conv);
    p = parse_spec(percent + 1, &conv, &own);
    // A format that ends inside a conversion stops the output there: "ab%5" prints "ab".
    if (p == NULL) break;
    convert(out, conv, &own);
  }
  va_end(own);
  // The count is kept in a size_t and saturates here, so an overlong text does not come back as a
  // negative length.
  return out.count() < (size_t)INT_MAX ? (int)out.count() : INT_MAX;
}

}  // namespace

int gen_vformat(void *sink, gen_putc_fn put, const char *format, va_list args) {
  Output out = Output::to_sink(sink, put);
  return format_to(out, format, args);
}

int gen_vsnprintf(char *buffer, unsigned size, const char *format, va_list args) {
  // One byte is held back for the terminator. With size 4, "hello" is stored as "hel" and 5 is
  // returned, so a result of size or more means the text was cut. With size 0 the buffer is not
  // touched and may be NULL.
  Output out = Output::to_buffer(buffer, size != 0 ? size - 1 : 0);
  int length = format_to(out, format, args);
  if (size != 0) *out.end() = '\0';
  return length;
}

int gen_snprintf(char *buffer, unsigned size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = gen_vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

int gen_vsprintf(char *buffer, const char *format, va_list args) {
  // No limit applies here: the caller must provide room for the whole text and its terminator.
  Output out = Output::to_buffer(buffer, SIZE_MAX);
  int length = format_to(out, format, args);
  *out.end() = '\0';
  return length;
}

int gen_sprintf(char *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int length = gen_vsprintf(buffer, format, args);
  va_end(args);
  return length;
}

// Calls reserve exactly once, with the length without terminator. The block it returns must hold
// one byte more, because the terminator is written at that index. When it returns NULL, so does
// this function, and the length becomes 0.
char *gen_vformat_reserved(void *owner, gen_reserve_fn reserve, const char *format, va_list args,
                           size_t *length) {
  char fixed[1024];
  // All 1024 bytes serve as text since no terminator is stored here. A text that fits is then only
  // copied; a longer one is counted now and formatted again into the reserved block.
  Output measure = Output::to_buffer(fixed, sizeof fixed);
  format_to(measure, format, args);
  size_t count = measure.count();
  char *room = reserve(owner, count);
  if (room != NULL && count <= sizeof fixed) {
    memcpy(room, fixed, count);
  } else if (room != NULL) {
    Output out = Output::to_buffer(room, count);
    format_to(out, format, args);
    // Takes the length from what the second pass really stored, so the terminator follows the last
    // written character directly.
    count = (size_t)(out.end() - room);
  }
  if (room != NULL) room[count] = '\0';
  if (length != NULL) *length = room != NULL ? count : 0;
  return room;
}

// Returns the position after the stored unit so that calls can be chained; a NULL position stays
// NULL throughout such a chain. No terminator is added.
u16 *gen_putwc16(u16 *position, u16 character) {
  if (position == NULL) return NULL;
  *position = character;
  return position + 1;
}
