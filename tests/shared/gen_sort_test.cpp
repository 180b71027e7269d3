/*
 * Runs the library's quicksort, stable sort, binary search, byte swap and string-pointer
 * comparison against standard-library results or hand-worked tables. Inputs come from make_keys,
 * which turns a pattern, a size and a seed into keys; numbered adds input positions where
 * stability matters. Much of the checking happens through the callbacks: the context pointer
 * carries a counter, a trace or an element size into the comparison, while the exchange and
 * allocator hooks take no context and report through static members. Those statics have to be
 * reset before each sort, since they keep their values between rounds.
 */
#include "gen_sort.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"

namespace {

struct Record {
  u32 key;
  u32 seq;  // input position, to see what a stable sort must keep
};

// Compares seq as well as key, so two records with equal keys in swapped order count as a
// difference and a lost tie order fails the test.
bool operator==(const Record &a, const Record &b) { return a.key == b.key && a.seq == b.seq; }

// Counts the comparisons made through it; ctx points at the counter.
int compare_u32(void *ctx, const void *a, const void *b) {
  if (ctx != NULL) ++*(u64 *)ctx;
  u32 x = *(const u32 *)a, y = *(const u32 *)b;
  // Yields -1, 0 or 1 without subtracting the keys. An unsigned difference such as 3000000000 - 0
  // would turn negative as a 32-bit int and reverse the order.
  return (x > y) - (x < y);
}

// Ignores seq on purpose: records with the same key must look equal to the sort, or there would be
// no ties whose order could be checked.
int compare_record_keys(void *ctx, const void *a, const void *b) {
  return compare_u32(ctx, &((const Record *)a)->key, &((const Record *)b)->key);
}

enum Pattern { RANDOM, FEW_VALUES, SORTED, REVERSED, ALL_EQUAL, TWO_BLOCKS, ORGAN_PIPE, SAWTOOTH, MEDIAN3_KILLER };

const char *pattern_name(Pattern p) {
  // Indexed by the enum value, so the order here must follow Pattern. A new pattern needs a name
  // at the same place and an entry in all_patterns.
  static const char *const names[] = {"random",     "few values", "sorted",
                                      "reversed",   "all equal",  "two blocks",
                                      "organ pipe", "sawtooth",   "median-of-three killer"};
  return names[p];
}

// The classic input against a median-of-three quicksort (for odd n, the one
// of n - 1 and then n).
std::vector<u32> median3_killer(u32 n) {
  // Filling with n supplies the last key when n is odd, as the loop writes only the first 2 * k
  // places. For n = 8, k is 4 and the result is 1 5 3 7 2 4 6 8; for n = 9 a 9 follows.
  std::vector<u32> keys(n, n);
  u32 k = n / 2;
  for (u32 i = 1; i <= k; i++) {
    if (i % 2 == 1) {
      keys[i - 1] = i;
      keys[i] = k + i;
    }
    keys[k + i - 1] = 2 * i;
  }
  return keys;
}

// Builds n keys of a pattern. Random keys repeat (about four times each)
// so that stability is put to the test.
std::vector<u32> make_keys(Pattern pattern, u32 n, u32 seed) {
  if (pattern == MEDIAN3_KILLER) return median3_killer(n);
  std::vector<u32> keys(n);
  std::mt19937 random(seed);
  for (u32 i = 0; i < n; i++) {
    switch (pattern) {
      // The + 2 keeps the modulus above zero for tiny arrays: n = 3 gives 3 / 4 + 2 = 2, so keys
      // are 0 or 1.
      case RANDOM: keys[i] = random() % (n / 4 + 2); break;
      case FEW_VALUES: keys[i] = random() % 3; break;
      case SORTED: keys[i] = i; break;
      case REVERSED: keys[i] = n - i; break;
      case ALL_EQUAL: keys[i] = 7; break;
      case TWO_BLOCKS: keys[i] = i < n / 2 ? 1 : 0; break;
      // Rises to the middle and falls again: n = 5 gives 0 1 2 1 0. With n = 0 the loop body never
      // runs, so n - 1 cannot wrap here.
      case ORGAN_PIPE: keys[i] = std::min(i, n - 1 - i); break;
      case SAWTOOTH: keys[i] = i % 17; break;
      case MEDIAN3_KILLER: break;
    }
  }
  return keys;
}

// Random patterns are tried with several seeds, the others are fixed.
u32 seeds(Pattern p) { return p == RANDOM || p == FEW_VALUES ? 5 : 1; }

const Pattern all_patterns[] = {RANDOM,     FEW_VALUES, SORTED,   REVERSED,      ALL_EQUAL,
                                TWO_BLOCKS, ORGAN_PIPE, SAWTOOTH, MEDIAN3_KILLER};
// The sizes sit on both sides of the limits tested further down: 5 and 6 for the exchange sort, 35
// and 36 for the pivot choice, 64 and 65 for the stable sort's allocation.
const u32 all_sizes[] = {0, 1, 2, 3, 4, 5, 6, 7, 35, 36, 37, 64, 65, 1000, 100000};

std::vector<Record> numbered(const std::vector<u32> &keys) {
  std::vector<Record> records;
  for (u32 i = 0; i < keys.size(); i++) records.push_back(Record{keys[i], i});
  return records;
}

TEST(Sort, QsortAgreesWithStdSort) {
  for (Pattern pattern : all_patterns) {
    for (u32 n : all_sizes) {
      for (u32 seed = 1; seed <= seeds(pattern); seed++) {
        SCOPED_TRACE(std::string(pattern_name(pattern)) + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
        // expected is copied from ours within the same declaration, before either is sorted, so
        // both sorts start from the same keys.
        std::vector<u32> ours = make_keys(pattern, n, seed), expected = ours;
        std::sort(expected.begin(), expected.end());
        gen_qsort(NULL, ours.data(), n, sizeof(u32), compare_u32, NULL);
        ASSERT_EQ(ours, expected);
      }
    }
  }
}

TEST(Sort, StablesortMatchesStdStableSortExactly) {
  for (Pattern pattern : all_patterns) {
    for (u32 n : all_sizes) {
      for (u32 seed = 1; seed <= seeds(pattern); seed++) {
        SCOPED_TRACE(std::string(pattern_name(pattern)) + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
        std::vector<Record> ours = numbered(make_keys(pattern, n, seed)), expected = ours;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Record &a, const Record &b) { return a.key < b.key; });
        gen_stablesort(NULL, ours.data(), n, sizeof(Record), compare_record_keys, NULL);
        ASSERT_EQ(ours, expected);
      }
    }
  }
}

// A sort that fell into quadratic work on one of these inputs would make
// about n * n / 2 comparisons; an n log n one stays within a small multiple.
// Inputs with few distinct keys are the ones a quicksort that lets equal keys
// pass its scans splits one element at a time.
TEST(Sort, ComparisonsStayNearNLogNOnStructuredInputs) {
  const u32 n = 20000;
  // For n = 20000 log2 is about 14.3, so the limit is about 857,000 comparisons, far below the
  // 200,000,000 of quadratic work.
  const double limit = 3.0 * n * log2((double)n);
  for (Pattern pattern : all_patterns) {
    SCOPED_TRACE(pattern_name(pattern));
    std::vector<u32> keys = make_keys(pattern, n, 1);
    u64 plain = 0;
    gen_qsort(&plain, keys.data(), n, sizeof(u32), compare_u32, NULL);
    EXPECT_LT((double)plain, limit);
    // The keys are built again because gen_qsort has already sorted the first vector in place. The
    // same seed gives the same input.
    std::vector<Record> records = numbered(make_keys(pattern, n, 1));
    u64 stable = 0;
    gen_stablesort(&stable, records.data(), n, sizeof(Record), compare_record_keys, NULL);
    EXPECT_LT((double)stable, limit);
  }
}

// Records every compared pair by value; with keys equal to their positions
// the values name the positions the sort looked at.
struct Trace {
  std::vector<std::pair<u32, u32>> pairs;
};

// ctx must point at a Trace here, as there is no null check. Pairs keep the argument order, so a
// comparison with its operands exchanged counts as a different one.
int compare_traced(void *ctx, const void *a, const void *b) {
  u32 x = *(const u32 *)a, y = *(const u32 *)b;
  ((Trace *)ctx)->pairs.push_back({x, y});
  return (x > y) - (x < y);
}

TEST(Sort, SmallRangesUseOnlyTheExchangeSort) {
  for (u32 n = 2; n <= 5; n++) {
    std::vector<u32> keys = make_keys(REVERSED, n, 1);
    Trace trace;
    gen_qsort(&trace, keys.data(), n, sizeof(u32), compare_traced, NULL);
    // An exchange sort compares each pair of positions once whatever the keys are: n = 5 gives 5 *
    // 4 / 2 = 10.
    EXPECT_EQ(trace.pairs.size(), n * (n - 1) / 2) << "n=" << n;
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
}

// The first comparisons of a sort of m >= 6 elements choose the pivot: the
// median of first, middle ((m + 1) div 2) and last below 36, the ninther with
// steps of m div 8 from 36 on.
TEST(Sort, PivotIsMedianOfThreeBelow36AndTheNintherFrom36) {
  typedef std::vector<std::pair<u32, u32>> Pairs;
  // For 36 the step is 36 / 8 = 4 and the middle is 37 / 2 = 18. The triples are 0 4 8, 14 18 22
  // and 27 31 35, their medians 4, 18 and 31, and the last two pairs take the median of those. On
  // ascending keys two comparisons settle each median, hence 4 * 2 = 8 pairs.
  const struct {
    u32 n;
    Pairs expected;
  } cases[] = {
      {6, {{0, 3}, {3, 5}}},
      {7, {{0, 4}, {4, 6}}},
      {35, {{0, 18}, {18, 34}}},
      {36, {{0, 4}, {4, 8}, {14, 18}, {18, 22}, {27, 31}, {31, 35}, {4, 18}, {18, 31}}},
      {37, {{0, 4}, {4, 8}, {15, 19}, {19, 23}, {28, 32}, {32, 36}, {4, 19}, {19, 32}}},
      {80, {{0, 10}, {10, 20}, {30, 40}, {40, 50}, {59, 69}, {69, 79}, {10, 40}, {40, 69}}},
  };
  for (const auto &c : cases) {
    std::vector<u32> keys = make_keys(SORTED, c.n, 1);
    Trace trace;
    gen_qsort(&trace, keys.data(), c.n, sizeof(u32), compare_traced, NULL);
    // Must stop the test on failure, because the next line builds an iterator that many pairs into
    // the trace. Only this prefix is checked; later pairs belong to the rest of the sort.
    ASSERT_GE(trace.pairs.size(), c.expected.size());
    EXPECT_EQ(Pairs(trace.pairs.begin(), trace.pairs.begin() + (long)c.expected.size()), c.expected) << "n=" << c.n;
  }
}

// Elements of any size, at any alignment: the default exchange must move
// whole elements by words or by bytes and nothing beyond them.
int compare_bytes(void *ctx, const void *a, const void *b) { return memcmp(a, b, *(const u32 *)ctx); }

TEST(Sort, SortsElementsOfAnySizeAndAlignment) {
  const struct {
    u32 size;
    u32 offset;  // of the array from a word boundary
  } cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}, {4, 2}, {6, 0}, {8, 0}, {8, 3}, {12, 0}, {20, 1}};
  const u32 n = 300;
  std::mt19937 random(7);
  for (const auto &c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " offset " + std::to_string(c.offset));
    for (bool stable : {false, true}) {
      std::vector<std::string> elements;
      for (u32 i = 0; i < n; i++) {
        std::string e;
        // Three letters make many equal elements, and none of them is the guard character '#'.
        // Equal elements are identical byte for byte, so std::sort gives the right answer for the
        // stable sort too.
        for (u32 k = 0; k < c.size; k++) e += (char)('a' + random() % 3);
        elements.push_back(e);
      }
      // Word storage makes the offset the true misalignment. The rounding leaves more than 8 guard
      // bytes behind the array: size 3 at offset 0 uses 900 bytes of 228 words, or 912 bytes.
      std::vector<u32> storage((c.offset + n * c.size + 8) / 4 + 1);
      char *guarded = (char *)storage.data();
      memset(guarded, '#', storage.size() * 4);
      char *base = guarded + c.offset;
      for (u32 i = 0; i < n; i++) memcpy(base + i * c.size, elements[i].data(), c.size);
      // compare_bytes reads the element size through its context pointer, which is not const, so
      // it gets a mutable copy instead of the const table entry.
      u32 size = c.size;
      (stable ? gen_stablesort : gen_qsort)(&size, base, n, size, compare_bytes, NULL);
      std::sort(elements.begin(), elements.end());
      for (u32 i = 0; i < n; i++) ASSERT_EQ(std::string(base + i * c.size, c.size), elements[i]) << "element " << i;
      for (u32 k = 0; k < c.offset; k++) EXPECT_EQ(guarded[k], '#');
      for (char *p = base + n * c.size; p < guarded + storage.size() * 4; p++) EXPECT_EQ(*p, '#');
    }
  }
}

