/*
 * Checks a printf-style formatter in two ways: formats it shares with the C library are printed by
 * both and compared as strings, and formats on which it departs are compared with fixed texts.
 * Small template helpers do the printing, so most tests are tables of format, arguments and, where
 * needed, expected text, walked by one loop. A seeded generator widens the comparison with random
 * directives and steers around the inputs on which the two are known to differ, such as decimal
 * ties. The last part calls the entry points directly, using guard bytes, recording callbacks and
 * a null sink to check bounds, counts and reentrancy.
 */
#include "gen_format.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Many formats here use the engine's own dialect (I64, 32-bit l and z) or
// ask for absurd widths on purpose; the compiler's printf checks, which know
// only the C library's dialect, must not see them.
const char *unchecked(const char *format) {
  // The pointer is read back from a volatile object, so the compiler cannot trace it to the
  // literal and has no format text to check at the call.
  const char *volatile hidden = format;
  return hidden;
}

// Prints through the engine into a fixed block and returns what was stored. The engine reports the
// full length even when it cuts the text, so the copy is limited to 4095 characters: a reported
// 5000 yields 4095. Copying by count instead of up to a NUL keeps a zero character printed by %c.
template <typename... Args>
std::string ours(const char *format, Args... args) {
  char buffer[4096];
  int length = gen_snprintf(buffer, sizeof buffer, unchecked(format), args...);
  EXPECT_GE(length, 0) << format;
  return std::string(buffer, std::min((size_t)length, sizeof buffer - 1));
}

// The reference twin of ours. Its block has the same size, so an overlong text is cut at the same
// place on both sides and still compares equal.
template <typename... Args>
std::string glibc(const char *format, Args... args) {
  char buffer[4096];
  int length = snprintf(buffer, sizeof buffer, unchecked(format), args...);
  EXPECT_GE(length, 0) << format;
  return std::string(buffer, std::min((size_t)length, sizeof buffer - 1));
}

// Measures without storing, which lets tests ask for widths near INT_MAX that no test buffer could
// hold.
template <typename... Args>
int ours_length(const char *format, Args... args) {
  return gen_snprintf(NULL, 0, unchecked(format), args...);
}

// A NaN's sign is visible in its sign bit but not by comparison with zero, so copysign sets that
// bit directly.
double negative_nan() { return copysign(NAN, -1.0); }

// ---------------------------------------------------------------------------
// Formats on which the engine agrees with the C library: checked live.

struct IntCase {
  const char *format;
  int value;
};

TEST(LiveAgainstGlibc, IntConversionsWithEveryFlag) {
  // Several values do not fit the requested length and must be narrowed first: %hd of 70000 prints
  // 4464 (70000 - 65536), %hhd of 200 prints -56, %hhu of 300 prints 44, and %c of 0x141 prints
  // 'A'. The %% rows pass a value that no conversion reads, which C permits.
  const IntCase cases[] = {
      {"%d", 0}, {"%d", -1}, {"%d", INT_MIN}, {"%i", INT_MAX}, {"%u", -1}, {"%o", 8}, {"%x", 255},
      {"%X", 0xABCDEF}, {"%+d", 5}, {"%+d", -5}, {"% d", 5}, {"% d", -5}, {"%+ d", 5}, {"% +d", 5},
      {"%5d", 42}, {"%-5d|", 42}, {"%05d", -42}, {"%-05d|", 42}, {"%01x", 0}, {"%01x", 7}, {"%08x", 0xBEEF},
      {"%08X", 0xBEEF}, {"%.0d", 0}, {"%.0x", 0}, {"%5.0d|", 0}, {"%.3d", 5}, {"%.3d", -5}, {"%08.3d", 5},
      {"%-8.3d|", -5}, {"%+.3d", 5}, {"%#x", 0}, {"%#x", 255}, {"%#X", 255}, {"%#08x", 255}, {"%#-8x|", 255},
      {"%#.0x", 0}, {"%#o", 0}, {"%#o", 8}, {"%#.0o", 0}, {"%#5o", 8}, {"%#-5o|", 8}, {"%#05o", 8},
      {"%#d", 5}, {"%#u", 5}, {"%+u", 5}, {"% x", 5}, {"%hd", 70000}, {"%hd", 40000}, {"%hu", -1},
      {"%hx", 0x12345}, {"%hhd", 200}, {"%hhd", -129}, {"%hhu", 300}, {"%hhx", 0x1FF}, {"%hho", 511},
      {"%c", 'a'}, {"%5c", 'a'}, {"%-5c|", 'a'}, {"%c", 0x141}, {"%.0c", 'a'},
      {"%%", 0}, {"a%%b", 0}, {"%d%%", 50},
  };
  for (const IntCase &c : cases) EXPECT_EQ(ours(c.format, c.value), glibc(c.format, c.value)) << c.format;
}

// Holds two spellings of one conversion, because the same length letters can mean different
// argument sizes to the two printers.
struct Int64Case {
  const char *ours_format;  // our dialect
  const char *glibc_format;
  long long value;
};

TEST(LiveAgainstGlibc, SixtyFourBitLengthsAndTheirTranslations) {
  // Every byte differs, so a lost or swapped half shows up in the hexadecimal output.
  const long long big = 0x1122334455667788LL;
  // The -1 rows print as unsigned 64-bit values: %-22I64u gives the 20 digits of
  // 18446744073709551615 and two spaces before the bar.
  const Int64Case cases[] = {
      {"%lld", "%lld", LLONG_MIN},     {"%lld", "%lld", LLONG_MAX},      {"%llu", "%llu", -1},
      {"%llx", "%llx", big},           {"%I64x", "%llx", big},           {"%I64X", "%llX", big},
      {"%I64d", "%lld", -big},         {"%Lx", "%llx", big},             {"%Ld", "%lld", -big},
      {"%jd", "%jd", LLONG_MIN},       {"%jx", "%jx", big},              {"%#I64x", "%#llx", big},
      {"%020I64d", "%020lld", -big},   {"%-22I64u|", "%-22llu|", -1},    {"%.25llo", "%.25llo", big},
      {"0x%I64x", "0x%llx", (long long)0xFFFFFFFF00000000ULL}, {"%+I64d", "%+lld", 0},
  };
  for (const Int64Case &c : cases)
    EXPECT_EQ(ours(c.ours_format, c.value), glibc(c.glibc_format, c.value)) << c.ours_format;
}

