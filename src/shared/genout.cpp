/*
 * Formats printf-style text for streams, for newly allocated strings and for diagnostics on
 * stderr. The message functions pass a numeric code and their arguments through a replaceable
 * hook; the default handler turns the code into a prefix and prints through the same
 * block-buffered path as ordinary stream output. The program name set here is shared state that
 * the default handler reads for each message.
 */
#include "genout.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_string.h"

gen_output_fn gen_output_hook = gen_default_output;

static char *program_name;

// The index is the level number, so 3 gives "error"; a NULL entry means the message gets no level
// word.
static const char *const level_words[] = {NULL, "disaster", "fatal", "error", "warning", "info", NULL};

const char *gen_level_word(int level) {
  if (level < 0 || level >= (int)(sizeof level_words / sizeof level_words[0])) return NULL;
  return level_words[level];
}

static bool ends_in_line_feed(const char *format) {
  size_t length = strlen(format);
  return length > 0 && format[length - 1] == '\n';
}

void gen_default_output(int code, const char *format, va_list args) {
  // Taken before any output call, since flushing or writing may change errno.
  int saved_errno = errno;
  // A code above GEN_ERRNO carries a level plus a request for the system error text; subtracting
  // GEN_ERRNO leaves the plain level.
  bool want_errno_text = code > GEN_ERRNO;
  if (want_errno_text) code -= GEN_ERRNO;
  const char *word = gen_level_word(code);

  // Pushes out pending normal output first, so that it comes before the message when both streams
  // share a terminal.
  fflush(stdout);
  const char *name = gen_getprogname();
  if (name != NULL && name[0] != '\0' && code != GEN_LEVEL_PLAIN) {
    fputs(name, stderr);
    fputs(": ", stderr);
  }
  if (word != NULL) {
    fputs(word, stderr);
    fputs(": ", stderr);
  }
  if (format != NULL) gen_vfprintf(stderr, format, args);

  // With errno 0 there is no error text to add, and the message ends the ordinary way below.
  if (want_errno_text && saved_errno != 0) {
    fputs(": ", stderr);
    fputs(strerror(saved_errno), stderr);
    fputc('\n', stderr);
    errno = 0;
    fflush(stderr);
    return;
  }
  if (format != NULL && !ends_in_line_feed(format)) fputc('\n', stderr);
  fflush(stderr);
  errno = saved_errno;
}

#define GEN_OUTPUT_WRAPPER(name, code)      \
  void name(const char *format, ...) {      \
    va_list args;                           \
    va_start(args, format);                 \
    gen_output_hook(code, format, args);    \
    va_end(args);                           \
  }

GEN_OUTPUT_WRAPPER(gen_warning, GEN_LEVEL_WARNING)
GEN_OUTPUT_WRAPPER(gen_info, GEN_LEVEL_INFO)
GEN_OUTPUT_WRAPPER(gen_message, GEN_LEVEL_PLAIN)
GEN_OUTPUT_WRAPPER(gen_error, GEN_LEVEL_ERROR)
GEN_OUTPUT_WRAPPER(gen_perror, GEN_ERRNO + GEN_LEVEL_FATAL)

namespace {

// Collects characters and hands them to the stream in blocks, so that an
// unbuffered stream gets one write per block rather than one per character.
struct StreamSink {
  FILE *stream;
  int accepted;
  int used;
  char block[512];

  void flush() {
    // Counts only what fwrite took; after a short write the rest of the block is dropped, not
    // retried.
    if (used > 0) accepted += (int)fwrite(block, 1, (size_t)used, stream);
    used = 0;
  }
};

int put_stream(int character, void *sink) {
  StreamSink *s = (StreamSink *)sink;
  // Flushes only when another character needs room: the 513th sends the first 512, and the
  // remainder waits for the caller's last flush.
  if (s->used == (int)sizeof s->block) s->flush();
  s->block[s->used++] = (char)character;
  return character;
}

}  // namespace

int gen_vfprintf(FILE *stream, const char *format, va_list args) {
  if (stream == NULL || format == NULL) return -1;
  StreamSink sink;
  sink.stream = stream;
  sink.accepted = 0;
  sink.used = 0;
  gen_vformat(&sink, put_stream, format, args);
  sink.flush();
  return sink.accepted;
}

int gen_fprintf(FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int count = gen_vfprintf(stream, format, args);
  va_end(args);
  return count;
}

namespace {

// Plain malloc on purpose: callers release through gen_free_hook, whose
// default is the C library's free.
char *reserve_malloc(void *, size_t length) {
  char *text = (char *)malloc(length + 1);
  // The reported size stops at UINT_MAX instead of wrapping.
  if (text == NULL) gen_out_of_memory(length < UINT_MAX ? (unsigned)length + 1 : UINT_MAX);
  return text;
}

}  // namespace

char *gen_vstrprintf(const char *format, va_list args) {
  return gen_vformat_reserved(NULL, reserve_malloc, format, args, NULL);
}

char *gen_strprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vstrprintf(format, args);
  va_end(args);
  return text;
}

char *gen_str64(char *buffer, u64 value, char letter) {
  if (buffer == NULL) {
    gen_fatal(1, "gen_str64(): Buffer to fill is NULL");
    return NULL;
  }
  // With all 64 bits set, 'x' gives "ffffffffffffffff" and 'd' gives "-1". The longest result, the
  // lowest signed value, needs 21 bytes with its terminator.
  if (letter == 'x')
    sprintf(buffer, "%" PRIx64, value);
  else if (letter == 'd')
    sprintf(buffer, "%" PRId64, (i64)value);
  else
    gen_fatal(1, "gen_str64(): Unrecognized format character");
  return buffer;
}

const char *gen_getprogname(void) { return program_name; }

const char *gen_setprogname(const char *name) {
  // Copied before the old name is released, so name may be the current one; pointers obtained
  // earlier from gen_getprogname do not survive this call.
  char *copy = gen_strdup(name);
  gen_free_hook(program_name);
  program_name = copy;
  return program_name;
}