TEST(SwapBytes, ExchangesExactlyTheGivenBytes) {
  const struct {
    u32 offset_a, offset_b, size;
  } cases[] = {{0, 16, 0}, {0, 16, 4}, {0, 16, 12}, {1, 17, 4}, {0, 17, 8}, {0, 16, 7}, {3, 20, 1}};
  for (const auto &c : cases) {
    u32 words[12];
    unsigned char *bytes = (unsigned char *)words;
    // Each byte starts out as its own index, so a wrong value shows where it came from.
    for (u32 k = 0; k < sizeof words; k++) bytes[k] = (unsigned char)k;
    unsigned char before[sizeof words];
    memcpy(before, bytes, sizeof words);
    gen_swapbytes(bytes + c.offset_a, bytes + c.offset_b, c.size);
    for (u32 k = 0; k < sizeof words; k++) {
      unsigned char expected = before[k];
      // Maps a position in one range to the same place in the other. With offsets 0 and 17 and
      // size 8, byte 3 expects old byte 20, and the next line makes byte 20 expect old byte 3.
      if (k >= c.offset_a && k < c.offset_a + c.size) expected = before[k - c.offset_a + c.offset_b];
      if (k >= c.offset_b && k < c.offset_b + c.size) expected = before[k - c.offset_b + c.offset_a];
      EXPECT_EQ(bytes[k], expected) << "byte " << k << " of case " << c.offset_a << "/" << c.offset_b << "/" << c.size;
    }
  }
}