TEST(LiveAgainstGlibc, SixtyFourBitArgumentKeepsLaterArgumentsInStep) {
  const long long big = -0x1122334455667788LL;
  // Mixes 64-bit, int, 64-bit and pointer arguments. Each conversion must take exactly its own
  // argument, or the final %s would receive something other than the string.
  const char *format = "%I64x %d %I64d %s";
  EXPECT_EQ(ours(format, big, 7, big, "end"), glibc("%llx %d %lld %s", big, 7, big, "end"));
}

TEST(LiveAgainstGlibc, ThirtyTwoBitLengthsReadAnInt) {
  const Int64Case cases[] = {
      {"%ld", "%d", -1}, {"%lu", "%u", -1}, {"%lx", "%x", -1}, {"%zd", "%d", -1}, {"%zu", "%u", -1},
      {"%td", "%d", -1}, {"%Id", "%d", -1}, {"%lx|%d", "%x|%d", 0x7FFFFFFF},
  };
  // The cast matters because the engine reads an int for these lengths, as %d does in the C
  // library. The extra 9 is read by the "%lx|%d" row, giving "7fffffff|9", and ignored by the
  // others.
  for (const Int64Case &c : cases)
    EXPECT_EQ(ours(c.ours_format, (int)c.value, 9), glibc(c.glibc_format, (int)c.value, 9)) << c.ours_format;
}

// The fields are in argument order: width for the first '*', precision for the second, then the
// number to print.
struct StarCase {
  const char *format;
  int first;
  int second;
  int value;
};

TEST(LiveAgainstGlibc, StarWidthAndPrecisionIncludingNegative) {
  // A negative width means left-justify in its absolute value, and a negative precision counts as
  // none. So "%0*.*d|" with 8 and -3 gets its zero padding back and prints "00000005|", while
  // "%*.*x|" with three zeros prints just the bar.
  const StarCase cases[] = {
      {"%*.*d|", 8, 3, 5},   {"%*.*d|", -8, 3, 5},  {"%*.*d|", 8, -1, 5},  {"%0*.*d|", 8, -3, 5},
      {"%-*.*d|", 8, 3, 5},  {"%*.*x|", 0, 0, 0},   {"%0*.*x|", -6, 2, 10}, {"%*.*u|", 3, 6, 77},
  };
  for (const StarCase &c : cases)
    EXPECT_EQ(ours(c.format, c.first, c.second, c.value), glibc(c.format, c.first, c.second, c.value))
        << c.format << " " << c.first << " " << c.second;
}

struct StringCase {
  const char *format;
  int star;  // passed first when the format has a '*'
  const char *value;
};

TEST(LiveAgainstGlibc, Strings) {
  // C leaves the '0' and '#' flags undefined for %s, so for those rows the C library's actual
  // behaviour is the reference. A star precision of -1 prints the whole text, and a star width of
  // -6 puts the padding after "ab".
  const StringCase cases[] = {
      {"%s", 0, ""},           {"%s", 0, "text"},        {"%8s|", 0, "text"},     {"%-8s|", 0, "text"},
      {"%.2s|", 0, "text"},    {"%.0s|", 0, "text"},     {"%.10s|", 0, "text"},   {"%6.2s|", 0, "text"},
      {"%-0.120s|", 0, "abc"}, {"%.*s|", 2, "text"},     {"%.*s|", -1, "text"},   {"%-*s|", 6, "ab"},
      {"%*s|", -6, "ab"},      {"%05s|", 0, "ab"},       {"%+#s|", 0, "ab"},      {"(%s)", 0, "x"},
  };
  for (const StringCase &c : cases) {
    // The star value may be passed only when the format has a '*'. Otherwise %s would take the int
    // as its pointer.
    if (strchr(c.format, '*') != NULL)
      EXPECT_EQ(ours(c.format, c.star, c.value), glibc(c.format, c.star, c.value)) << c.format;
    else
      EXPECT_EQ(ours(c.format, c.value), glibc(c.format, c.value)) << c.format;
  }
}

TEST(LiveAgainstGlibc, TraceLineWithEveryArgument) {
  // The width in %01x is a minimum and never cuts, so 0x1f prints as "1f" in full.
  const char *format = "TF%d %d, TC%d: Inscomp: %01x(%s) Im: %d Fcr: %d";
  EXPECT_EQ(ours(format, 3, -17, 2, 0x1f, "ld", 1, 0), glibc(format, 3, -17, 2, 0x1f, "ld", 1, 0));
}

// The formats differ for %Lf alone: the engine reads a double there, while the C library would
// expect a long double and so is given %f.
struct DoubleCase {
  const char *ours_format;
  const char *glibc_format;
  double value;
};

TEST(LiveAgainstGlibc, FloatsAwayFromTies) {
  // No finite value here lies exactly halfway at its last printed digit, since the two printers
  // round such ties differently. Carries are covered: 9.996 with %.2f grows to "10.00", and 9.9996
  // with %.3g rounds up to the next power of ten and prints "10". The extremes are the largest
  // double and the smallest normal and subnormal ones.
  const DoubleCase cases[] = {
      {"%f", "%f", 0.5},            {"%f", "%f", -1234.5678},     {"%e", "%e", 0},
      {"%e", "%e", -0.0},           {"%f", "%f", -0.0},           {"%g", "%g", -0.0},
      {"%E", "%E", 123456789},      {"%.10e", "%.10e", 1.0 / 3},  {"%.0e", "%.0e", 7.3e-200},
      {"%#.0e", "%#.0e", 7},        {"%#.0f", "%#.0f", 7},        {"%.3f", "%.3f", 1e-9},
      {"%g", "%g", 100000},         {"%g", "%g", 1000000},        {"%g", "%g", 0.0001234},
      {"%g", "%g", 0.00001234},     {"%G", "%G", 1.5e-10},        {"%#g", "%#g", 0},
      {"%#g", "%#g", 2},            {"%.0g", "%.0g", 3.7},        {"%.11g", "%.11g", 9.8765432101},
      {"%.3g", "%.3g", 9.9996},     {"%.2f", "%.2f", 9.996},      {"%.2f", "%.2f", 0.009},
      {"%e", "%e", 1.7976931348623157e308}, {"%e", "%e", 2.2250738585072014e-308},
      {"%e", "%e", 4.9406564584124654e-324}, {"%010.3f", "%010.3f", -3.25},
      {"%-10.1f|", "%-10.1f|", 3.26}, {"%+e", "%+e", 1},          {"% f", "% f", 1},
      {"%012e", "%012e", -1.5},     {"%08.3f", "%08.3f", 0.5},    {"%Lf", "%f", 2.75},
      {"%lf", "%lf", 2.75},         {"%f", "%f", INFINITY},       {"%F", "%F", -INFINITY},
      {"%+e", "%+e", INFINITY},     {"%08f|", "%08f|", -INFINITY}, {"%-6g|", "%-6g|", NAN},
      {"%+G", "%+G", NAN},          {"% f", "% f", NAN},          {"%.3f", "%.3f", NAN},
      {"%a", "%a", 1},              {"%a", "%a", 0.5},            {"%A", "%A", -255.75},
      {"%a", "%a", 0},              {"%a", "%a", -0.0},           {"%a", "%a", 4.9406564584124654e-324},
      {"%a", "%a", 2.2250738585072009e-308}, {"%a", "%a", 1.7976931348623157e308},
      {"%.13a", "%.13a", 1},        {"%.16A", "%.16A", 0.1},      {"%#a", "%#a", 1},
      {"%+012a", "%+012a", 1.5},    {"%-12a|", "%-12a|", 1.5},    {"%a", "%a", INFINITY},
  };
  for (const DoubleCase &c : cases)
    EXPECT_EQ(ours(c.ours_format, c.value), glibc(c.glibc_format, c.value)) << c.ours_format << " " << c.value;
}

