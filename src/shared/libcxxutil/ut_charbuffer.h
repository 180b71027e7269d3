// UTCharBuffer: a growable NUL-terminated text buffer whose start moves
// forward as characters are consumed from the front.
//
// Storage runs from base to limit; the text from start to end, where its NUL
// stands. Every byte from end to limit is 0, so the text is always
// terminated. Indexes and lengths count from start.
#ifndef UT_CHARBUFFER_H
#define UT_CHARBUFFER_H

#include <stdarg.h>
#include <stddef.h>

#include "gen_format.h"
#include "gen_types.h"
#include "ut_string.h"

class UTCharBuffer {
 public:
  static void *operator new(size_t size);
  static void operator delete(void *block);

  UTCharBuffer();
  explicit UTCharBuffer(int capacity);
  explicit UTCharBuffer(const char *text);
  UTCharBuffer(const char *text, int n);
  UTCharBuffer(const UTCharBuffer &other);
  explicit UTCharBuffer(const UTString &text);
  UTCharBuffer &operator=(const UTCharBuffer &other);
  ~UTCharBuffer();

  const char *text() const { return start_; }
  int length() const { return (int)(end_ - start_); }
  u32 capacity() const { return (u32)(limit_ - base_); }

  void assign(const UTCharBuffer &other);
  void assignText(const char *text);
  // Hands the storage, text first, to the caller, who frees it through
  // gen_free_hook. The buffer is left fit only to be destroyed; with
  // deleteBuffer it is deleted here.
  char *detach(bool deleteBuffer);

  // Capacity becomes request + 2 * capacity.
  void grow(u32 request);
  // Makes the capacity at least n + 1.
  void reserve(u32 n);
  void clear();

  // NUL characters and NULL texts are ignored unless stated.
  void appendChar(char ch);
  // Appends a NUL as a character, so that terminated strings can follow one
  // another.
  void appendNul();
  // At most n characters, stopping at a NUL.
  void appendN(const char *text, int n);
  void append(const char *text);
  void appendString(const UTString &text);
  void appendQuoted(const char *text);
  void appendQuotedN(const char *text, int n);
  // True when a blank or a quote occurs in the first n characters (n = -1:
  // all of them).
  static bool needsQuoting(const char *text, int n);
  void appendWord(const char *text);
  void appendWordN(const char *text, int n);
  void vappendf(const char *format, va_list args);
  void appendf(const char *format, ...) GEN_PRINTF(2, 3);
  // The printf sink: sink is the buffer.
  static int putc(int ch, void *sink);

  char firstChar() const;
  char lastChar() const;
  void dropFirst();
  void consume(int n);
  void dropLast();
  void trimLeft();
  void trimRight();
  // Removes n characters at pos (n = -1: to the end).
  void erase(int pos, int n);
  UTCharBuffer substr(int pos, int n) const;
  // Copies at most n characters from pos (n = -1: all) without a NUL.
  int copyOut(char *destination, int n, int pos) const;
  int findChar(char ch, int pos) const;
  int findText(const char *text) const;

 private:
  void adopt(char *storage, u32 capacity);
  void takeCopy(const char *text, u32 length);
  // Ensures room for n more characters and returns source, moved along with
  // the storage when it pointed into it.
  const char *makeRoom(u32 n, const char *source);
  void appendQuotedChars(const char *text, u32 n);

  char *base_;
  char *limit_;
  char *start_;
  char *end_;
};

#endif