// A custom exchange that also swaps a shadow array of original positions:
// any element the sort moved without calling it leaves the two out of step.
struct ShadowExchange {
  static char *base;
  static u32 element_size;
  // shadow[i] holds the original index of the element now at position i, so it must start as 0, 1,
  // 2 and so on.
  static std::vector<u32> shadow;
  static u64 calls;
  static bool size_seen_wrong;

  static void exchange(void *a, void *b, u32 size) {
    calls++;
    if (size != element_size) size_seen_wrong = true;
    // Turns addresses into positions: with 8-byte records, base + 24 is position 3. This relies on
    // both pointers being element starts inside the array at base.
    std::swap(shadow[((char *)a - base) / size], shadow[((char *)b - base) / size]);
    gen_swapbytes(a, b, size);
  }
};
char *ShadowExchange::base;
u32 ShadowExchange::element_size;
std::vector<u32> ShadowExchange::shadow;
u64 ShadowExchange::calls;
bool ShadowExchange::size_seen_wrong;

TEST(Sort, CustomExchangeGetsTheSizeAndDoesEveryExchange) {
  for (bool stable : {false, true}) {
    for (u32 n : {5u, 36u, 65u, 5000u}) {
      SCOPED_TRACE((stable ? "stable n=" : "plain n=") + std::to_string(n));
      std::vector<Record> original = numbered(make_keys(RANDOM, n, 3)), records = original;
      // base must point into the vector being sorted, not into the untouched original, and that
      // vector must not be reallocated before the sort ends.
      ShadowExchange::base = (char *)records.data();
      ShadowExchange::element_size = sizeof(Record);
      ShadowExchange::shadow.resize(n);
      for (u32 i = 0; i < n; i++) ShadowExchange::shadow[i] = i;
      ShadowExchange::calls = 0;
      ShadowExchange::size_seen_wrong = false;
      (stable ? gen_stablesort : gen_qsort)(NULL, records.data(), n, sizeof(Record), compare_record_keys,
                                            ShadowExchange::exchange);
      // Input that happened to be in order already would pass the other checks without a single
      // exchange, so this makes sure there was something to observe.
      EXPECT_GT(ShadowExchange::calls, 0u);
      EXPECT_FALSE(ShadowExchange::size_seen_wrong);
      for (u32 i = 0; i < n; i++) ASSERT_EQ(records[i], original[ShadowExchange::shadow[i]]) << "position " << i;
      for (u32 i = 1; i < n; i++) ASSERT_LE(records[i - 1].key, records[i].key);
    }
  }
}