TEST(LiveAgainstGlibc, CountStoresForEveryLength) {
  signed char byte[2];
  short half[2];
  int whole[2];
  long long wide[2];
  // The counts can be followed by hand: 2 after "ab", then 302 after the wide field, which %hhn
  // stores as 302 - 256 = 46. The bar makes 303 for %hn, the digit 304 for %n, and the nine-wide
  // string 313 for %lln.
  const char *format = "ab%hhn%300d%hhn|%hn%d%n%-9s%lln.";
  std::string mine = ours(format, &byte[0], 1, &byte[1], &half[0], 2, &whole[0], "x", &wide[0]);
  signed char glibc_byte[2];
  short glibc_half[2];
  int glibc_whole[2];
  long long glibc_wide[2];
  std::string theirs = glibc(format, &glibc_byte[0], 1, &glibc_byte[1], &glibc_half[0], 2, &glibc_whole[0], "x",
                             &glibc_wide[0]);
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(byte[0], glibc_byte[0]);
  EXPECT_EQ(byte[1], glibc_byte[1]);
  EXPECT_EQ(half[0], glibc_half[0]);
  EXPECT_EQ(whole[0], glibc_whole[0]);
  EXPECT_EQ(wide[0], glibc_wide[0]);
}

// ---------------------------------------------------------------------------
// A seeded random sweep over the same shared space.

// glibc's "%#g" drops the zero that must stay after the point when rounding
// raises the exponent ("%#.2G" of -99.96 gives "-1.E+02" where C asks for
// "-1.0E+02", which the engine prints); the field is one character shorter.
bool glibc_drops_kept_zero(const std::string &mine, const std::string &theirs) {
  // The two spellings cover %G and %g. Output holding neither cannot be the tolerated case, so
  // such a mismatch stays a mismatch.
  for (const char *kept : {".0E", ".0e"}) {
    size_t at = mine.find(kept);
    if (at == std::string::npos) continue;
    // Keeps everything up to and including the point, then skips the zero: "-1.0E+02" becomes
    // "-1.E+02".
    std::string dropped = mine.substr(0, at + 1) + mine.substr(at + 2);
    if (dropped == theirs) return true;
    // With a width, glibc pads by the one character more.
    for (size_t pad = 0; pad < theirs.size(); pad++) {
      // Tries removing one space or zero from each position of the other text. With "    -1.E+02"
      // one space goes, leaving the same text as the shortened "   -1.0E+02". No other character
      // may be removed, so a differing digit is still reported.
      if ((theirs[pad] == ' ' || theirs[pad] == '0') && theirs.substr(0, pad) + theirs.substr(pad + 1) == dropped)
        return true;
    }
  }
  return false;
}

// Builds directives that both printers should render alike and compares them. The star fields
// carry state from width_and_precision to compare, so a check must call the first before the
// second. Every draw comes from the one generator, so adding, removing or reordering draws changes
// what a given seed produces.
class SharedSpaceSweep {
 public:
  explicit SharedSpaceSweep(unsigned long long seed) : random_(seed) {}

  // Builds and checks one random conversion; false on a mismatch.
  bool check_one() {
    switch (pick(4)) {
      case 0: return check_integer();
      case 1: return check_text();
      case 2: return check_decimal_float();
      default: return check_hex_float();
    }
  }

 private:
  // Pairs the engine's length prefix with the C library's prefix for the same argument size; is64
  // tells the integer check which type to pass.
  struct Length {
    const char *ours;
    const char *glibc;
    bool is64;
  };

  // Yields 0 to n - 1, so n must be positive; zero would divide by zero.
  int pick(int n) { return (int)(random_() % (unsigned)n); }
  // Both ends are included: between(-3, 20) adds 0 to 23 to -3.
  int between(int low, int high) { return low + pick(high - low + 1); }

  std::string literal() {
    // Surrounding text makes misplaced padding visible. The pieces go before the '%' or after the
    // conversion letter, so "0" or "-|-" cannot be taken for a flag. The count passed to pick
    // below must match this table.
    static const char *const pieces[] = {"", "", "x", "ab ", "%%", "-|-", "0"};
    return pieces[pick(7)];
  }

  std::string flags(const char *allowed) {
    std::string text;
    // Up to three flags are drawn independently, so repeats and contradictions such as "-0-"
    // occur. The allowed set must not be empty.
    for (int n = pick(4); n > 0; n--) text += allowed[pick((int)strlen(allowed))];
    return text;
  }

  // A width and a precision, as digits or '*'; the star values are recorded.
  std::string width_and_precision(int max_precision, bool allow_precision) {
    std::string text;
    // Must be cleared on every call: a flag left from the previous directive would make compare
    // pass an int that the new format does not ask for.
    star_width_ = star_precision_ = false;
    switch (pick(4)) {
      // A drawn 0 is parsed as the '0' flag without a width, so it pads nothing.
      case 0: text += std::to_string(between(0, 25)); break;
      case 1: text += "*"; star_width_ = true; width_ = between(-25, 25); break;
      default: break;
    }
    // Here -1 stands for no precision. It is set before the early return so that callers never see
    // the value of an earlier directive.
    precision_ = -1;
    if (!allow_precision) return text;
    switch (pick(5)) {
      case 0: text += "."; precision_ = 0; break;
      case 1: precision_ = between(0, max_precision); text += "." + std::to_string(precision_); break;
      case 2:
        text += ".*";
        star_precision_ = true;
        // The raw value is kept for the argument list, while precision_ holds its effect: a drawn
        // -2 is passed as -2 but recorded as -1, since a negative star precision counts as
        // omitted.
        star_value_ = between(-3, max_precision);
        precision_ = star_value_ < 0 ? -1 : star_value_;
        break;
      default: break;
    }
    return text;
  }

