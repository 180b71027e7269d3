/*
 * Reads streams and files by line, word, byte count or whole, and recognises archives and ELF
 * files by their leading bytes. gen_readconfigline and gen_readfirstline are built on
 * gen_readline, and gen_readpathfile reaches it through gen_readfirstline_at. gen_readline,
 * gen_readconfigline and gen_readword work in a buffer and capacity that the caller starts as NULL
 * and 0, hands back on each call and frees once; what they return lies in that buffer and is
 * overwritten by the next call. Functions given a path open and close the file themselves, and
 * strings they return are new ones for the caller to free.
 */
#include "gen_textread.h"

#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_cwd.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_fileops.h"
#include "gen_path.h"
#include "gen_rawio.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_file.h"

namespace {

const unsigned FIRST_LINE_ROOM = 248;
const unsigned WORD_STEP = 250;
const int CHUNK = 8192;

// Grows the caller's buffer to room bytes; a size the allocator cannot
// express is out of memory.
void grow_to(char **buffer, unsigned *capacity, u64 room) {
  // room is 64 bits wide so that a doubled capacity arrives here unwrapped and can be compared
  // with the int the allocator takes.
  if (room > (u64)INT_MAX) gen_out_of_memory(UINT_MAX);
  *buffer = (char *)gen_realloc_hook(*buffer, (int)room);
  *capacity = (unsigned)room;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct Signature {
  const char *text;
  int kind;
};

const Signature SIGNATURES[] = {
    {"!<arch>\n", GEN_ARCHIVE_AR},
    {"<aiaff>\n", GEN_ARCHIVE_AIAFF},
    {"!<elfa>\n", GEN_ARCHIVE_ELFA},
    {"!<arch64>\n", GEN_ARCHIVE_AR64},
};
const char *const DAMAGED[] = {"!<arch>\r\n", "!<elfa>\r\n", "<aiaff>\r\n", "!<arch64>\r\n"};

// The length test comes first, so memcmp stays within the bytes really read and a short file
// simply does not match.
bool starts_with(const char *data, size_t length, const char *prefix, size_t prefix_length) {
  return length >= prefix_length && memcmp(data, prefix, prefix_length) == 0;
}

// Four matching bytes make a head archive-like; only then are whole signatures compared.
// "!<arch>\n" gives GEN_ARCHIVE_AR, "!<arch>\r\n" is reported and gives GEN_ARCHIVE_DAMAGED,
// "!<arch>x" gives GEN_ARCHIVE_UNKNOWN, and a head under four bytes gives GEN_ARCHIVE_NONE.
int kind_of(const char *head, size_t length, const char *name) {
  bool archive_like = false;
  for (const Signature &s : SIGNATURES) archive_like = archive_like || starts_with(head, length, s.text, 4);
  if (!archive_like) return GEN_ARCHIVE_NONE;
  for (const Signature &s : SIGNATURES)
    if (starts_with(head, length, s.text, strlen(s.text))) return s.kind;
  for (const char *damaged : DAMAGED) {
    if (starts_with(head, length, damaged, strlen(damaged))) {
      gen_error(
          "archive file '%s' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
          "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan corrupt binary "
          "files unless automatic CR/LF conversion is\n\texplicitly disabled.\n",
          name != NULL ? name : "<unknown>");
      return GEN_ARCHIVE_DAMAGED;
    }
  }
  return GEN_ARCHIVE_UNKNOWN;
}

// Reads up to count bytes from the start of the stream and puts the stream
// back where it was.
size_t peek(FILE *stream, char *head, size_t count) {
  i64 position = gen_ftell64(stream);
  size_t got = fread(head, 1, count, stream);
  if (position >= 0) gen_fseek64(stream, position, GEN_SEEK_SET);
  return got;
}

int copy_to_stream(const char *path, FILE *stream) {
  int fd = gen_vopen_regular(path);
  if (fd < 0) return -1;
  char chunk[CHUNK];
  int result = 0;
  for (;;) {
    int got = gen_read(fd, chunk, CHUNK);
    if (got == 0) break;
    // A failed read is a failure: the stream would hold a silent half copy.
    if (got < 0 || fwrite(chunk, 1, (size_t)got, stream) != (size_t)got) {
      result = -1;
      break;
    }
  }
  gen_close(fd);
  fflush(stream);
  return result;
}

// One slot more than there are words holds the closing NULL, so no words still give a real array.
// The array and each string in it are separate allocations, released together by gen_freewords.
char **words_array(const std::vector<std::string> &words) {
  char **array = (char **)gen_realloc_array(NULL, (unsigned)words.size() + 1, sizeof(char *));
  for (size_t i = 0; i < words.size(); i++) array[i] = gen_strndup(words[i].c_str(), (int)words[i].size());
  array[words.size()] = NULL;
  return array;
}

}  // namespace

char *gen_readline(FILE *stream, char **buffer, unsigned *capacity) {
  unsigned length = 0;
  bool line_ended = false;
  int c;
  while ((c = getc(stream)) != EOF) {
    if (c == '\n') {
      line_ended = true;
      break;
    }
    // A lone \r ends the line too, so the character after it is pushed back unless it is the \n of
    // a \r\n pair.
    if (c == '\r') {
      int next = getc(stream);
      if (next != '\n' && next != EOF) ungetc(next, stream);
      line_ended = true;
      break;
    }
    // Keeps room for this character and the terminator. Capacity runs 0, 248, 504, 1016; the cast
    // makes the doubling 64-bit.
    if (*capacity - length < 2) grow_to(buffer, capacity, *capacity == 0 ? FIRST_LINE_ROOM : 2 * (u64)*capacity + 8);
    (*buffer)[length++] = (char)c;
  }
  // A blank line also has length 0; line_ended tells it from the end of input.
  if (length == 0 && !line_ended) return NULL;
  // Reached when the first line ever read is blank: nothing was stored, so there is no buffer yet
  // for the terminator.
  if (*buffer == NULL) {
    grow_to(buffer, capacity, (u64)*capacity + FIRST_LINE_ROOM);
    memset(*buffer, 0, *capacity);
  }
  (*buffer)[length] = '\0';
  return *buffer;
}

// The result may start past *buffer because leading blanks are skipped, so free *buffer and not
// the returned pointer.
char *gen_readconfigline(FILE *stream, char **buffer, unsigned *capacity, bool skip_empty, bool strip_comments) {
  for (;;) {
    char *line = gen_readline(stream, buffer, capacity);
    if (line == NULL) return NULL;
    while (is_blank(*line)) line++;
    // Cutting comes before the trim at the end, so "  a = 1  # note" becomes "a = 1", and a line
    // holding just a comment becomes empty and falls under skip_empty.
    if (strip_comments) {
      char *hash = strchr(line, '#');
      if (hash != NULL) *hash = '\0';
    }
    size_t length = strlen(line);
    while (length > 0 && is_blank(line[length - 1])) line[--length] = '\0';
    if (!skip_empty || length > 0) return line;
  }
}

char *gen_readword(FILE *stream, char **buffer, unsigned *capacity) {
  int c;
  while ((c = getc(stream)) != EOF && gen_isspace(c)) {
  }
  if (c == EOF) return NULL;
  unsigned length = 0;
  // Starts with the character that ended the skipping loop, so at least one is stored and the
  // buffer exists at the terminator. The white space after the word is consumed.
  for (; c != EOF && !gen_isspace(c); c = getc(stream)) {
    if (length + 1 >= *capacity) grow_to(buffer, capacity, (u64)*capacity + WORD_STEP);
    (*buffer)[length++] = (char)c;
  }
  (*buffer)[length] = '\0';
  return *buffer;
}

// The kept line feed lets the caller tell a blank line, "\n", from the end of input, "".
char *gen_fgetline(FILE *stream) {
  if (stream == NULL) return NULL;
  std::string line;
  int c;
  while ((c = getc(stream)) != EOF) {
    line += (char)c;
    if (c == '\n') break;
  }
  return gen_strndup(line.c_str(), (int)line.size());
}

int gen_archivekind(FILE *stream, const char *name) {
  if (stream == NULL) return GEN_ARCHIVE_NONE;
  char head[12];
  // 11 bytes cover the longest text compared, "!<arch64>\r\n".
  size_t got = peek(stream, head, 11);
  return kind_of(head, got, name);
}

bool gen_iself(FILE *stream) {
  if (stream == NULL) return false;
  char head[4];
  // The literal is split because E and F are hex digits and would otherwise be taken into the \x
  // escape.
  return peek(stream, head, 4) == 4 && memcmp(head, "\x7F" "ELF", 4) == 0;
}

unsigned gen_countlines(const char *path) {
  FILE *stream = gen_vfopen_regular(path);
  if (stream == NULL) return 0;
  unsigned lines = 0;
  // Starting last as a line feed makes an empty file count 0; "a\nb" counts one line feed plus the
  // open last line, 2.
  int c, last = '\n';
  while ((c = getc(stream)) != EOF) {
    if (c == '\n') lines++;
    last = c;
  }
  gen_vfclose(stream);
  return last != '\n' ? lines + 1 : lines;
}

// Makes a single gen_read call, so the result can be below count; no terminator is added.
int gen_readbytes(const char *path, void *buffer, int count) {
  int fd = gen_vopen_regular(path);
  if (fd < 0) return fd;
  int got = gen_read(fd, buffer, count);
  gen_close(fd);
  return got;
}

int gen_readfile(const char *path, char **buffer, unsigned *length) {
  *buffer = NULL;
  if (length != NULL) *length = 0;
  // The size of the file opened, which is the file read.
  int fd = gen_vopen_regular(path);
  if (fd < 0) return -1;
  gen_statbuf record;
  // A size below INT_MAX leaves room for the terminator, which the cleared block supplies.
  if (gen_fstat64(fd, &record) != 0 || record.st_size < 0 || record.st_size >= (i64)INT_MAX) {
    gen_close(fd);
    return -1;
  }
  int size = (int)record.st_size;
  char *data = (char *)gen_calloc_hook((unsigned)size + 1, 1);
  int total = 0;
  while (total < size) {
    int got = gen_read(fd, data + total, size - total);
    if (got <= 0) break;
    total += got;
  }
  gen_close(fd);
  // A file that shrank or failed while being read is refused whole, not returned in part. An empty
  // file succeeds with "".
  if (total != size) {
    gen_free_hook(data);
    return -1;
  }
  *buffer = data;
  if (length != NULL) *length = (unsigned)size;
  return 0;
}

char *gen_readfile_or_die(const char *path) {
  char *buffer = NULL;
  unsigned length = 0;
  if (gen_readfile(path, &buffer, &length) != 0 || length == 0) gen_fatal(1, "Cannot open file '%s'\n", path);
  return buffer;
}

char *gen_readfirstline(const char *path) {
  FILE *stream = gen_vfopen_regular(path);
  if (stream == NULL) return NULL;
  char *buffer = NULL;
  unsigned capacity = 0;
  char *line = gen_readline(stream, &buffer, &capacity);
  char *result = line != NULL ? gen_strdup(line) : NULL;
  gen_free_hook(buffer);
  gen_vfclose(stream);
  return result;
}

// The default stands in only when no line could be read; a blank first line is returned as "".
char *gen_readfirstline_at(const char *dir, const char *sub, const char *name, const char *default_value) {
  char *path;
  if (sub != NULL && name != NULL)
    path = gen_joinpath_free(gen_combinepath(dir, sub), name);
  else if (sub != NULL || name != NULL)
    path = gen_joinpath(dir, sub != NULL ? sub : name);
  else
    path = gen_strdup(dir);
  char *line = gen_readfirstline(path);
  gen_free_hook(path);
  return line != NULL ? line : gen_strdup(default_value);
}

char *gen_readpathfile(const char *dir, const char *name) {
  char *line = gen_readfirstline_at(dir, NULL, name, NULL);
  if (line == NULL) return NULL;
  char *path = gen_abspath_in(dir, line);
  gen_free_hook(line);
  return path;
}

// Text of white space alone gives an array holding just NULL, with count 0, which still has to be
// freed.
char **gen_splitwords(const char *text, unsigned *count) {
  if (count != NULL) *count = 0;
  if (text == NULL || text[0] == '\0') return NULL;
  std::vector<std::string> words;
  const char *p = text;
  for (;;) {
    while (*p != '\0' && isspace((unsigned char)*p)) p++;
    if (*p == '\0') break;
    const char *start = p;
    while (*p != '\0' && !isspace((unsigned char)*p)) p++;
    words.emplace_back(start, (size_t)(p - start));
  }
  if (count != NULL) *count = (unsigned)words.size();
  return words_array(words);
}

// The file's length is not asked for, so splitting stops at the first NUL byte in it.
char **gen_readwords(const char *path, unsigned *count) {
  if (count != NULL) *count = 0;
  char *text = NULL;
  if (path == NULL || gen_readfile(path, &text, NULL) != 0) return NULL;
  char **words = gen_splitwords(text, count);
  gen_free_hook(text);
  return words;
}

// Goes by count and not by the closing NULL, so pass the count the splitter reported.
void gen_freewords(char **words, int count) {
  if (words == NULL) return;
  for (int i = 0; i < count; i++) gen_free_hook(words[i]);
  gen_free_hook(words);
}

int gen_appendf(const char *path, const char *format, ...) {
  // A FIFO without a reader would hold the open or the writes for ever, and
  // a device takes anything: only a regular file is appended to.
  int fd = V_open(path, GEN_O_WRONLY | GEN_O_APPEND | GEN_O_CREAT | GEN_O_NONBLOCK, 0666);
  if (fd < 0) return -1;
  gen_statbuf status;
  bool regular = gen_fstat64(fd, &status) == 0 && (status.st_mode & GEN_S_IFMT) == GEN_S_IFREG;
  // Once this succeeds the stream owns fd and fclose closes it; gen_close is for the path without
  // a stream.
  FILE *stream = regular ? plat_fdopen(fd, "a") : NULL;
  if (stream == NULL) {
    gen_close(fd);
    return -1;
  }
  va_list args;
  va_start(args, format);
  int written = gen_vfprintf(stream, format, args);
  va_end(args);
  // The text reaches the file only when the stream is flushed: a full disk
  // shows there.
  bool closed = fclose(stream) == 0;
  return written >= 0 && closed ? 0 : -1;
}

int gen_copyfile_to_stream(const char *path, FILE *stream) { return copy_to_stream(path, stream); }

// The same byte copy as gen_copyfile_to_stream; line ends are not converted here.
int gen_copytextfile_to_stream(const char *path, FILE *stream) { return copy_to_stream(path, stream); }