// Counts the blocks that pass through the allocator hooks.
struct AllocationCount {
  static int allocations, releases;
  static void *count_calloc(unsigned count, unsigned size) {
    allocations++;
    return gen_default_calloc(count, size);
  }
  static void count_free(void *block) {
    // Freeing NULL releases no block, so leaving it out keeps releases comparable with
    // allocations.
    if (block != NULL) releases++;
    gen_default_free(block);
  }
};
int AllocationCount::allocations, AllocationCount::releases;

TEST(Sort, OnlyStablesortAbove64ElementsAllocatesAndFrees) {
  const struct {
    bool stable;
    u32 n;
    int blocks;
  } cases[] = {{true, 64, 0}, {true, 65, 1}, {true, 100000, 1}, {false, 100000, 0}};
  for (const auto &c : cases) {
    std::vector<Record> records = numbered(make_keys(RANDOM, c.n, 1));
    AllocationCount::allocations = AllocationCount::releases = 0;
    {
      // Both hook objects live in this inner block, so their lifetime covers the sort alone and
      // ends before the counts are checked.
      ScopedHook calloc_hook(gen_calloc_hook, AllocationCount::count_calloc);
      ScopedHook free_hook(gen_free_hook, AllocationCount::count_free);
      (c.stable ? gen_stablesort : gen_qsort)(NULL, records.data(), c.n, sizeof(Record), compare_record_keys, NULL);
    }
    EXPECT_EQ(AllocationCount::allocations, c.blocks) << (c.stable ? "stable " : "plain ") << c.n;
    EXPECT_EQ(AllocationCount::releases, c.blocks) << (c.stable ? "stable " : "plain ") << c.n;
  }
}