  // Prints one value through both printers. The four branches exist because the argument list must
  // match the stars in the format: width first, then precision, then the value.
  template <typename T>
  bool compare(const std::string &ours_format, const std::string &glibc_format, T value) {
    std::string mine, theirs;
    if (star_width_ && star_precision_) {
      mine = ours(ours_format.c_str(), width_, star_value_, value);
      theirs = glibc(glibc_format.c_str(), width_, star_value_, value);
    } else if (star_width_) {
      mine = ours(ours_format.c_str(), width_, value);
      theirs = glibc(glibc_format.c_str(), width_, value);
    } else if (star_precision_) {
      mine = ours(ours_format.c_str(), star_value_, value);
      theirs = glibc(glibc_format.c_str(), star_value_, value);
    } else {
      mine = ours(ours_format.c_str(), value);
      theirs = glibc(glibc_format.c_str(), value);
    }
    if (mine == theirs || glibc_drops_kept_zero(mine, theirs)) return true;
    // Records the failure without ending the test, and the false result lets the caller count it.
    ADD_FAILURE() << "format \"" << ours_format << "\" (glibc \"" << glibc_format << "\"), width " << width_
                  << ", precision " << star_value_ << ": ours \"" << mine << "\", glibc \"" << theirs << "\"";
    return false;
  }

  // Wraps both directives in the same literals and settles the argument's type. Without the
  // narrowing to int, a 32-bit conversion would be handed a 64-bit argument.
  bool compare_same(const std::string &before, const std::string &directive, const std::string &after,
                    const std::string &glibc_spec, long long value, bool is64) {
    std::string ours_format = before + directive + after;
    std::string glibc_format = before + glibc_spec + after;
    if (is64) return compare(ours_format, glibc_format, value);
    return compare(ours_format, glibc_format, (int)value);
  }

  long long integer_value(bool is64) {
    switch (pick(4)) {
      case 0: return between(-1000, 1000);
      case 1: {
        // The 64-bit edges are also drawn for 32-bit conversions, where compare_same narrows them:
        // LLONG_MAX becomes -1 and LLONG_MIN becomes 0.
        static const long long edges[] = {0, -1, 1, INT_MIN, INT_MAX, LLONG_MIN, LLONG_MAX, 255, 256, 65535};
        return edges[pick(10)];
      }
      // Stays within int even for 64-bit conversions, which exercises sign extension: -1 printed
      // by %llx must show sixteen f digits.
      case 2: return (int)random_();
      default: return is64 ? (long long)random_() : (int)random_();
    }
  }

  bool check_integer() {
    // The engine treats l and z as 32 bits wide, so they map to no prefix on the other side, while
    // I64 and L map to ll.
    static const Length lengths[] = {{"", "", false},      {"hh", "hh", false}, {"h", "h", false},
                                     {"l", "", false},     {"z", "", false},    {"ll", "ll", true},
                                     {"j", "j", true},     {"I64", "ll", true}, {"L", "ll", true}};
    const Length &length = lengths[pick(9)];
    char conversion = "diuoxX"[pick(6)];
    std::string flag_text = flags("-+ 0#");
    // '#' with 'o' and a precision is where the engine departs.
    bool octal_alternate = conversion == 'o' && flag_text.find('#') != std::string::npos;
    // Precision is withheld for %#o because the engine puts its prefix zero ahead of the precision
    // zeros: 8 with %#.3o gives "0010", where C gives "010".
    std::string middle = flag_text + width_and_precision(30, !octal_alternate);
    std::string before = literal(), after = literal();
    return compare_same(before, "%" + middle + length.ours + conversion, after,
                        "%" + middle + length.glibc + conversion, integer_value(length.is64), length.is64);
  }

  bool check_text() {
    static const char *const texts[] = {"", "a", "text", "longer text here", "with\ttab"};
    std::string before = literal(), after = literal();
    if (pick(3) == 0) {
      // The '0' flag is left out for %c, since the engine pads characters with zeros ("0000a" for
      // %05c). The drawn values are printable ASCII, so no NUL or locale question arises.
      std::string directive = "%" + flags("-+ #") + width_and_precision(0, false) + "c";
      return compare(before + directive + after, before + directive + after, between(32, 126));
    }
    std::string directive = "%" + flags("-+ 0#") + width_and_precision(20, true) + "s";
    return compare(before + directive + after, before + directive + after, texts[pick(5)]);
  }

  // A double with at most 11 significant digits, with its digits and the
  // decimal exponent of its first digit.
  double short_decimal(int min_exponent, int max_exponent, std::string *digits, int *exponent) {
    int count = between(1, 11);
    // The first digit is never zero, which makes the drawn exponent truly that of the first digit.
    std::string text(1, (char)('1' + pick(9)));
    for (int i = 1; i < count; i++) text += (char)('0' + pick(10));
    *exponent = between(min_exponent, max_exponent);
    // The digits are read as a whole number, so the exponent drops by count - 1: digits "123" with
    // exponent 5 become "123e3", which is 1.23e5. Trailing zeros are stripped afterwards because
    // is_tie compares the remaining digits with a bare "5".
    double value = strtod((text + "e" + std::to_string(*exponent - (count - 1))).c_str(), NULL);
    while (text.size() > 1 && text.back() == '0') text.pop_back();
    *digits = text;
    return pick(2) == 0 ? -value : value;
  }

  // True when keeping `kept` significant digits of `digits` is a decimal tie.
  static bool is_tie(const std::string &digits, int kept) {
    // A tie means that exactly "5" is left over: "125" keeping 2 is a tie, "1251" keeping 2 is
    // not. Keeping 0 is valid, as for 0.5 with %.0f. A negative count means the value lies below a
    // tenth of the last printed place, so it cannot be halfway.
    return kept >= 0 && kept < (int)digits.size() && digits.substr((size_t)kept) == "5";
  }

