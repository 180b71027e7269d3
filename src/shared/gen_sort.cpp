#include "gen_sort.h"

#include <stdint.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_string.h"

namespace {

// Below this many elements a range is finished by the exchange sort.
const u32 small_range = 6;
// From this many elements the pivot is the ninther.
const u32 ninther_range = 36;
// The smaller part is always sorted first, so each pending range is at least
// twice the size of the one being sorted: 32 entries cover any u32 count.
const int stack_entries = 32;
// The stable sort keeps the index array of this many elements on the stack.
const u32 local_order = 64;

struct Range {
  u32 lo, hi;
};

// One sort of the quicksort family over element positions. With order set,
// ties are broken by the elements' input positions, which makes it stable.
struct Sorter {
  void *ctx;
  char *base;
  u32 size;
  gen_compare_fn compare;
  gen_exchange_fn exchange;
  u32 *order;

  char *at(u32 i) const { return base + (size_t)i * size; }

  int compare_keys(u32 a, u32 b) const { return compare(ctx, at(a), at(b)); }

  int compare_ordered(u32 a, u32 b) const {
    int result = compare_keys(a, b);
    if (result != 0 || order == NULL) return result;
    return (order[a] > order[b]) - (order[a] < order[b]);
  }

  void swap(u32 a, u32 b) {
    exchange(at(a), at(b), size);
    if (order == NULL) return;
    u32 kept = order[a];
    order[a] = order[b];
    order[b] = kept;
  }

  u32 median3(u32 a, u32 b, u32 c) const {
    if (compare_keys(a, b) > 0) {
      if (compare_keys(b, c) < 0) return compare_keys(a, c) > 0 ? c : a;
      return b;
    }
    if (compare_keys(b, c) > 0) return compare_keys(a, c) > 0 ? a : c;
    return b;
  }

  u32 choose_pivot(u32 lo, u32 m) const {
    u32 mid = lo + (m - m / 2);  // (m + 1) div 2 without overflowing
    u32 last = lo + m - 1;
    if (m < ninther_range) return median3(lo, mid, last);
    // One after the other: argument evaluation order is unspecified.
    u32 s = m / 8;
    u32 first = median3(lo, lo + s, lo + 2 * s);
    u32 middle = median3(mid - s, mid, mid + s);
    u32 end = median3(last - 2 * s, last - s, last);
    return median3(first, middle, end);
  }

  void exchange_sort(u32 lo, u32 hi) {
    for (u32 i = lo; i + 1 < hi; i++)
      for (u32 j = i + 1; j < hi; j++)
        if (compare_ordered(i, j) > 0) swap(i, j);
  }

  // Returns the pivot's final position in [lo, hi). Elements equal to the
  // pivot stop both scans: were they passed over, a range holding many equal
  // keys would split off one element at a time and the sort turn quadratic.
  // With the stable order no two elements compare equal, so it is unaffected.
  u32 partition(u32 lo, u32 hi) {
    u32 p = choose_pivot(lo, hi - lo);
    u32 i = lo, j = hi - 1;
    while (i < j) {
      while (i < p && compare_ordered(i, p) < 0) i++;
      while (p < j && compare_ordered(p, j) < 0) j--;
      if (i == j) break;
      swap(i, j);
      if (i == p) {
        p = j;
        i++;
      } else if (j == p) {
        p = i;
        j--;
      } else {
        i++;
        j--;
      }
    }
    return p;
  }

  void sort(u32 n) {
    Range pending[stack_entries];
    int depth = 0;
    Range r = {0, n};
    for (;;) {
      if (r.hi - r.lo < small_range) {
        exchange_sort(r.lo, r.hi);
        if (depth == 0) return;
        r = pending[--depth];
        continue;
      }
      u32 p = partition(r.lo, r.hi);
      u32 below = p - r.lo, above = r.hi - p - 1;
      if (below >= 2 && above >= 1) {
        if (above - 1 >= below) {
          pending[depth++] = Range{p + 1, r.hi};
          r.hi = p;
        } else {
          pending[depth++] = Range{r.lo, p};
          r.lo = p + 1;
        }
      } else if (below >= 2) {
        r.hi = p;
      } else {
        r.lo = p + 1;
      }
    }
  }
};

Sorter make_sorter(void *ctx, void *base, u32 size, gen_compare_fn compare, gen_exchange_fn exchange) {
  return Sorter{ctx, (char *)base, size, compare, exchange != NULL ? exchange : gen_swapbytes, NULL};
}

}  // namespace

void gen_qsort(void *ctx, void *base, u32 n, u32 size, gen_compare_fn compare, gen_exchange_fn exchange) {
  make_sorter(ctx, base, size, compare, exchange).sort(n);
}

void gen_stablesort(void *ctx, void *base, u32 n, u32 size, gen_compare_fn compare, gen_exchange_fn exchange) {
  u32 local[local_order];
  u32 *order = n <= local_order ? local : (u32 *)gen_calloc_hook(n, sizeof(u32));
  for (u32 i = 0; i < n; i++) order[i] = i;
  Sorter sorter = make_sorter(ctx, base, size, compare, exchange);
  sorter.order = order;
  sorter.sort(n);
  if (order != local) gen_free_hook(order);
}

void gen_swapbytes(void *a, void *b, u32 size) {
  char *x = (char *)a, *y = (char *)b;
  if (((uintptr_t)a | (uintptr_t)b | size) % 4 == 0) {
    for (u32 k = 0; k < size; k += 4) {
      u32 word_x, word_y;
      memcpy(&word_x, x + k, 4);
      memcpy(&word_y, y + k, 4);
      memcpy(x + k, &word_y, 4);
      memcpy(y + k, &word_x, 4);
    }
    return;
  }
  for (u32 k = 0; k < size; k++) {
    char kept = x[k];
    x[k] = y[k];
    y[k] = kept;
  }
}

void *gen_bsearch(void *ctx, const void *key, const void *base, u32 n, u32 size, gen_compare_fn compare) {
  const char *lo = (const char *)base;
  while (n > 0) {
    u32 half = n / 2;
    const char *mid = lo + (size_t)half * size;
    int result = compare(ctx, key, mid);
    if (result == 0) return (void *)mid;
    if (result > 0) {
      lo = mid + size;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return NULL;
}

int gen_cmpstrptr(void *, const void *a, const void *b) {
  return gen_safe_strcmp(*(const char *const *)a, *(const char *const *)b);
}