TEST(Bsearch, FindsAnEqualElementOrNullLikeEqualRange) {
  for (u32 n : {0u, 1u, 2u, 3u, 8u, 9u, 1000u}) {
    std::vector<u32> keys = make_keys(RANDOM, n, 11);
    // All present keys become odd, so every even key searched for is missing. Together with top,
    // two above the largest key, the search covers misses below, between and above the elements.
    for (u32 &k : keys) k = 2 * k + 1;  // leave even gaps between present keys
    std::sort(keys.begin(), keys.end());
    u32 top = keys.empty() ? 2 : keys.back() + 2;
    for (u32 key = 0; key <= top; key++) {
      u64 comparisons = 0;
      const u32 *found = (const u32 *)gen_bsearch(&comparisons, &key, keys.data(), n, sizeof(u32), compare_u32);
      auto range = std::equal_range(keys.begin(), keys.end(), key);
      if (range.first == range.second) {
        EXPECT_EQ(found, nullptr) << "n=" << n << " key=" << key;
      } else {
        ASSERT_NE(found, nullptr) << "n=" << n << " key=" << key;
        EXPECT_GE(found, &*range.first);
        // The upper bound is formed from an index because range.second may be the end iterator,
        // which must not be dereferenced. With duplicates, any element of the equal range is
        // accepted.
        EXPECT_LT(found, keys.data() + (range.second - keys.begin()));
      }
      // The cast drops the fraction: n = 1000 allows 9 + 1 = 10 comparisons, n = 8 allows 3 + 1 =
      // 4.
      EXPECT_LE(comparisons, (u64)log2((double)n + 1) + 1);
    }
  }
}

TEST(Bsearch, EmptyArrayNeverCallsTheComparison) {
  u32 key = 1;
  u64 comparisons = 0;
  // The array pointer is NULL as well, so a comparison made here would read through it.
  EXPECT_EQ(gen_bsearch(&comparisons, &key, NULL, 0, sizeof(u32), compare_u32), nullptr);
  EXPECT_EQ(comparisons, 0u);
}

TEST(CmpStrPtr, ComparesUnsignedBytesWithNullAsEmpty) {
  // The bytes 0xff and 0x80 must rank above 'a' (97); as signed chars they would be negative and
  // rank below it.
  const struct {
    const char *a, *b;
    int sign;
  } cases[] = {{"a", "b", -1}, {"b", "a", 1},   {"abc", "abc", 0}, {"ab", "abc", -1}, {NULL, NULL, 0},  {NULL, "", 0},
               {"", NULL, 0},  {NULL, "a", -1}, {"a", NULL, 1},    {"\xff", "a", 1},  {"a", "\x80", -1}};
  for (const auto &c : cases) {
    int result = gen_cmpstrptr(NULL, &c.a, &c.b);
    // Only the sign of the result is compared, as its size carries no meaning. The message
    // replaces NULL by text because a null char pointer must not be streamed.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL");
  }
}

TEST(CmpStrPtr, SortsAnArrayOfStringPointers) {
  const char *names[] = {"pear", NULL, "apple", "", "fig", "apple", NULL, "Zebra"};
  const u32 n = sizeof names / sizeof names[0];
  std::vector<const char *> expected(names, names + n);
  std::stable_sort(expected.begin(), expected.end(),
                   [](const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") < 0; });
  gen_stablesort(NULL, names, n, sizeof names[0], gen_cmpstrptr, NULL);
  // Compares the pointers themselves, not the text. NULL, "" and NULL all tie as empty, so they
  // must come first in exactly that input order, followed by "Zebra", whose capital sorts before
  // lower case.
  EXPECT_EQ(std::vector<const char *>(names, names + n), expected);
}

}  // namespace
