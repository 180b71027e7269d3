// Small readers for configuration and marker files: lines into a buffer the
// caller keeps between calls, configuration lines, words, whole files, a
// splitter of text into words and copiers of a file onto a stream; and two
// sniffers that tell archive kinds and ELF files by their first bytes
// without moving the stream.
#ifndef GEN_TEXTREAD_H
#define GEN_TEXTREAD_H

#include <stdio.h>

#include "gen_format.h"

// Archive kinds of gen_archivekind.
enum {
  GEN_ARCHIVE_UNKNOWN = 0,  // begins like one of the signatures, but is none
  GEN_ARCHIVE_NONE = 1,     // no signature, or no stream
  GEN_ARCHIVE_AR = 2,       // "!<arch>\n"
  GEN_ARCHIVE_AIAFF = 3,    // "<aiaff>\n"
  GEN_ARCHIVE_ELFA = 4,     // "!<elfa>\n"
  GEN_ARCHIVE_AR64 = 5,     // "!<arch64>\n"
  GEN_ARCHIVE_DAMAGED = 6   // a signature with "\r\n" for "\n": unusable
};

// The next line, without its end (\n, \r or \r\n), in *buffer, which grows
// through gen_realloc_hook (248 bytes first, then twice plus 8); NULL at the
// end of input when nothing was read. The caller frees *buffer at the end.
char *gen_readline(FILE *stream, char **buffer, unsigned *capacity);
// The next line with blanks and tabs trimmed, cut at '#' (strip_comments),
// empty ones skipped (skip_empty); points into *buffer.
char *gen_readconfigline(FILE *stream, char **buffer, unsigned *capacity, bool skip_empty, bool strip_comments);
// The next word between white space; NULL at the end of input.
char *gen_readword(FILE *stream, char **buffer, unsigned *capacity);
// One whole line with its line feed in a new string; "" at the end of input,
// NULL for a NULL stream.
char *gen_fgetline(FILE *stream);
// name (NULL allowed) names the file in the report of a damaged archive.
int gen_archivekind(FILE *stream, const char *name);
bool gen_iself(FILE *stream);

// The number of lines (line feeds, plus one for a last unterminated line);
// 0 when the file cannot be opened.
unsigned gen_countlines(const char *path);
// Up to count bytes from the start of the file; the count, or a negative
// result of the open.
int gen_readbytes(const char *path, void *buffer, int count);
// The whole file and a terminating NUL in a new buffer, its size in *length
// (may be NULL); -1 with NULL and 0 when it cannot be read.
int gen_readfile(const char *path, char **buffer, unsigned *length);
// The same, ending the process when the file cannot be read or is empty.
char *gen_readfile_or_die(const char *path);
// The first line as a new string; NULL when there is none.
char *gen_readfirstline(const char *path);
// The first line of dir/sub/name (parts may be NULL), else a copy of
// default_value.
char *gen_readfirstline_at(const char *dir, const char *sub, const char *name, const char *default_value);
// The first line of dir/name, made absolute against dir.
char *gen_readpathfile(const char *dir, const char *name);
// A NULL-terminated array of copies of the words of text; NULL and 0 for
// NULL or "".
char **gen_splitwords(const char *text, unsigned *count);
char **gen_readwords(const char *path, unsigned *count);
void gen_freewords(char **words, int count);
// Appends formatted text (the program's printf engine) to the file; 0, or -1
// when it cannot be opened.
int gen_appendf(const char *path, const char *format, ...) GEN_PRINTF(2, 3);
// Copies the file onto the stream and flushes it; 0, or -1 when the file
// cannot be opened or read or the stream takes less than it is given.
int gen_copyfile_to_stream(const char *path, FILE *stream);
int gen_copytextfile_to_stream(const char *path, FILE *stream);

#endif