  bool check_decimal_float() {
    static const Length lengths[] = {{"", "", false}, {"l", "l", false}, {"L", "", false}};
    const Length &length = lengths[pick(3)];
    char conversion = "eEfFgG"[pick(6)];
    bool fixed = conversion == 'f' || conversion == 'F';
    std::string digits;
    int exponent = 0;
    // Fixed notation gets a small exponent range so that the integer digits alone never exceed the
    // 11-digit limit.
    double value = fixed ? short_decimal(-12, 10, &digits, &exponent) : short_decimal(-300, 300, &digits, &exponent);
    int integer_digits = std::max(exponent + 1, 1);
    // Caps the output at 11 significant digits. In fixed notation, exponent 4 means 5 integer
    // digits and leaves 6 decimals; the e forms have one digit before the point, so 10 may follow;
    // the g forms count significant digits directly.
    int max_precision = fixed ? 11 - integer_digits : conversion == 'e' || conversion == 'E' ? 10 : 11;
    std::string middle = flags("-+ 0#") + width_and_precision(max_precision, true);
    int precision = precision_ < 0 ? 6 : precision_;
    // Returning true drops the draw without counting it as a failure, so some rounds of the sweep
    // compare nothing.
    if (precision > max_precision) return true;  // "none" means 6, which may pass the 11 digits
    // Converts the precision to significant digits. For 12.345 the exponent is 1, so %.2f keeps 1
    // + 1 + 2 = 4 and %.2e keeps 3. For the g forms a precision of 0 acts as 1.
    int kept = fixed ? exponent + 1 + precision : conversion == 'g' || conversion == 'G' ? std::max(precision, 1)
                                                                                         : precision + 1;
    if (is_tie(digits, kept)) return true;
    // A quarter of the draws swap in a zero, an infinity or NaN. NaN is kept positive because the
    // engine never prints a minus for it.
    switch (pick(12)) {
      case 0: value = pick(2) == 0 ? 0.0 : -0.0; break;
      case 1: value = pick(2) == 0 ? INFINITY : -INFINITY; break;
      case 2: value = NAN; break;
      default: break;
    }
    std::string before = literal(), after = literal();
    return compare(before + "%" + middle + length.ours + conversion + after,
                   before + "%" + middle + length.glibc + conversion + after, value);
  }

  bool check_hex_float() {
    // Random bits cover the whole exponent range evenly, which random decimals would not. The sign
    // bit is cleared here and chosen separately below.
    unsigned long long bits = random_() & ~(1ULL << 63);
    if (pick(4) == 0) bits &= (1ULL << 52) - 1;  // subnormal
    double value;
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    memcpy(&value, &bits, sizeof value);
    // An exponent of all ones would be an infinity or NaN, so it is replaced by 0 or 1. Some
    // finite draws are replaced too, because random bits almost never hit those two values.
    if (!isfinite(value) || pick(8) == 0) value = pick(2) == 0 ? 0.0 : 1.0;
    if (pick(2) == 0) value = -value;
    std::string middle = flags("-+ 0#") + width_and_precision(20, true);
    // Thirteen hexadecimal digits hold the 52 fraction bits exactly, so from there on nothing is
    // rounded and the two printers must agree.
    if (precision_ >= 0 && precision_ < 13) return true;  // below 13 the engine rounds half up
    char conversion = pick(2) == 0 ? 'a' : 'A';
    std::string before = literal(), after = literal();
    return compare(before + "%" + middle + conversion + after, before + "%" + middle + conversion + after, value);
  }

  std::mt19937_64 random_;
  bool star_width_ = false;
  bool star_precision_ = false;
  // Meaningful only while star_width_ is set; a width written as digits lives in the format text
  // alone.
  int width_ = 0;
  int star_value_ = 0;
  // The effective precision of the latest directive, or -1 for none; the float checks use it to
  // decide whether a draw can be compared.
  int precision_ = -1;
};

// A fixed seed keeps the suite repeatable; QZT_FORMAT_SEED explores others.
unsigned long long sweep_seed() {
  const char *given = getenv("QZT_FORMAT_SEED");
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Text that does not start with a
  // number gives seed 0.
  if (given != NULL) return strtoull(given, NULL, 0);
  return 20261212;
}

TEST(LiveAgainstGlibc, RandomSweepOverTheSharedSpace) {
  unsigned long long seed = sweep_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with QZT_FORMAT_SEED=" + std::to_string(seed) + ")");
  SharedSpaceSweep sweep(seed);
  int failures = 0;
  // Stops after 20 mismatches, so one broken conversion does not flood the log.
  for (int i = 0; i < 40000 && failures < 20; i++)
    if (!sweep.check_one()) failures++;
}

// ---------------------------------------------------------------------------
// Where the engine departs from the C library, with the texts it gives.

struct Expectation {
  const char *format;
  // Filled while the table is being built, so the engine has already run for every row before the
  // first comparison.
  std::string got;
  std::string expected;
};

// The variadic part must not be empty, or the call would end in a stray comma. That is why formats
// that read nothing still pass a 0.
#define GIVES(expected, format, ...) \
  { format, ours(format, __VA_ARGS__), expected }

