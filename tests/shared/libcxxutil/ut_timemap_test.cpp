/*
 * Exercises a map that stores half-open u64 ranges and joins those that overlap or touch. Small
 * tables fix exact outcomes, seeded random merges are compared with a plain bitmap, and corrupt
 * contents are inserted directly to see what validation reports. The stored ranges are flattened
 * into a vector, so one comparison covers their bounds, count and order. The corrupt merge runs in
 * a child process, because it ends the process it runs in.
 */
#include "ut_timemap.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "output_capture.h"
#include "genout.h"

namespace {

typedef std::vector<std::pair<u64, u64>> Ranges;

// Walks the linked ranges from first() until the end() sentinel and keeps that order, so an
// expected list in ascending order also checks the map's ordering.
Ranges ranges_of(UTTimeMap &map) {
  Ranges ranges;
  for (auto *range = map.ranges.first(); range != map.ranges.end(); range = range->next)
    ranges.push_back({range->key, range->value});
  return ranges;
}

TEST(UTTimeMapTest, MergesAndLookups) {
  // Ends are exclusive, so even the range {0, top} leaves top itself uncovered.
  const u64 top = UINT64_MAX;
  struct Case {
    const char *name;
    Ranges merges;
    Ranges expected;
    std::vector<std::pair<u64, bool>> probes;  // contains(value) == answer
  };
  const Case cases[] = {
      {"empty", {}, {}, {{0, false}, {top, false}}},
      {"empty and reversed ranges are ignored", {{10, 10}, {20, 10}}, {}, {{10, false}, {15, false}}},
      {"one range", {{10, 20}}, {{10, 20}}, {{9, false}, {10, true}, {19, true}, {20, false}}},
      {"touching ranges join", {{10, 20}, {20, 30}}, {{10, 30}}, {{20, true}, {29, true}, {30, false}}},
      {"touching from the right", {{20, 30}, {10, 20}}, {{10, 30}}, {{19, true}, {20, true}}},
      {"a bridge joins both sides", {{10, 20}, {30, 40}, {15, 35}}, {{10, 40}}, {{25, true}}},
      {"a range inside changes nothing", {{10, 40}, {15, 20}}, {{10, 40}}, {{40, false}}},
      {"separate ranges stay apart", {{30, 40}, {10, 20}}, {{10, 20}, {30, 40}}, {{25, false}, {30, true}}},
      {"one merge swallows several", {{10, 20}, {30, 40}, {50, 60}, {70, 80}, {20, 70}}, {{10, 80}}, {}},
      {"a wider range replaces narrower ones", {{12, 14}, {16, 18}, {10, 20}}, {{10, 20}}, {}},
      {"unsigned extremes",
       {{top - 5, top}, {0, 1}, {1ull << 63, (1ull << 63) + 1}},
       {{0, 1}, {1ull << 63, (1ull << 63) + 1}, {top - 5, top}},
       {{0, true}, {1, false}, {1ull << 63, true}, {top - 1, true}, {top, false}}},
      {"everything", {{5, 6}, {0, top}, {7, 9}}, {{0, top}}, {{top - 1, true}, {top, false}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTTimeMap map;
    // With the flag set a merge that leaves an invalid map ends the process, so a broken
    // intermediate state cannot be hidden by a later merge.
    map.validateOnMerge = 1;
    for (const auto &m : c.merges) map.merge(m.first, m.second);
    EXPECT_EQ(c.expected, ranges_of(map));
    for (const auto &p : c.probes) EXPECT_EQ(p.second, map.contains(p.first)) << "contains(" << p.first << ")";
  }
}

// Runs seeded random merges and queries over 256 values from base against a
// bitmap of the same values.
void run_against_bitmap(u64 base, u32 seed, int merges) {
  // Callers must pick a base for which base + 256 still fits in a u64.
  const u64 n = 256;
  std::vector<bool> bits(n);
  UTTimeMap map;
  map.validateOnMerge = 1;  // every merge checks the whole map
  std::mt19937 random(seed);
  // Yields 257 different values, base + n included, because that one is needed as an exclusive
  // end.
  auto point = [&]() { return base + random() % (n + 1); };
  for (int step = 0; step < merges; step++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    // Short ranges mostly, so that many ranges live side by side.
    u64 start = point();
    u64 length = random() % 6;
    // One step in four takes any end, possibly at or below start; the others add 0 to 5 and clip
    // at base + n. With start at base + 254 and length 5, 259 exceeds 256 and the end becomes base
    // + 256. Subtracting base first keeps the comparison from overflowing at the highest base.
    u64 end = random() % 4 == 0 ? point() : start - base + length > n ? base + n : start + length;
    map.merge(start, end);
    for (u64 v = start; v < end; v++) bits[v - base] = true;

    Ranges expected;
    for (u64 i = 0; i < n; i++) {
      if (!bits[i]) continue;
      u64 j = i;
      while (j < n && bits[j]) j++;
      expected.push_back({base + i, base + j});
      // j is a clear bit or n, so the loop's own increment may skip it. Bits 3 and 4 give {base +
      // 3, base + 5} and the scan resumes at 6.
      i = j;
    }
    ASSERT_EQ(expected, ranges_of(map));

    for (int probe = 0; probe < 8; probe++) {
      u64 t = point();
      // The point base + n has no bit, so the bound is tested before the vector is read.
      bool set = t < base + n && bits[t - base];
      ASSERT_EQ(set, map.contains(t)) << "contains(" << t << ")";
      u64 s = point(), e = point();
      bool any = false, all = true;
      for (u64 v = s; v < e; v++) {
        any = any || bits[v - base];
        all = all && bits[v - base];
      }
      ASSERT_EQ(any, map.overlaps(s, e)) << "overlaps(" << s << ", " << e << ")";
      // For an empty or reversed query the loop leaves all at true without looking at a bit, so
      // covers is compared for proper ranges only.
      if (s < e) {
        ASSERT_EQ(all, map.covers(s, e)) << "covers(" << s << ", " << e << ")";
      }
    }
  }
}

TEST(UTTimeMapTest, MatchesABitmapOnRandomMerges) {
  // The last base makes base + 256 equal UINT64_MAX, the highest end that can be stored.
  const u64 bases[] = {0, 1ull << 63, UINT64_MAX - 256};
  for (u64 base : bases)
    for (u32 seed = 1; seed <= 4; seed++) run_against_bitmap(base, seed, 400);
}

TEST(UTTimeMapTest, EmptyOrReversedQueriesOverlapNothing) {
  UTTimeMap map;
  // The first two queries lie inside this range, so only their being empty or reversed can make
  // them false.
  map.merge(10, 40);
  EXPECT_FALSE(map.overlaps(20, 20));
  EXPECT_FALSE(map.overlaps(30, 20));
  EXPECT_TRUE(map.overlaps(39, 50));
  EXPECT_FALSE(map.overlaps(40, 50));
}


TEST(UTTimeMapTest, ValidateReportsTheFirstViolation) {
  struct Case {
    u8 validate_on_merge;
    Ranges stored;  // written straight into the map, bypassing merge
    bool expected;
    const char *warning;
  };
  // The first row shows that validate accepts even a bad range while the flag is clear. Ranges
  // that touch, such as {1, 3} and {3, 6}, count as unmerged. In the last row {8, 7} is reversed
  // and also starts below the end of {7, 9}, yet one warning is expected.
  const Case cases[] = {
      {0, {{5, 5}}, true, ""},
      {1, {}, true, ""},
      {1, {{1, 3}, {4, 6}}, true, ""},
      {1, {{5, 5}}, false, "Time map values reversed!"},
      {1, {{1, 3}, {3, 6}}, false, "Map not properly merged!"},
      {1, {{1, 3}, {2, 6}}, false, "Map not properly merged!"},
      {1, {{1, 3}, {8, 7}, {7, 9}}, false, "Time map values reversed!"},
  };
  for (const Case &c : cases) {
    OutputCapture capture;
    UTTimeMap map;
    map.validateOnMerge = c.validate_on_merge;
    for (const auto &r : c.stored) map.ranges.insert(r.first, r.second);
    EXPECT_EQ(c.expected, map.validate());
    EXPECT_EQ(capture.joined(), c.expected ? "" : "4:" + std::string(c.warning));
  }
}

TEST(UTTimeMapTest, MergeIntoACorruptMapEndsTheProcessWhenValidating) {
  ChildResult result = run_in_child([] {
    UTTimeMap map;
    map.ranges.insert(100, 50);
    map.merge(1, 2);  // not checked without the flag
    map.validateOnMerge = 1;
    // The range merged here is valid; the complaint concerns {100, 50}, so validation looks beyond
    // the range just merged.
    map.merge(3, 4);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(1, result.exit_code);
  EXPECT_NE(std::string::npos, result.err.find("Time map values reversed!")) << result.err;
  EXPECT_NE(std::string::npos, result.err.find("merge didn't validate!")) << result.err;
}

}  // namespace
