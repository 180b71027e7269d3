// Argument vectors: NULL-terminated arrays of owned heap strings, with the
// count kept beside them by the owner. Arrays and strings come from the
// allocation hooks; ut_free_argv releases both. Also the quote helpers of
// command lines.
#ifndef UT_ARGV_H
#define UT_ARGV_H

#include "gen_types.h"

class UTStringList;

// Splits a command line into words at runs of blanks and tabs. A single or
// double quote opens a stretch that only the same quote closes; inside it
// blanks belong to the word and the other quote is ordinary; the quotes
// themselves are dropped. With leadingDash the first word gets a '-' in
// front; with escapes, backslash escapes are decoded (an escaped quote or
// blank is an ordinary character). Leading blanks are skipped, so a line of
// blanks gives count 0. NULL reads as "".
char **ut_split_command_line(const char *line, int *argc, bool leadingDash, bool escapes);

// The words of the line (escapes on) as a new list; NULL when there is none.
UTStringList *ut_command_line_to_list(const char *line, bool leadingDash);

// The number of double quotes in text (0 for NULL).
u32 ut_count_double_quotes(const char *text);
// A new copy of text in which single-quoted stretches are double-quoted: a
// single quote outside double quotes becomes a double quote, a double quote
// inside single quotes gets a backslash before it, and a backslash is copied
// with the character after it, neither of them read as a quote. NULL for
// NULL.
char *ut_convert_single_quotes(const char *text);

// Copies of the first n entries, NULL-terminated.
char **ut_dup_argv(char *const *argv, int n);

// Inserts a copy of text at index (0 <= index <= *argc; otherwise nothing).
void ut_argv_insert(char ***argv, int *argc, int index, const char *text);
// The same with copies of a NULL-terminated array of texts, in order.
void ut_argv_insert_array(char ***argv, int *argc, int index, const char *const *texts);
// Removes the entry at index (0 <= index < *argc) without freeing it.
void ut_argv_remove_at(char ***argv, int *argc, int index);
// Removes and frees the first entry equal to text; false when there is none.
bool ut_argv_remove(char ***argv, int *argc, const char *text);
// Finds the first entry equal to name that has one after it, removes both
// and returns that following entry (now the caller's); NULL when there is
// none.
char *ut_argv_take_option(char ***argv, int *argc, const char *name);
// Replaces *entry by "-" + *entry; nothing for NULL.
void ut_argv_prefix_dash(char **entry);

// Frees every string and the array; NULL is ignored.
void ut_free_argv(char **argv);

#endif