TEST(Departures, PercentAndUnknownLettersAreOneCharacterFields) {
  // Letters without a meaning print themselves as a field and read no argument. In "%I32d|%d" the
  // first directive ends at '3' and "2d" is plain text, so the 5 goes to the second one. A
  // directive cut off by the end of the format prints nothing.
  const Expectation cases[] = {
      GIVES("    %", "%5%", 0),
      GIVES("%    |", "%-5%|", 0),
      GIVES("0000%", "%05%", 0),
      GIVES("b k m q r v w y", "%b %k %m %q %r %v %w %y", 0),
      GIVES("    b|w  |", "%5b|%-3w|", 0),
      GIVES("'d $d", "%'d %$d", 0),
      GIVES("32d|5", "%I32d|%d", 5),
      GIVES("6", "%I6", 0),
      GIVES("0000a", "%05c", 'a'),
      GIVES("abc", "abc%", 0),
      GIVES("abc", "abc%-08.3l", 0),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(Departures, LengthsFollowTheThirtyTwoBitDialect) {
  // Because l, z and t read 32 bits, -1 prints as 4294967295 and not as a 64-bit maximum. Pointers
  // print as bare hexadecimal digits without a 0x prefix, and a null pointer as "0". The capitals
  // D, U, O, C and S act like their small forms, so %O of 8 gives "10".
  const Expectation cases[] = {
      GIVES("-1 4294967295 ffffffff", "%ld %lu %lx", -1, -1, -1),
      GIVES("-1 4294967295 -1", "%zd %zu %td", -1, -1, -1),
      GIVES("2.5", "%.1Lf", 2.5),
      GIVES("12345678abcd", "%p", (void *)0x12345678abcdULL),
      GIVES("12345678ABCD", "%P", (void *)0x12345678abcdULL),
      GIVES("ffffffffffffffff", "%p", (void *)~(uintptr_t)0),
      GIVES("0", "%p", (void *)NULL),
      GIVES("   0|", "%4p|", (void *)NULL),
      GIVES("-5 5 10 x ab", "%D %U %O %C %S", -5, 5, 8, 'x', "ab"),
      GIVES("  005", "%5.3 d", 5),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

// C keeps the zero after the point when "%#g" rounding raises the exponent;
// glibc drops it ("-1.E+02"), so the live sweep lets exactly that pass.
TEST(Departures, AlternateGKeepsItsZeroWhenRoundingRaisesTheExponent) {
  // Two significant digits turn -99.96 into 100, whose exponent 2 no longer fits the precision, so
  // the output switches to exponent form with one digit after the point. -95.0 keeps exponent 1
  // and stays in fixed form.
  const Expectation cases[] = {
      GIVES("-1.0E+02", "%#.2G", -99.96),
      GIVES("1.0e+02", "%#.2g", 99.5),
      GIVES("-95.", "%#.2G", -95.0),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
  // These check the sweep's exemption itself: it must accept padding on either side, but reject a
  // text whose exponent digits also differ.
  EXPECT_TRUE(glibc_drops_kept_zero("   -1.0E+02", "    -1.E+02"));
  EXPECT_TRUE(glibc_drops_kept_zero("-1.0e+02  |", "-1.e+02   |"));
  EXPECT_FALSE(glibc_drops_kept_zero("-1.0E+02", "-1.E+20"));
}

TEST(Departures, NullTextIsCutByThePrecision) {
  const Expectation cases[] = {
      GIVES("(null)", "%s", (const char *)NULL),
      GIVES("(nu", "%.3s", (const char *)NULL),
      GIVES("  (null)|", "%8s|", (const char *)NULL),
      GIVES("|", "%.0s|", (const char *)NULL),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(Departures, DecimalRoundingIsHalfUpOnTheGeneratedDigits) {
  // Rounding looks at the generated decimal digits, not the exact binary value. The double nearest
  // 0.15 lies slightly below it, yet its digits are "15", so one decimal gives 0.2. Likewise 0.1
  // is followed by zeros at 20 decimals, not by the tail of its binary value.
  const Expectation cases[] = {
      GIVES("3", "%.0f", 2.5),
      GIVES("1", "%.0f", 0.5),
      GIVES("0.13", "%.2f", 0.125),
      GIVES("0.2", "%.1f", 0.15),
      GIVES("1.0", "%.1f", 0.95),
      GIVES("3e+00", "%.0e", 2.5),
      GIVES("1.3e-01", "%.1e", 0.125),
      GIVES("0.3", "%.1g", 0.25),
      GIVES("0.10000000000000000000", "%.20f", 0.1),
      GIVES("1.0000000000000000000000000000e-01", "%.28e", 0.1),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(Departures, HugeValuesKeepFiftySixGeneratedDigits) {
  // The generator's own digits, zeros after the 56th.
  std::string digits = "10000000000000005587935447692871093750000000000000000000";
  // 1e300 has 301 integer digits, so 245 zeros follow the 56 generated ones. In the exponent form
  // below, 55 of them stand after the point and five zeros complete the 60.
  std::string expected = digits + std::string(301 - digits.size(), '0') + ".000";
  EXPECT_EQ(ours("%.3f", 1e300), expected);
  EXPECT_EQ(ours("%.60e", 1e300), "1." + digits.substr(1) + "00000e+300");
}

TEST(Departures, NanNeverShowsMinus) {
  // The sign bit is ignored, but the '+' and space flags still apply. Zero padding does not: %05g
  // pads with spaces.
  const Expectation cases[] = {
      GIVES("nan", "%f", negative_nan()),
      GIVES("+nan", "%+f", negative_nan()),
      GIVES(" NAN", "% E", negative_nan()),
      GIVES("  nan", "%05g", negative_nan()),
      GIVES("nan", "%a", negative_nan()),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(Departures, HexFloatBelowThirteenDigitsRoundsHalfUp) {
  // 1.03125 is 0x1.08, exactly halfway at one digit, and goes up to 1.1; 1.15625 is 0x1.28 and
  // goes up to 1.3. 1.25 is 0x1.4, below half, and drops to 1.
  const Expectation cases[] = {
      GIVES("0x1.1p+0", "%.1a", 1.03125),
      GIVES("0x1.3p+0", "%.1a", 1.15625),
      GIVES("0x1p+0", "%.0a", 1.25),
      // The carry may make the leading digit 2; the exponent stays.
      GIVES("0x2p+0", "%.0a", 1.5),
      GIVES("0X2.00P+0", "%.2A", 1.999),
      GIVES("0x1.p+0", "%#.0a", 1.0),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST(Departures, OctalAlternateFormPutsAZeroBeforeThePrecisionZeros) {
  // The value 8 is "10" in octal; precision 3 makes it "010", and the prefix then adds a further
  // zero.
  EXPECT_EQ(ours("%#.3o", 8), "0010");
  EXPECT_EQ(ours("%#6.3o|", 8), "  0010|");
}

TEST(Departures, LongCountStoresAnInt) {
  // Starting from all ones makes an untouched upper half recognisable: it must still read as -1
  // after the shift, while the lower half holds the count 3.
  long long target = -1;
  EXPECT_EQ(ours("abc%ln", &target), "abc");
  EXPECT_EQ(target & 0xFFFFFFFF, 3);
  EXPECT_EQ(target >> 32, -1) << "'l' alone must not write past an int";
}

// ---------------------------------------------------------------------------
// 16-bit characters for %lc and %ls.

class WideCharacters : public ::testing::Test {
 protected:
  // The name is copied into a string because the pointer from setlocale may become invalid at the
  // next call. The locale belongs to the whole process, so leaving it changed would affect later
  // tests.
  void SetUp() override { saved_ = setlocale(LC_CTYPE, NULL); }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(WideCharacters, AsciiInTheCLocale) {
  setlocale(LC_CTYPE, "C");
  const u16 text[] = {'a', 'b', 'c', 0};
  const Expectation cases[] = {
      GIVES("abc", "%ls", text),
      GIVES("ab|", "%.2ls|", text),
      GIVES("  abc|", "%5ls|", text),
      GIVES("abc  |", "%-5ls|", text),
      GIVES("(n|", "%.2ls|", (const u16 *)NULL),
      GIVES("x", "%lc", 'x'),
      GIVES("0000x", "%05lc", 'x'),
      GIVES("x", "%lc", 0x10078),  // only the low 16 bits count
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

TEST_F(WideCharacters, UnconvertibleCharacterPrintsAQuestionMark) {
  setlocale(LC_CTYPE, "C");
  // 0xE9 has no form in the C locale. It costs one '?' and the rest of the string is still
  // printed.
  const u16 text[] = {'a', 0xE9, 'b', 0};
  EXPECT_EQ(ours("%ls", text), "a?b");
  EXPECT_EQ(ours("%lc", 0xE9), "?");
}

TEST_F(WideCharacters, MultiByteCharactersAreWrittenWholeOrNotAtAll) {
  if (setlocale(LC_CTYPE, "C.UTF-8") == NULL) GTEST_SKIP() << "no C.UTF-8 locale";
  const u16 text[] = {'a', 0xE9, 0x20AC, 0};
  // Precision and width count bytes: the three characters take 1, 2 and 3 of them. A limit of 2
  // therefore stops after 'a', and a limit of 5 stops after 3 bytes because the last character
  // would need 6; width 4 then adds one space. 0xD800 is half of a surrogate pair and cannot be
  // converted alone.
  const Expectation cases[] = {
      GIVES("a\xC3\xA9\xE2\x82\xAC", "%ls", text),
      GIVES("a|", "%.2ls|", text),
      GIVES("a\xC3\xA9|", "%.3ls|", text),
      GIVES(" a\xC3\xA9|", "%4.5ls|", text),
      GIVES("\xE2\x82\xAC", "%lc", 0x20AC),
      GIVES("?", "%lc", 0xD800),
  };
  for (const Expectation &c : cases) EXPECT_EQ(c.got, c.expected) << c.format;
}

// ---------------------------------------------------------------------------
// Field widths and precisions that could overflow or overrun, and the octal
// prefix counted in the width.

// Every width and precision an int holds is kept whole; only digits that
// overflow an int saturate at INT_MAX. Float precisions stop 1024 below it.
TEST(MendedFaults, WidthsAndPrecisionsAreExactUpToIntMax) {
  const int kWide = (1 << 20) + 3;
  const struct {
    const char *format;
    int length;
  } cases[] = {
      {"%1048579d", kWide},
      {"%.1048579d", kWide},
      {"%-1048579d|", kWide + 1},
      {"%2147483647d", INT_MAX},
      {"%99999999999d", INT_MAX},
      {"%.99999999999d", INT_MAX},
  };
  for (const auto &c : cases) EXPECT_EQ(ours_length(c.format, 5), c.length) << c.format;
  // The extra characters are "1." for %f, and "1." plus "e+00" for %e.
  EXPECT_EQ(ours_length("%.1048579f", 1.5), 2 + kWide);
  EXPECT_EQ(ours_length("%.1048579e", 1.5), 6 + kWide);
  EXPECT_EQ(ours_length("%1048579s", "abc"), kWide);
  EXPECT_EQ(ours_length("%99999999999.3s", "abcdef"), INT_MAX);
  // The precision is held at INT_MAX - 1024, and "1." adds two characters.
  EXPECT_EQ(ours_length("%.99999999999f", 1.5), INT_MAX - 1022);

  // The padding itself, not only the count, honours a wide field.
  std::vector<char> wide((size_t)kWide + 1);
  EXPECT_EQ(gen_snprintf(wide.data(), (unsigned)wide.size(), unchecked("%-1048579d"), 42), kWide);
  EXPECT_EQ(std::string(wide.data(), 3), "42 ");
  EXPECT_EQ(wide[(size_t)kWide - 1], ' ');
  EXPECT_EQ(wide[(size_t)kWide], '\0');
}

TEST(MendedFaults, ExtremeStarWidthsAreKept) {
  char buffer[8];
  // The count includes the bar, while the buffer takes seven characters and a NUL: the digit and
  // the first six padding spaces.
  EXPECT_EQ(gen_snprintf(buffer, sizeof buffer, unchecked("%*d|"), -((1 << 20) + 3), 5), (1 << 20) + 4);
  EXPECT_STREQ(buffer, "5      ") << "a negative '*' still left-justifies";
  // The magnitude of INT_MIN does not fit an int, so the width becomes INT_MAX, still
  // left-justified.
  EXPECT_EQ(gen_snprintf(buffer, sizeof buffer, unchecked("%*d"), INT_MIN, 5), INT_MAX);
  EXPECT_STREQ(buffer, "5      ");
  EXPECT_EQ(ours_length("%*d", INT_MAX, 5), INT_MAX);
  EXPECT_EQ(ours_length("%.*d", INT_MAX, 5), INT_MAX);
}

TEST(MendedFaults, StarPrecisionOfAStringOnlyBoundsTheRead) {
  // The string ends at its NUL long before the limit, so the huge precision adds no characters and
  // reads nothing beyond it.
  EXPECT_EQ(ours("%.*s", INT_MAX, "abc"), "abc");
}

TEST(MendedFaults, OctalPrefixCountsInTheFieldWidth) {
  // 8 prints as "010" with its prefix, three characters, which leaves two for padding in a field
  // of five.
  EXPECT_EQ(ours("%#5o|", 8), "  010|");
  EXPECT_EQ(ours("%-#5o|", 8), "010  |");
  EXPECT_EQ(ours("%#05o|", 8), "00010|");
}

// ---------------------------------------------------------------------------
// The front ends.

TEST(BoundedPrint, StoresSizeLessOneCharactersAndReturnsTheFullLength) {
  char buffer[8];
  // The filler shows which bytes were written: everything behind the NUL must still be 'X'.
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(gen_snprintf(buffer, 4, "%s", "0123456789"), 10);
  // The explicit length is needed because the expected bytes contain a NUL, where a plain literal
  // would end.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("012\0XXXX", 8));

  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(gen_snprintf(buffer, 1, "%d", 12345), 5);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'X');

  // Ten characters, eight hexadecimal digits and the eight of "1.000000" make 26.
  EXPECT_EQ(gen_snprintf(NULL, 0, "%s%08x%f", "0123456789", 1, 1.0), 26);
}

TEST(BoundedPrint, TruncatesInsideEveryKindOfField) {
  const char *format = "%20d|%-20s|%020.5f|%#30a|%.40e|%5%%5c|%.30s%ls";
  const char *text = "abcdefghijklmnopqrstuvwxyz";
  const u16 wide[] = {'w', 'i', 'd', 'e', 0};
  std::string full = ours(format, 3, text, -2.5, 1.5, 0.1, 'q', text, wide);
  // Runs from no buffer at all to one byte more than the text and its NUL need at the least, so
  // the cut falls once at every character, including inside padding, prefixes, digits and
  // exponents.
  for (unsigned size = 0; size <= full.size() + 1; size++) {
    // One element more than the size passed on, so the last one is a guard that must keep its '#'.
    std::vector<char> buffer(size + 1, '#');
    int length = gen_snprintf(size == 0 ? NULL : buffer.data(), size, format, 3, text, -2.5, 1.5, 0.1, 'q', text,
                              wide);
    ASSERT_EQ(length, (int)full.size()) << "size " << size;
    if (size == 0) continue;
    size_t stored = std::min((size_t)size - 1, full.size());
    EXPECT_EQ(std::string(buffer.data(), stored), full.substr(0, stored)) << "size " << size;
    EXPECT_EQ(buffer[stored], '\0');
    EXPECT_EQ(buffer[size], '#') << "wrote past the buffer at size " << size;
  }
}

TEST(UnboundedPrint, StoresEverythingAndANul) {
  std::vector<char> buffer(6000, '#');
  EXPECT_EQ(gen_sprintf(buffer.data(), "%5000d|%s", 7, "end"), 5004);
  // The number ends at index 4999, so this window shows four padding spaces, the digit, the tail
  // and the NUL at index 5004.
  EXPECT_EQ(std::string(buffer.data() + 4995, 10), std::string("    7|end\0", 10));
  EXPECT_EQ(buffer[5005], '#');
}

// The heap printers' core: room for exactly the measured length and a NUL
// is asked for once, on both sides of the fixed block; a refused room gives
// NULL and length 0.
struct Room {
  // A list and not a single value, so a second request would be noticed.
  std::vector<size_t> asked;
  std::vector<char> block;
  bool refuse = false;
};

// The length passed in leaves out the NUL, so the callback has to provide at least one character
// more.
char *reserve_room(void *owner, size_t length) {
  Room *room = (Room *)owner;
  room->asked.push_back(length);
  if (room->refuse) return NULL;
  room->block.assign(length + 2, '#');  // one guard byte behind the NUL
  return room->block.data();
}

char *reserved(Room *room, size_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vformat_reserved(room, reserve_room, format, args, length);
  va_end(args);
  return text;
}

TEST(Engine, ReservedFormatAsksForTheMeasuredRoomOnce) {
  // The bar makes each text one character longer than its width, so the middle values give lengths
  // from 1023 to 1026. Width 0 still prints the digit.
  for (int width : {0, 1022, 1023, 1024, 1025, 5000}) {
    SCOPED_TRACE(width);
    Room room;
    // A value the engine would not produce here, so the checks prove that it sets the length, also
    // to 0 when the room is refused.
    size_t length = 99;
    char *text = reserved(&room, &length, "%*d|", width, 7);
    std::string expected = std::string(width > 1 ? (size_t)width - 1 : 0, ' ') + "7|";
    ASSERT_EQ(room.asked, std::vector<size_t>{expected.size()});
    EXPECT_EQ(text, room.block.data());
    // Building the string up to the NUL also checks that the terminator sits directly behind the
    // text.
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(length, expected.size());
    EXPECT_EQ(room.block.back(), '#');
  }
  Room refusing;
  refusing.refuse = true;
  size_t length = 99;
  EXPECT_EQ(reserved(&refusing, &length, "%d", 5), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(Engine, NullFormatPrintsNull) {
  char buffer[16];
  const char *format = NULL;
  EXPECT_EQ(gen_snprintf(buffer, sizeof buffer, format, 1), 6);
  EXPECT_STREQ(buffer, "(null)");
}

struct Collected {
  // Stored as int so that the sign of what the engine passes remains visible.
  std::vector<int> characters;
};

int collect(int character, void *sink) {
  ((Collected *)sink)->characters.push_back(character);
  return character;
}

int format_into(Collected *sink, gen_putc_fn put, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int count = gen_vformat(sink, put, format, args);
  va_end(args);
  return count;
}

TEST(Engine, SinkGetsEveryCharacterAsASignedChar) {
  Collected sink;
  EXPECT_EQ(format_into(&sink, collect, "%c%-3d%s", 0xE9, 7, "ok"), 6);
  // 0xE9 is 233, which as a signed char is 233 - 256 = -23.
  EXPECT_EQ(sink.characters, (std::vector<int>{-23, '7', ' ', ' ', 'o', 'k'}));
}

TEST(Engine, NullSinkFunctionOnlyCounts) {
  int stored = -1;
  // With nothing to write to, %n must still store the running count of 5000. A space and the 12
  // characters of "1.000000e+00" bring the total to 5013.
  EXPECT_EQ(format_into(NULL, NULL, "%5000d%n %e", 1, &stored, 1.0), 5013);
  EXPECT_EQ(stored, 5000);
}

// A sink that formats on its own while the outer call is under way.
int collect_with_nested_format(int character, void *sink) {
  char inner[32];
  // Uses an integer, a float and a string, so that work space shared between calls would be
  // overwritten in the middle of the outer field.
  gen_snprintf(inner, sizeof inner, "[%d|%.2f|%s]", character, 0.5, "in");
  EXPECT_EQ(std::string(inner), "[" + std::to_string(character) + "|0.50|in]");
  return collect(character, sink);
}

TEST(Engine, NestedFormattingInsideASinkDoesNotDisturbTheOuterCall) {
  Collected sink;
  EXPECT_EQ(format_into(&sink, collect_with_nested_format, "%d:%.1e", 42, 2.0), 10);
  std::string text(sink.characters.begin(), sink.characters.end());
  EXPECT_EQ(text, "42:2.0e+00");
}

TEST(PutWideChar, StoresAndAdvances) {
  // The last element is a guard: two characters are written, and no terminator may follow them.
  u16 text[3] = {0, 0, 0xFFFF};
  u16 *next = gen_putwc16(gen_putwc16(text, 'h'), 0x20AC);
  EXPECT_EQ(next, text + 2);
  EXPECT_EQ(text[0], 'h');
  EXPECT_EQ(text[1], 0x20AC);
  EXPECT_EQ(text[2], 0xFFFF);
  EXPECT_EQ(gen_putwc16(NULL, 'x'), (u16 *)NULL);
}

}  // namespace
