/*
 * Measures processor time and counted bytes of nested passes. gen_pass_begin pushes a record with
 * its start readings on pass_stack; gen_pass_end pops it, adds the difference to a named record
 * and takes the same amount out of enclosing ones, so that own figures exclude subpasses. Named
 * records stay in a table sorted by name for lookup, while nameless ones return to a free list.
 * The reports need an empty stack; they reorder the table by cost and put the name order back
 * before returning.
 */
#include "gen_passtime.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "genout.h"

#define PASS_ASSERT(condition) gen_assert((condition), #condition, "../src/shared/indtime", __LINE__, 0)

namespace {

const int max_max_passes = 64;

// Records keep their place here for the whole run; sorting moves only the pointers in by_name, so
// pointers held by pass_stack stay valid.
gen_passrec named_passes[max_max_passes];
gen_passrec *by_name[max_max_passes];
int named_count;
gen_passrec *pass_stack;
gen_passrec *free_nameless;
u64 memory_counter;

i32 now_ms(void) { return (i32)((double)clock() * 1000.0 / CLOCKS_PER_SEC); }

int compare_names(const void *a, const void *b) {
  return strcmp((*(gen_passrec *const *)a)->name, (*(gen_passrec *const *)b)->name);
}

int compare_key(const void *key, const void *entry) {
  return strcmp((const char *)key, (*(gen_passrec *const *)entry)->name);
}

int compare_own_time(const void *a, const void *b) {
  i32 x = (*(gen_passrec *const *)a)->time_own;
  i32 y = (*(gen_passrec *const *)b)->time_own;
  return x > y ? -1 : x < y;
}

int compare_own_memory(const void *a, const void *b) {
  u64 x = (*(gen_passrec *const *)a)->memory_own;
  u64 y = (*(gen_passrec *const *)b)->memory_own;
  return x > y ? -1 : x < y;
}

void sort_passes(int (*compare)(const void *, const void *)) {
  qsort(by_name, (size_t)named_count, sizeof by_name[0], compare);
}

gen_passrec *named_record(const char *name) {
  void *found = bsearch(name, by_name, (size_t)named_count, sizeof by_name[0], compare_key);
  if (found != NULL) return *(gen_passrec **)found;
  int i = named_count;
  PASS_ASSERT(i < max_max_passes);
  gen_passrec *record = &named_passes[i];
  memset(record, 0, sizeof *record);
  // The pointer is kept, not a copy, so the caller's string must outlive the table.
  record->name = name;
  by_name[named_count++] = record;
  sort_passes(compare_names);
  return record;
}

gen_passrec *nameless_record(void) {
  gen_passrec *record = free_nameless;
  if (record == NULL) return (gen_passrec *)gen_calloc_hook(1, sizeof(gen_passrec));
  free_nameless = record->next;
  // Clearing also sets name to NULL, which marks the record as nameless when it ends.
  memset(record, 0, sizeof *record);
  return record;
}

int longest_name(void) {
  int width = 0;
  for (int i = 0; i < named_count; i++) {
    int length = (int)strlen(by_name[i]->name);
    if (length > width) width = length;
  }
  return width;
}

// The enclosing pass is charged in advance: if an inner pass takes 30 of an outer pass's 100 ms,
// the outer own time goes to -30 here and to 70 when the outer pass ends. Unsigned memory figures
// wrap below zero and come back the same way.
void end_named(gen_passrec *top, i32 elapsed, u64 used) {
  top->time_total += elapsed;
  top->time_own += elapsed;
  top->memory_total += used;
  top->memory_own += used;
  if (top->next != NULL) {
    top->next->time_own -= elapsed;
    top->next->memory_own -= used;
  }
  top->flags &= (u8)~1u;
  pass_stack = top->next;
}

// A nameless pass's time and memory are taken out of every enclosing pass.
void end_nameless(gen_passrec *top, i32 elapsed, u64 used) {
  for (gen_passrec *outer = top->next; outer != NULL; outer = outer->next) {
    outer->time_total -= elapsed;
    outer->time_own -= elapsed;
    outer->memory_total -= used;
    outer->memory_own -= used;
  }
  // The stack is popped before next is reused as the free-list link.
  pass_stack = top->next;
  gen_passrec *nameless = top;
  PASS_ASSERT(nameless->name == NULL);
  nameless->next = free_nameless;
  free_nameless = nameless;
}

}  // namespace

