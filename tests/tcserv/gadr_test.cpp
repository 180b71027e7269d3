/*
 * Checks the gadr address functions in modes 0 to 3, partly by comparing random operands with a
 * plain-integer model and partly by tables of edge cases. The mode set by gadr_set_mode outlasts
 * the call, so most tests change it through ModeScope, and a few rely on finding mode 2 when they
 * start. OutputCapture collects the diagnostics wherever a test compares their text. The random
 * engines have fixed seeds, so a failure comes back on the next run of the same build.
 */
#include "gadr.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <random>
#include <string>

#include "output_capture.h"

namespace {

// Sets the address mode for one scope and puts the previous one back.
class ModeScope {
 public:
  // gadr_set_mode answers the mode it replaces, so no separate read is needed.
  explicit ModeScope(int mode) : saved_(gadr_set_mode(mode)) {}
  ~ModeScope() { gadr_set_mode(saved_); }

 private:
  int saved_;
};

gadr make(u32 lo, u32 hi) { return gadr{lo, hi}; }
// The high word goes on top: {5, 1} becomes 0x100000005.
u64 whole(const gadr &a) { return (u64)a.hi << 32 | a.lo; }

// The model: an address as the plain integers of each mode. Results are
// written as the two words the mode must leave.
struct Model {
  // Mode 0 uses the low 16 bits, mode 1 a 16-bit segment above a 16-bit offset, mode 2 the low
  // word and mode 3 both words.
  int mode;
  u32 off(const gadr &a) const { return a.lo & 0xFFFF; }
  u32 seg(const gadr &a) const { return a.lo >> 16; }
  // The value that orders addresses.
  u64 key(const gadr &a) const { return mode == 3 ? whole(a) : mode == 0 ? off(a) : a.lo; }
  // Keeps the low 64 bits, so a carry out of the top is dropped and mode 3 sums wrap.
  gadr from(unsigned __int128 v) const { return make((u32)(u64)v, (u32)((u64)v >> 32)); }
  // a + v for an offset or count v, as the non-in-place forms leave it.
  gadr plus(const gadr &a, unsigned __int128 v) const {
    // Mode 1 wraps inside the segment: 0x0012FFFF plus 1 leaves 0x00120000, with no carry into the
    // upper half. Callers pass a subtraction as 2^64 minus the value, which works in every mode
    // because each modulus divides 2^64.
    switch (mode) {
      case 0:
        return make((u32)((off(a) + v) % 0x10000), 0);
      case 1:
        return make(seg(a) << 16 | (u32)((off(a) + v) % 0x10000), 0);
      case 2:
        return make((u32)((a.lo + v) % ((unsigned __int128)1 << 32)), 0);
      default:
        return from(whole(a) + v);
    }
  }
  // The same in place: modes 0 and 1 keep everything but off16, mode 2 keeps hi.
  gadr plus_in_place(const gadr &a, unsigned __int128 v) const {
    // In mode 0, lo 0x0005FFFF plus 1 is 0 from plus but 0x00050000 here, because the upper half
    // is put back.
    gadr r = plus(a, v);
    if (mode <= 1) return make((a.lo & 0xFFFF0000u) | off(r), a.hi);
    if (mode == 2) return make(r.lo, a.hi);
    return r;
  }
  gadr sum(const gadr &a, const gadr &b, int sign) const {
    // Differences are formed as signed 64-bit numbers and then cut, so a negative one wraps. Mode
    // 1 treats the halves separately, with no borrow between them: 0x00020001 minus 0x00010002 is
    // 0x0001FFFF.
    switch (mode) {
      case 0:
        return make((u32)(off(a) + sign * (i64)off(b)) & 0xFFFF, 0);
      case 1:
        return make(((u32)(seg(a) + sign * (i64)seg(b)) & 0xFFFF) << 16 | ((u32)(off(a) + sign * (i64)off(b)) & 0xFFFF),
                    0);
      case 2:
        return make((u32)(a.lo + sign * (i64)b.lo), 0);
      default:
        // Subtracting b is done by adding 2^64 minus b; from then drops the extra bit.
        return from((unsigned __int128)whole(a) + (sign > 0 ? whole(b) : ((unsigned __int128)1 << 64) - whole(b)));
    }
  }
};

u32 pick32(std::mt19937_64 &rng) {
  static const u32 special[] = {0, 1, 0xFFFF, 0x10000, 0x7FFF, 0x8000, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu};
  // The two lowest bits choose a boundary value in one draw out of four. The other draws use the
  // upper half of r, which shares no bits with that choice.
  u64 r = rng();
  return (r & 3) == 0 ? special[(r >> 2) % (sizeof special / sizeof special[0])] : (u32)(r >> 32);
}

// The extra coin clears hi in about half the draws, so mode 3 also meets many addresses that fit
// in 32 bits.
gadr pick(std::mt19937_64 &rng) { return make(pick32(rng), pick32(rng) & (rng() & 1 ? 0xFFFFFFFFu : 0)); }

// Reads m, a and b from the scope around it, so a test that uses it must have variables of those
// names.
#define EXPECT_ADR(actual, expected) \
  EXPECT_EQ(whole(actual), whole(expected)) << "mode " << m.mode << " a " << std::hex << whole(a) << " b " << whole(b)

TEST(GadrArithmetic, EveryOperationAgreesWithThePlainIntegerModelInEachMode) {
  std::mt19937_64 rng(20261212);
  OutputCapture quiet;  // mode 0 min and max report that they are unimplemented
  for (int mode = 0; mode <= 3; mode++) {
    ModeScope scope(mode);
    Model m{mode};
    for (int i = 0; i < 3000; i++) {
      gadr a = pick(rng), b = pick(rng), r;
      i32 v = (i32)pick32(rng);
      u64 w = (u64)pick32(rng) << 32 | pick32(rng);
      // Sign-extended to 64 bits and then read as unsigned: -1 becomes 2^64 - 1, which acts as -1
      // once the model reduces it to the width of the mode.
      unsigned __int128 sv = (unsigned __int128)(u64)(i64)v;
      gadr_add(&r, &a, &b);
      EXPECT_ADR(r, m.sum(a, b, 1));
      gadr_sub(&r, &a, &b);
      EXPECT_ADR(r, m.sum(a, b, -1));
      gadr_add_offset(&r, &a, v);
      EXPECT_ADR(r, m.plus(a, sv));
      gadr_sub_offset(&r, &a, v);
      EXPECT_ADR(r, m.plus(a, ((unsigned __int128)1 << 64) - sv));
      gadr_add_u64(&r, &a, w);
      EXPECT_ADR(r, m.plus(a, w));
      gadr_sub_u64(&r, &a, w);
      EXPECT_ADR(r, m.plus(a, ((unsigned __int128)1 << 64) - w));

      // The in-place forms overwrite their operand, so r is set back to a before each of them.
      r = a;
      EXPECT_EQ(gadr_add_offset_to(&r, v), &r);
      EXPECT_ADR(r, m.plus_in_place(a, sv));
      r = a;
      gadr_sub_offset_from(&r, v);
      EXPECT_ADR(r, m.plus_in_place(a, ((unsigned __int128)1 << 64) - sv));
      r = a;
      gadr_add_u64_to(&r, w);
      EXPECT_ADR(r, m.plus_in_place(a, w));
      r = a;
      gadr_sub_u64_from(&r, w);
      EXPECT_ADR(r, m.plus_in_place(a, ((unsigned __int128)1 << 64) - w));
      r = a;
      gadr_add_to(&r, &b);
      // In mode 1 just the offset of b is added and the segment of a stays, whereas gadr_add above
      // adds the segments as well.
      EXPECT_ADR(r, mode == 1 ? m.plus_in_place(a, m.off(b)) : m.plus_in_place(a, m.key(b)));
      r = a;
      gadr_sub_from(&r, &b);
      // Held to sum and not to plus_in_place: in modes 0 to 2 the subtraction leaves hi at 0,
      // while gadr_add_to keeps it.
      EXPECT_ADR(r, m.sum(a, b, -1));

      // The second comparison yields 0 or 1, so order is -1, 0 or 1, and gadr_compare has to
      // return exactly that.
      int order = m.key(a) < m.key(b) ? -1 : m.key(a) > m.key(b);
      EXPECT_EQ(gadr_compare(&a, &b), order) << mode;
      EXPECT_EQ(gadr_lt(&a, &b), order < 0);
      EXPECT_EQ(gadr_le(&a, &b), order <= 0);
      EXPECT_EQ(gadr_eq(&a, &b), order == 0);
      EXPECT_EQ(gadr_ne(&a, &b), order != 0);

      gadr d = m.sum(a, b, -1);
      // Modes 0 and 1 sign-extend the 16-bit offset difference. Mode 2 widens without a sign: 1
      // minus 2 gives 4294967295 here, but -1 from gadr_diff32.
      i64 diff64 = mode <= 1 ? (i16)(u16)d.lo : mode == 2 ? (i64)d.lo : (i64)whole(d);
      EXPECT_EQ(gadr_diff64(&a, &b), diff64);
      EXPECT_EQ(gadr_diff32(&a, &b), mode <= 1 ? (i32)(i16)(u16)d.lo : (i32)d.lo);

      gadr_min(&r, &a, &b);
      // Below mode 3 the whole lo words are compared, upper half included, and hi becomes 0. In
      // mode 0 the minimum of 0x00010000 and 5 is therefore 5, although the offsets are 0 and 5.
      gadr low = mode == 3 ? (order >= 0 ? b : a) : make(std::min(a.lo, b.lo), 0);
      EXPECT_ADR(r, low);
      gadr_max(&r, &a, &b);
      gadr high = mode == 3 ? (order >= 0 ? a : b) : make(std::max(a.lo, b.lo), 0);
      EXPECT_ADR(r, high);
    }
  }
}

TEST(GadrArithmetic, ScalingAndAlignmentAgreeWithTheModel) {
  std::mt19937_64 rng(7);
  for (int mode = 0; mode <= 3; mode++) {
    ModeScope scope(mode);
    Model m{mode};
    for (int i = 0; i < 3000; i++) {
      // b is needed only by the message of EXPECT_ADR.
      gadr a = pick(rng), b = a, r = a;
      u32 factor = (u32)(rng() % 40);
      u32 used = factor == 0 ? 1 : factor;
      // The largest power of two not above used: 12 has 28 leading zeros, which gives 1 << 3, or
      // 8. used is at least 1 here, as __builtin_clz has no defined result for 0.
      u32 power = 1u << (31 - __builtin_clz(used));
      gadr up = a, down = a;
      // A factor of 0 or 1 leaves the address wholly alone, hi included, while other factors clear
      // hi in mode 2.
      if (used == 1) {
      } else if (mode <= 1) {
        // An invalid address is not scaled in modes 0 and 1. For others just the offset changes,
        // and the product is cut to 16 bits without touching the segment.
        if (gadr_is_valid(&a)) {
          up.lo = (a.lo & 0xFFFF0000u) | ((m.off(a) * used) & 0xFFFF);
          down.lo = (a.lo & 0xFFFF0000u) | (m.off(a) / used);
        }
      } else if (mode == 2) {
        // A lo of 0xFFFFFFFF is kept as it is, though hi is still cleared.
        up = make(a.lo == 0xFFFFFFFFu ? a.lo : a.lo * used, 0);
        down = make(a.lo == 0xFFFFFFFFu ? a.lo : a.lo / used, 0);
      } else {
        // Mode 3 scales by power instead of the factor, so 12 multiplies or divides by 8. All ones
        // gets no exception here.
        up = m.from((unsigned __int128)whole(a) * power);
        down = m.from(whole(a) / power);
      }
      gadr_scale_up(&r, factor);
      EXPECT_ADR(r, up);
      r = a;
      gadr_scale_down(&r, factor);
      EXPECT_ADR(r, down);

      r = a;
      gadr_align_down(&r, factor);
      gadr aligned = a;
      // Alignment uses the true factor even where it is no power of two: offset 23 with factor 5
      // goes down to 20. hi is kept in each mode, and mode 3 takes the remainder of lo alone.
      if (factor != 0 && gadr_is_valid(&a)) {
        if (mode <= 1)
          aligned.lo = (a.lo & 0xFFFF0000u) | (m.off(a) - m.off(a) % factor);
        else
          aligned.lo = a.lo - a.lo % factor;
      }
      EXPECT_ADR(r, aligned);
    }
  }
}

TEST(GadrArithmetic, ExamplesOfTheTopOfSixtyFourBits) {
  ModeScope scope(3);
  // The address is 2^32, so subtracting 1 has to borrow from hi.
  gadr a = make(0, 1), r;
  gadr_add_offset(&r, &a, -1);
  EXPECT_EQ(whole(r), 0xFFFFFFFFull);
  gadr s = make(0x80000000u, 0);
  gadr_sign_extend(&s);
  EXPECT_EQ(whole(s), 0xFFFFFFFF80000000ull);
  // Factor 3 counts as 2 in this mode, so both rounds give the same result, and the doubled low
  // word carries into hi.
  for (u32 factor : {2u, 3u}) {
    gadr x = make(0x80000001u, 0);
    gadr_scale_up(&x, factor);
    EXPECT_EQ(whole(x), 0x100000002ull) << factor;
  }
  gadr invalid;
  gadr_set_invalid(&invalid);
  // The if-valid forms answer NULL and leave an invalid operand unchanged; for a valid one they
  // answer the operand's own address.
  EXPECT_EQ(gadr_add_to_if_valid(&invalid, &a), nullptr);
  EXPECT_EQ(gadr_add_offset_to_if_valid(&invalid, 1), nullptr);
  EXPECT_EQ(whole(invalid), ~0ull);
  gadr ok = make(5, 0);
  EXPECT_EQ(gadr_add_offset_to_if_valid(&ok, 1), &ok);
  EXPECT_EQ(ok.lo, 6u);
}

TEST(GadrArithmetic, SignExtensionOnlyInSixtyFourBitMode) {
  ModeScope scope(2);
  gadr s = make(0x80000000u, 0);
  gadr_sign_extend(&s);
  EXPECT_EQ(s.hi, 0u);
}

TEST(GadrTests, ZeroAndValidityPerMode) {
  struct Case {
    int mode;
    gadr a;
    // The answers are listed one by one because they do not follow from each other. In mode 1,
    // 0x00120000 is zero but not zero-or-invalid; in mode 0 the same word is neither zero nor
    // valid-nonzero.
    bool zero, invalid, zeroOrInvalid, validNonzero;
  } cases[] = {
      {0, {0x1234FFFF, 0}, false, true, true, false},
      {1, {0x1234FFFF, 0}, false, true, true, false},
      {2, {0x1234FFFF, 0}, false, false, false, true},
      {3, {0xFFFFFFFF, 0}, false, false, false, true},
      {3, {0xFFFFFFFF, 0xFFFFFFFF}, false, true, true, false},
      {1, {0x00120000, 0}, true, false, false, false},
      {0, {0x00120000, 0}, false, false, false, false},
      {2, {0, 0}, true, false, true, false},
      {2, {0, 1}, false, false, true, false},
      {3, {0, 1}, false, false, false, true},
  };
  for (const Case &c : cases) {
    ModeScope scope(c.mode);
    EXPECT_EQ(gadr_is_zero(&c.a), c.zero) << c.mode << " " << std::hex << whole(c.a);
    EXPECT_EQ(gadr_is_nonzero(&c.a), !c.zero);
    EXPECT_EQ(gadr_is_invalid(&c.a), c.invalid) << c.mode << " " << std::hex << whole(c.a);
    EXPECT_EQ(gadr_is_valid(&c.a), !c.invalid);
    EXPECT_EQ(gadr_is_zero_or_invalid(&c.a), c.zeroOrInvalid) << c.mode << " " << std::hex << whole(c.a);
    EXPECT_EQ(gadr_is_valid_nonzero(&c.a), c.validNonzero) << c.mode << " " << std::hex << whole(c.a);
  }
}

TEST(GadrCompare, AgainstNumbersAndAcrossTheWrap) {
  struct Case {
    int mode;
    gadr a;
    u32 vlo, vhi;
    // The 64-bit comparison uses both words of the number, the 32-bit one just vlo. In mode 2,
    // address 5 is below 0x100000004, giving -1, but above 4, giving 1.
    int u64result, u32result;
  } cases[] = {
      {3, {5, 1}, 5, 1, 0, 1},  {3, {5, 1}, 6, 0, 1, 1},       {3, {5, 0}, 5, 1, -1, 0},      {2, {5, 7}, 5, 0, 0, 0},
      {2, {5, 0}, 4, 1, -1, 1}, {0, {0x10005, 0}, 5, 0, 0, 0}, {1, {0x10005, 0}, 5, 0, 1, 1},
  };
  for (const Case &c : cases) {
    ModeScope scope(c.mode);
    EXPECT_EQ(gadr_compare_u64(&c.a, c.vlo, c.vhi), c.u64result) << c.mode;
    EXPECT_EQ(gadr_compare_u32(&c.a, c.vlo), c.u32result) << c.mode;
    EXPECT_EQ(gadr_lt_u32(&c.a, c.vlo), c.u32result < 0 && !(c.mode == 3 && c.a.hi != 0));
    EXPECT_EQ(gadr_le_u32(&c.a, c.vlo), c.u32result <= 0 && !(c.mode == 3 && c.a.hi != 0));
  }
  struct Wrap {
    int mode;
    gadr a, b;
    // The rows fit one rule: b minus a, read as a signed number of the mode's width, is not
    // negative. In mode 0, 0x10 minus 0x9000 is 0x7010, so true; in the last row the difference is
    // 0x8000000100000000, so false.
    bool notBefore;
  } wraps[] = {
      {2, {0xFFFFFFF0, 0}, {0x10, 0}, true},
      {2, {0x10, 0}, {0x8, 0}, false},
      {0, {0xFFF0, 0}, {0x10, 0}, true},
      {0, {0x10, 0}, {0x8, 0}, false},
      {0, {0x9000, 0}, {0x10, 0}, true},
      {3, {0, 0xFFFFFFFF}, {5, 0}, true},
      {3, {5, 1}, {5, 1}, true},
      {3, {6, 1}, {5, 1}, false},
      {3, {0, 0x7FFFFFFF}, {0, 0}, false},
  };
  for (const Wrap &w : wraps) {
    ModeScope scope(w.mode);
    EXPECT_EQ(gadr_not_before(&w.a, &w.b), w.notBefore) << w.mode << " " << std::hex << whole(w.a);
  }
}

TEST(GadrText, PrintFormsMatchGlibcSnprintf) {
  std::mt19937_64 rng(99);
  char expected[64];
  for (int i = 0; i < 2000; i++) {
    gadr a = pick(rng);
    u32 off = a.lo & 0xFFFF, seg = a.lo >> 16;
    for (int mode = 0; mode <= 3; mode++) {
      ModeScope scope(mode);
      std::string full = gadr_print(&a), brief = gadr_print_short(&a);
      // Mode 1 drops a zero segment: 0x00000005 prints as 0x0005, while 0x00120005 keeps all eight
      // digits.
      if (mode == 0 || (mode == 1 && seg == 0))
        snprintf(expected, sizeof expected, "0x%04x", off);
      else if (mode == 1)
        snprintf(expected, sizeof expected, "0x%04x%04x", seg, off);
      else if (mode == 2)
        snprintf(expected, sizeof expected, "0x%08x", a.lo);
      else
        snprintf(expected, sizeof expected, "0x%08x_%08x", a.hi, a.lo);
      EXPECT_EQ(full, expected);
      // The short form strips leading zeros from its first group only. In mode 3, {5, 1} prints as
      // 0x1_00000005, and with hi 0 just 0x5 remains.
      if (mode == 0 || (mode == 1 && seg == 0))
        snprintf(expected, sizeof expected, "0x%x", off);
      else if (mode == 1)
        snprintf(expected, sizeof expected, "0x%x%04x", seg, off);
      else if (mode == 3 && a.hi != 0)
        snprintf(expected, sizeof expected, "0x%x_%08x", a.hi, a.lo);
      else
        snprintf(expected, sizeof expected, "0x%x", a.lo);
      EXPECT_EQ(brief, expected);
    }
  }
}

TEST(GadrText, PrintedTextsSurviveSevenFurtherPrints) {
  gadr a = make(0x1234, 0);
  // Kept as a raw pointer, since a copied string would survive whatever the later prints did.
  const char *first = gadr_print(&a);
  for (u32 i = 0; i < 7; i++) {
    gadr other = make(i, 0);
    gadr_print_short(&other);
  }
  // This is the mode 2 form, so the test depends on mode 2 being set when it starts.
  EXPECT_STREQ(first, "0x00001234");
}

TEST(GadrText, ScanHexMatchesStrtoullOfTheDigits) {
  std::mt19937_64 rng(5);
  const char digits[] = "0123456789abcdefABCDEF";
  for (int i = 0; i < 5000; i++) {
    std::string hex;
    // At most 16 digits, so the value fits in 64 bits and strtoull cannot overflow.
    int n = (int)(rng() % 17);
    for (int k = 0; k < n; k++) hex += digits[rng() % 22];
    std::string text = (rng() & 1 ? " \t0x" : "") + hex;
    // The underscore lands after the first eight digits: with n = 11, three digits follow it. The
    // expected value is still that of all the digits run together.
    if (n > 8 && (rng() & 1)) text.insert(text.size() - (n - 8), "_");
    text += (rng() & 1) ? "zz" : ",";
    // Both start at 1, so a text without digits passes only if the scan stores the zeros itself.
    u32 lo = 1, hi = 1;
    const char *end = gadr_scan_hex(text.c_str(), &lo, &hi);
    u64 expected = n == 0 ? 0 : strtoull(hex.c_str(), nullptr, 16);
    EXPECT_EQ((u64)hi << 32 | lo, expected) << text;
    EXPECT_TRUE(*end == 'z' || *end == ',') << text;
  }
}

TEST(GadrText, ScanEdges) {
  struct Case {
    const char *text;
    u32 lo, hi;
    int stop;  // offset of the returned position
  } cases[] = {
      {"12345678_9abcdef0", 0x9abcdef0, 0x12345678, 17},
      {"123456789abcdef0", 0x9abcdef0, 0x12345678, 16},
      {"123456789", 0x23456789, 1, 9},
      {"ffff", 0xffff, 0, 4},
      {"12345678zz", 0x12345678, 0, 8},
      {"12345678_zz", 0x12345678, 0, 9},
      {"0X1F", 0x1f, 0, 4},
      {"\v\r 42", 0x42, 0, 5},
      {"123456789abcdef012", 0x9abcdef0, 0x12345678, 16},
      {"", 0, 0, 0},
  };
  // The scan takes at most sixteen digits, so the 18-digit text stops at offset 16 with "12"
  // unread. An underscore after eight digits is consumed even when no digit follows, hence offset
  // 9 for 12345678_zz.
  for (const Case &c : cases) {
    u32 lo, hi;
    const char *end = gadr_scan_hex(c.text, &lo, &hi);
    EXPECT_EQ(lo, c.lo) << c.text;
    EXPECT_EQ(hi, c.hi) << c.text;
    EXPECT_EQ(end - c.text, c.stop) << c.text;
  }
}

TEST(GadrText, ScanScalesInTheModesWidth) {
  struct Case {
    int mode;
    const char *text;
    // The scanned number is divided by scale: 0x12345 by 2 gives 0x91a2 in mode 1. Mode 3 reports
    // a scale of 4 and stores the number undivided.
    u32 scale, lo, hi;
    const char *messages;
  } cases[] = {
      {2, "0x10", 4, 4, 0, ""},
      {3, "0x10", 4, 0x10, 0, "3:[gadr_scan]: illegal scale factor"},
      {2, "00000001_00000010", 1, 0x10, 0, ""},
      {3, "00000001_00000010", 1, 0x10, 1, ""},
      {0, "0x12345", 1, 0x2345, 0, ""},
      {1, "0x12345", 2, 0x91a2, 0, ""},
      {2, "0x10", 0, 0x10, 0, ""},  // a scale of 0 counts as 1
      {0, "0x10", 0, 0x10, 0, ""},
      {3, "0x10", 0, 0x10, 0, ""},
  };
  for (const Case &c : cases) {
    ModeScope scope(c.mode);
    OutputCapture capture;
    // Filled with sevens, so an expected 0 in hi proves that the scan wrote it.
    gadr a = make(7, 7);
    gadr_scan(c.text, c.scale, &a);
    EXPECT_EQ(a.lo, c.lo) << c.mode << " " << c.text;
    EXPECT_EQ(a.hi, c.hi) << c.mode << " " << c.text;
    EXPECT_EQ(capture.joined(), c.messages);
  }
  const char *text = "  zz";
  gadr a;
  // Skipping blanks alone counts as an advance. The second call starts at "zz", cannot move and
  // answers false.
  EXPECT_TRUE(gadr_scan_advance(&text, 1, &a));
  EXPECT_STREQ(text, "zz");
  EXPECT_FALSE(gadr_scan_advance(&text, 1, &a));
}

TEST(GadrScale, ZeroDivisorAndFactorCountAsOne) {
  for (int mode = 0; mode <= 3; mode++) {
    ModeScope scope(mode);
    gadr a = make(0x1234, mode == 3 ? 5 : 0);
    gadr_scale_down(&a, 0);
    gadr_scale_up(&a, 0);
    EXPECT_EQ(whole(a), mode == 3 ? 0x500001234ull : 0x1234ull) << mode;
  }
}

TEST(GadrRange, TheRangeRuleWithItsWarnings) {
  struct Case {
    u32 a, lo, hi;
    // The result is -1 before the range, 0 inside and 1 from hi onward, so 20 in 10 to 20 gives 1.
    // A lo above hi wraps: from 0xFFFFFF00 to 0x10, both 0xFFFFFFF0 and 5 are inside.
    int result;
    // With lo 0x80000000 and hi 0x10, the addresses 0x90000000 and 5 draw the warning, but 0x20,
    // outside even the wrapped range, does not.
    bool warns;
  } cases[] = {
      {5, 10, 20, -1, false},
      {15, 10, 20, 0, false},
      {20, 10, 20, 1, false},
      {10, 10, 10, 1, false},
      {9, 10, 10, -1, false},
      {0xFFFFFFF0, 0xFFFFFF00, 0x10, 0, false},
      {0x5, 0xFFFFFF00, 0x10, 0, false},
      {0x20, 0xFFFFFF00, 0x10, -1, false},
      {0x90000000, 0x80000000, 0x10, 1, true},
      {0x5, 0x80000000, 0x10, -1, true},
      {0x20, 0x80000000, 0x10, -1, false},
  };
  for (const Case &c : cases) {
    OutputCapture capture;
    EXPECT_EQ(gadr_range32(c.a, c.lo, c.hi), c.result) << std::hex << c.a << " " << c.lo << " " << c.hi;
    EXPECT_EQ(capture.joined(), c.warns ? "4:gadr: invalid range" : "");
  }
  {
    OutputCapture capture;
    EXPECT_EQ(gadr_range16(0xFFF0, 0xFF00, 0x10), 0);
    EXPECT_EQ(gadr_range16(0x9000, 0x8000, 0x10), 1);
    gadr a = make(5, 0), lo = make(0, 0xFFFFFFFF), hi = make(0x10, 0), bad = make(0, 0xFFFFFFFE);
    EXPECT_EQ(gadr_range64(&a, &lo, &hi), 0);
    EXPECT_EQ(gadr_range64(&a, &bad, &hi), -1);
    // One warning comes from the 0x8000 to 0x10 range and one from bad; a lo whose hi word is
    // 0xFFFFFFFF may wrap silently.
    EXPECT_EQ(capture.joined(), "4:gadr: invalid range4:gadr: invalid range");
  }
}

TEST(GadrRange, RangeAndSpanPickTheModesWidth) {
  struct Case {
    int mode;
    gadr a, start;
    u32 length;
    int span, span32;
  } cases[] = {
      {0, {0x50005, 0}, {0x70003, 0}, 4, 0, 0},    // offsets only
      {1, {0x50005, 0}, {0x70003, 0}, 4, -1, -1},  // the segment counts
      {2, {0x10, 9}, {0x8, 0}, 0x10, 0, 0},        // hi is ignored
      {3, {0x10, 1}, {0x8, 1}, 0x10, 0, 1},        // span32 starts in the low 4 GiB
      {3, {0x10, 1}, {0x8, 1}, 0x80000000, 0, 1},  // lengths of 2 GiB and more reach forward
      {3, {0x10, 0}, {0x8, 0}, 0x80000000, 0, 0},
  };
  for (const Case &c : cases) {
    ModeScope scope(c.mode);
    EXPECT_EQ(gadr_in_span(&c.a, &c.start, c.length), c.span) << c.mode;
    EXPECT_EQ(gadr_in_span_u64(&c.a, &c.start, c.length), c.span) << c.mode;
    EXPECT_EQ(gadr_in_span_u32(&c.a, c.start.lo, c.length), c.span32) << c.mode;
    // The same span given by its end must get the same answer: {8, 1} with length 0x80000000 ends
    // at {0x80000008, 1}.
    gadr end;
    gadr_add_u64(&end, &c.start, c.length);
    EXPECT_EQ(gadr_in_range(&c.a, &c.start, &end), c.span) << c.mode;
  }
  ModeScope scope(3);
  gadr high = make(1, 1), start = make(0, 1);
  // The address 0x100000001 is past both low ranges, yet inside the 4 GiB that begin at start.
  EXPECT_EQ(gadr_in_range_u32(&high, 0, 2), 1);
  EXPECT_EQ(gadr_in_span_u32(&high, 0, 0x10), 1);
  EXPECT_EQ(gadr_in_span_u64(&high, &start, 0x100000000ull), 0);
}

TEST(GadrMode, NamesEncodingsAndSizes) {
  // Needs mode 2 on entry; the last lines switch to 3 and back, so later tests find it again.
  EXPECT_EQ(gadr_get_mode(), 2);
  EXPECT_TRUE(gadr_mode_is_32bit());
  struct Row {
    int mode;
    const char *name;
    u8 encoding;
  } rows[] = {{0, "16bit", 2}, {1, "16bit-16seg", 66}, {2, "32bit", 4}, {3, "64bit", 8}};
  for (const Row &r : rows) {
    EXPECT_STREQ(adr_name_from_mode(r.mode), r.name);
    EXPECT_EQ(gadr_encoding_from_mode(r.mode), r.encoding);
    EXPECT_EQ(gadr_mode_from_encoding(r.encoding), r.mode);
  }
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(2, 0), 0);
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(4, 0), 2);
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(8, 0), 3);
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(2, 2), 1);
  OutputCapture capture;
  // Each bad lookup logs one message and falls back to mode 2 or its encoding 4, except the name,
  // which becomes "unknown".
  EXPECT_STREQ(adr_name_from_mode(4), "unknown");
  EXPECT_EQ(gadr_encoding_from_mode(-1), 4);
  EXPECT_EQ(gadr_mode_from_encoding(3), 2);
  EXPECT_EQ(gadr_get_mode_for_adr_byte_size(6, 0), 2);
  EXPECT_EQ(capture.joined(),
            "3:[adr_name_from_mode]: unknown mode!3:[gadr_encoding_from_mode]: unknown mode!"
            "3:[gadr_mode_from_encoding]: unknown mode!3:[gadr_get_mode_for_adr_byte_size]: bad adr parameters");
  EXPECT_EQ(gadr_set_mode(3), 2);
  EXPECT_TRUE(gadr_mode_is_64bit());
  EXPECT_EQ(gadr_set_mode(2), 3);
}

TEST(GadrMode, SixteenBitMinAndMaxReportTheirGap) {
  ModeScope scope(0);
  OutputCapture capture;
  gadr a = make(3, 0), b = make(2, 0), r;
  gadr_min(&r, &a, &b);
  EXPECT_EQ(r.lo, 2u);
  // gadr_maxp answers a pointer to the larger operand, so addresses are compared. It reports as
  // gadr_min does, hence the text twice.
  EXPECT_EQ(gadr_maxp(&a, &b), &a);
  EXPECT_EQ(capture.joined(), "3:gadr: unimplemented 16bit case3:gadr: unimplemented 16bit case");
}

}  // namespace
