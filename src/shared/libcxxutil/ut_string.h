// UTString: a string value that shares its text by reference count.
//
// A string is one pointer to NUL-terminated text. Copies and assignments
// between strings share the text; it is copied only when a string is built
// from plain text, when an edit would disturb another holder, or when an
// append does not fit in place. Plain text (const char*) may be NULL wherever
// it is accepted: it means the null string, or nothing to append.
//
// Reference counts are plain words: strings belong to the main thread.
#ifndef UT_STRING_H
#define UT_STRING_H

#include <stdarg.h>

#include "gen_format.h"
#include "gen_types.h"

class UTString {
 public:
  UTString();
  UTString(const char *text);
  UTString(const char *text, int length);
  UTString(const UTString &other);
  ~UTString();

  // The text; never NULL.
  const char *text() const { return text_; }
  u32 length() const;
  // True only for the null string (default, cleared, or built from NULL);
  // the empty string reads as the same empty text but is not null.
  bool isNull() const;

  void clear();

  UTString &operator=(const UTString &other);
  UTString &operator=(const char *text);
  UTString &assign(const char *text, int n);
  UTString &assignQuoted(const char *text, int n);
  UTString &assignQuoted(const char *text);
  UTString &assignConcat(const char *a, const char *b);
  UTString &assignConcat3(const char *a, const char *b, const char *c);

  // Appends may take their source from the string's own text.
  UTString &append(const char *text, int n);
  UTString &appendQuoted(const char *text, int n);
  UTString &appendQuoted(const char *text);
  UTString &appendMaybeQuoted(const char *text, int n);
  UTString &appendMaybeQuoted(const char *text);
  UTString &operator+=(const char *text);
  UTString &operator+=(char ch);
  UTString &operator+=(const UTString &other);

  UTString &appendf(const char *format, ...) GEN_PRINTF(2, 3);
  UTString &vappendf(const char *format, va_list args);
  UTString &sprintf(const char *format, ...) GEN_PRINTF(2, 3);
  UTString &vsprintf(const char *format, va_list args);

  // Reserves n characters at the end and returns where they go; the caller
  // fills exactly n characters there.
  char *appendSpace(u32 n);
  // Replaces the text by n zero characters in a block of its own and returns
  // it for filling.
  char *allocate(u32 n);

  // In-place edits; indexes outside the text change nothing.
  void setChar(int index, char ch);
  char replaceChar(int index, char ch);
  // n = 0xFFFFFFFF, or a range past the end, removes everything from pos.
  void erase(int pos, u32 n);
  // Replaces n characters at pos (clipped to the end) by text.
  void replace(int pos, u32 n, const char *text);

  // Quoting: a double quote, the characters with a backslash before every
  // backslash and double quote, a double quote.
  static bool needsQuotes(const char *text, int n);
  static u32 quotedLength(const char *text, int n);
  static void writeQuoted(char *destination, const char *text, int n);

  // A hash of the text reduced modulo n.
  static u32 hash(const char *text, u32 n);

  UTString substr(int pos, int n) const;
  // Copies min(n, length + 1 - pos) bytes from pos (n = -1: up to and with
  // the NUL); returns the count.
  int copyOut(char *buffer, int n, int pos) const;
  static i32 minInt(i32 a, i32 b) { return a < b ? a : b; }

  i32 find(char ch, int pos = 0) const;
  i32 find(const char *text, int pos = 0) const;
  // The last occurrence of text that ends at or before pos (-1: the end).
  i32 rfind(const char *text, int pos = -1) const;

  // Order of every comparison: the first characters as signed bytes, the
  // rest as unsigned bytes.
  i32 compare(const UTString &other) const;
  i32 compare(const char *text) const;

  // Breaks the text at blanks into lines shorter than width; a newline
  // always breaks. breaks (may be NULL) receives the number of breaks.
  UTString wordWrap(int width, const char *firstPrefix, const char *continuationPrefix, int *breaks) const;
  UTString &wrap(int width, const char *firstPrefix, const char *continuationPrefix, int *breaks);

 private:
  // The reserve step of vappendf; owner is a PrintfRoom.
  struct PrintfRoom {
    UTString *string;
    char *previous;  // released once the text is written
    char *position;  // where the appended text goes
  };
  static char *reservePrintf(void *owner, size_t length);
  static void releaseRep(char *text);
  void replaceRep(char *text);
  void makeGrowable();
  // The reserve step: makes room for n more characters and returns where
  // they go. *previous receives the representation to release once they
  // have been written, so that a source inside the old text stays valid.
  char *growForAppend(u32 n, char **previous);
  void setEnd(u64 length);

  char *text_;
};

bool operator<(const UTString &a, const UTString &b);
bool operator<(const UTString &a, const char *b);
bool operator==(const UTString &a, const UTString &b);
bool operator==(const UTString &a, const char *b);
bool operator!=(const UTString &a, const UTString &b);
bool operator!=(const UTString &a, const char *b);

UTString operator+(const UTString &a, const UTString &b);
UTString operator+(const char *a, const UTString &b);
UTString operator+(const UTString &a, const char *b);

// A name with a value.
struct UTNamedValue {
  UTNamedValue();
  UTNamedValue(const UTString &name, i32 value);
  UTNamedValue(const char *name, i32 value);
  ~UTNamedValue();

  i32 value;
  UTString name;
  u32 word1;
  u32 word2;
};

#endif