void gen_pass_begin(const char *name) {
  // Both readings come before the lookup, so its cost falls to the new pass.
  i32 now = now_ms();
  u64 memory = memory_counter;
  gen_passrec *record = NULL;
  if (name != NULL) {
    record = named_record(name);
    // A record has one next link and one set of start values, so it can be on the stack only once.
    if (record->flags & 1) record = nameless_record();
  } else {
    record = nameless_record();
  }
  record->flags |= 1;
  record->entries++;
  record->time_start = now;
  record->memory_start = memory;
  record->next = pass_stack;
  pass_stack = record;
}

void gen_pass_end(const char *name) {
  const char *pass = name;
  gen_passrec *top = pass_stack;
  PASS_ASSERT(top != NULL);
  PASS_ASSERT((pass == NULL) == (top->name == NULL));
  i32 elapsed = now_ms() - top->time_start;
  u64 used = memory_counter - top->memory_start;
  if (pass != NULL) {
    PASS_ASSERT(!strcmp(top->name, pass));
    end_named(top, elapsed, used);
  } else {
    end_nameless(top, elapsed, used);
  }
}

void gen_pass_report_time(FILE *stream) {
  PASS_ASSERT(pass_stack == NULL);
  int width = longest_name();
  sort_passes(compare_own_time);
  i32 total = 0;
  for (int i = 0; i < named_count; i++) total += by_name[i]->time_own;
  gen_fprintf(stream, "%-.*s  Time____  Pct_  Time_w/_subpasses  Entries\n", width + 9,
              "Pass_timing_results__________________________________");
  for (int i = 0; i < named_count; i++) {
    const gen_passrec *record = by_name[i];
    // The share is computed in 64 bits, since own time times 100 leaves 32 bits above 21,474,836
    // ms.
    gen_fprintf(stream, "Time in %s:%*s  %3d.%03ds  %3d%%           %3d.%03ds  %7d\n", record->name,
                width - (int)strlen(record->name), "", record->time_own / 1000, record->time_own % 1000,
                total != 0 ? (int)((i64)record->time_own * 100 / total) : 0, record->time_total / 1000,
                record->time_total % 1000, record->entries);
  }
  gen_fprintf(stream, "%-*s %3d.%03ds\n", width + 10, "Total surveyed time:", total / 1000, total % 1000);
  // named_record uses a binary search on by_name, so the name order must be back before the next
  // pass begins.
  sort_passes(compare_names);
}

void gen_pass_report_memory(FILE *stream) {
  PASS_ASSERT(pass_stack == NULL);
  int width = longest_name();
  gen_fprintf(stream, "\n");
  sort_passes(compare_own_memory);
  u64 total = 0;
  for (int i = 0; i < named_count; i++) total += by_name[i]->memory_own;
  gen_fprintf(stream, "%-.*s  Mem______  Pct_  Mem_w/_subpasses  Entries\n", width + 11,
              "Pass_memory_results__________________________________");
  for (int i = 0; i < named_count; i++) {
    const gen_passrec *record = by_name[i];
    gen_fprintf(stream, "Memory in %s:%*s  %9lld  %3lld%%         %9lld  %7d\n", record->name,
                width - (int)strlen(record->name), "", (long long)record->memory_own,
                total != 0 ? (long long)(record->memory_own * 100 / total) : 0LL, (long long)record->memory_total,
                record->entries);
  }
  gen_fprintf(stream, "%-*s %3lld\n", width + 10, "Total surveyed memory allocation:", (long long)total);
  sort_passes(compare_names);
}

void *gen_pass_calloc(u32 count, u32 size) {
  // Frees are not subtracted, so the survey shows bytes requested, not bytes in use. The product
  // is widened first and cannot wrap at 32 bits.
  if (count != 0) memory_counter += (u64)count * size;
  return gen_default_calloc(count, size);
}
