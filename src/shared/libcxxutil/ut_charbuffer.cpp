/*
 * Keeps text in one heap block, with four pointers marking the storage and the text within it.
 * Appends go through makeRoom, which calls grow when the block is full, and then write at end_.
 * Removal at the front only moves start_, while removal at the back also zeroes what it frees, so
 * the terminator is already in place. Constructors and assignment take a copy of their own; detach
 * hands the block away and leaves the destructor nothing to free.
 */
#include "ut_charbuffer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_string.h"

namespace {

const u32 kDefaultCapacity = 8;

bool is_blank_or_tab(char ch) { return ch == ' ' || ch == '\t'; }

bool needs_backslash(char ch) { return ch == '\\' || ch == '"'; }

char *new_storage(u32 capacity) { return (char *)gen_calloc_hook(1, capacity); }

}  // namespace

void *UTCharBuffer::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTCharBuffer::operator delete(void *block) { gen_free_hook(block); }

UTCharBuffer::UTCharBuffer() { adopt(new_storage(kDefaultCapacity), kDefaultCapacity); }

UTCharBuffer::UTCharBuffer(int capacity) {
  // One byte is the least, for the NUL; makeRoom also subtracts 1 from the capacity, which must
  // not be 0 there.
  u32 size = capacity > 1 ? (u32)capacity : 1;
  adopt(new_storage(size), size);
}

UTCharBuffer::UTCharBuffer(const char *text) { takeCopy(text, text != NULL ? (u32)strlen(text) : 0); }

UTCharBuffer::UTCharBuffer(const char *text, int n) {
  takeCopy(text, text != NULL && n > 0 ? (u32)gen_strnlen(text, (size_t)n) : 0);
}

// Copies by length, not up to the first NUL, so strings joined with appendNul come over whole.
UTCharBuffer::UTCharBuffer(const UTCharBuffer &other) { takeCopy(other.start_, (u32)other.length()); }

UTCharBuffer::UTCharBuffer(const UTString &text) { takeCopy(text.text(), (u32)strlen(text.text())); }

UTCharBuffer &UTCharBuffer::operator=(const UTCharBuffer &other) {
  assign(other);
  return *this;
}

UTCharBuffer::~UTCharBuffer() {
  if (base_ != NULL) gen_free_hook(base_);
}

void UTCharBuffer::adopt(char *storage, u32 capacity) {
  base_ = start_ = end_ = storage;
  limit_ = storage + capacity;
}

// The copy is made before any old storage goes, so text may lie in it.
void UTCharBuffer::takeCopy(const char *text, u32 length) {
  char *storage = new_storage(length + 1);
  if (length > 0) memcpy(storage, text, length);
  adopt(storage, length + 1);
  end_ = storage + length;
}

void UTCharBuffer::assign(const UTCharBuffer &other) { assignText(other.start_); }

void UTCharBuffer::assignText(const char *text) {
  // takeCopy overwrites base_ without freeing it, so the old block is remembered here.
  char *old = base_;
  takeCopy(text, text != NULL ? (u32)strlen(text) : 0);
  gen_free_hook(old);
}

char *UTCharBuffer::detach(bool deleteBuffer) {
  char *storage = base_;
  // The caller can free only the block's own address, so a text that has moved forward is shifted
  // back to it, NUL included.
  if (start_ != base_) memmove(base_, start_, (size_t)length() + 1);
  base_ = limit_ = start_ = end_ = NULL;
  if (deleteBuffer) delete this;
  return storage;
}

// A request of 1 on a block of 8 gives 1 + 2 * 8 = 17 bytes, so a run of appends reallocates ever
// more rarely.
void UTCharBuffer::grow(u32 request) {
  // The realloc hook takes an int.
  u32 grown = gen_size_to_u32((u64)request + 2 * (u64)capacity(), INT32_MAX);
  // The block may move, so positions are carried over as offsets.
  size_t start_offset = (size_t)(start_ - base_);
  size_t end_offset = (size_t)(end_ - base_);
  base_ = (char *)gen_realloc_hook(base_, (int)grown);
  limit_ = base_ + grown;
  start_ = base_ + start_offset;
  end_ = base_ + end_offset;
  // Reallocation does not zero the bytes it adds, and all those behind the text must be 0.
  memset(end_, 0, (size_t)(limit_ - end_));
}

void UTCharBuffer::reserve(u32 n) {
  if ((u64)capacity() < (u64)n + 1) grow(n + 1 - capacity());
}

// Only the bytes up to the end can be set: those behind it are 0 already,
// and a buffer that once held a long text must not pay for its whole room at
// every clear.
void UTCharBuffer::clear() {
  memset(base_, 0, (size_t)(end_ - base_));
  start_ = end_ = base_;
}

const char *UTCharBuffer::makeRoom(u32 n, const char *source) {
  // One byte stays free for the NUL, and characters consumed at the front still count as used.
  // With 8 bytes and end_ at 7, one more character makes 8, above the limit of 7, and the block
  // grows.
  if ((u64)(end_ - base_) + n <= (u64)capacity() - 1) return source;
  uintptr_t address = (uintptr_t)source;
  bool inside = address >= (uintptr_t)base_ && address < (uintptr_t)limit_;
  size_t offset = inside ? (size_t)(source - base_) : 0;
  grow(n);
  return inside ? base_ + offset : source;
}

void UTCharBuffer::appendChar(char ch) {
  if (ch == '\0') return;
  makeRoom(1, NULL);
  *end_++ = ch;
}

void UTCharBuffer::appendNul() {
  makeRoom(1, NULL);
  end_++;
}

void UTCharBuffer::appendN(const char *text, int n) {
  if (text == NULL || n <= 0) return;
  text = makeRoom((u32)n, text);
  // n is only an upper limit: room is made for all of it, but end_ advances by what stands before
  // a NUL.
  size_t count = gen_strnlen(text, (size_t)n);
  memmove(end_, text, count);
  end_ += count;
}

void UTCharBuffer::append(const char *text) {
  if (text != NULL) appendN(text, (int)strlen(text));
}

void UTCharBuffer::appendString(const UTString &text) { append(text.text()); }

void UTCharBuffer::appendQuotedChars(const char *text, u32 n) {
  u32 quoted = n + 2;
  // The three characters a"b need 3 + 2 + 1 = 6 bytes, for the outer quotes and one backslash.
  // Counting first means the storage cannot move while text is being read.
  for (u32 i = 0; i < n; i++) quoted += needs_backslash(text[i]) ? 1 : 0;
  text = makeRoom(quoted, text);
  *end_++ = '"';
  for (u32 i = 0; i < n; i++) {
    if (needs_backslash(text[i])) *end_++ = '\\';
    *end_++ = text[i];
  }
  *end_++ = '"';
}

void UTCharBuffer::appendQuoted(const char *text) {
  if (text != NULL) appendQuotedChars(text, (u32)strlen(text));
}

void UTCharBuffer::appendQuotedN(const char *text, int n) {
  // Unlike appendN, a length of 0 is accepted and gives an empty pair of quotes.
  if (text != NULL && n >= 0) appendQuotedChars(text, (u32)gen_strnlen(text, (size_t)n));
}

bool UTCharBuffer::needsQuoting(const char *text, int n) {
  if (text == NULL) return false;
  for (int i = 0; (n < 0 || i < n) && text[i] != '\0'; i++) {
    if (text[i] == ' ' || text[i] == '"' || text[i] == '\'') return true;
  }
  return false;
}

void UTCharBuffer::appendWord(const char *text) {
  if (needsQuoting(text, -1)) {
    appendQuoted(text);
  } else {
    append(text);
  }
}

void UTCharBuffer::appendWordN(const char *text, int n) {
  if (needsQuoting(text, n)) {
    appendQuotedN(text, n);
  } else {
    appendN(text, n);
  }
}

int UTCharBuffer::putc(int ch, void *sink) {
  if (sink == NULL) return -1;
  ((UTCharBuffer *)sink)->appendChar((char)ch);
  // Reports one character written even when appendChar dropped a NUL.
  return 1;
}

void UTCharBuffer::vappendf(const char *format, va_list args) {
  if (format != NULL) gen_vformat(this, putc, format, args);
}

void UTCharBuffer::appendf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
}

char UTCharBuffer::firstChar() const { return *start_; }

char UTCharBuffer::lastChar() const { return end_ > start_ ? end_[-1] : '\0'; }

void UTCharBuffer::dropFirst() {
  if (start_ < end_) start_++;
}

void UTCharBuffer::consume(int n) {
  if (n <= 0) return;
  start_ = n >= length() ? end_ : start_ + n;
}

void UTCharBuffer::dropLast() {
  if (end_ > start_) *--end_ = '\0';
}

void UTCharBuffer::trimLeft() {
  while (start_ < end_ && is_blank_or_tab(*start_)) start_++;
}

void UTCharBuffer::trimRight() {
  while (end_ > start_ && is_blank_or_tab(end_[-1])) *--end_ = '\0';
}

void UTCharBuffer::erase(int pos, int n) {
  int text_length = length();
  if (pos < 0 || pos >= text_length || n == 0 || n < -1) return;
  if (n == -1 || n > text_length - pos) n = text_length - pos;
  // Erasing 2 characters at 1 from abcdef moves the 3 behind them forward and gives adef; the 2
  // bytes left over are then zeroed.
  memmove(start_ + pos, start_ + pos + n, (size_t)(text_length - pos - n));
  end_ -= n;
  memset(end_, 0, (size_t)n);
}

UTCharBuffer UTCharBuffer::substr(int pos, int n) const {
  if (pos < 0 || pos >= length() || n == 0) return UTCharBuffer(start_, 0);
  // The constructor stops at the NUL, so pos + n may pass the end.
  if (n != -1 && n < length()) return UTCharBuffer(start_ + pos, n);
  return UTCharBuffer(start_ + pos);
}

int UTCharBuffer::copyOut(char *destination, int n, int pos) const {
  int text_length = length();
  if (pos < 0 || pos > text_length || n < -1) return 0;
  int available = text_length - pos;
  int count = n == -1 || n > available ? available : n;
  if (count > 0) memcpy(destination, start_ + pos, (size_t)count);
  return count;
}

int UTCharBuffer::findChar(char ch, int pos) const {
  if (pos < 0 || pos > length()) return -1;
  // The search begins at pos, but the index returned counts from start_.
  const char *found = (const char *)memchr(start_ + pos, ch, (size_t)(length() - pos));
  return found != NULL ? (int)(found - start_) : -1;
}

int UTCharBuffer::findText(const char *text) const {
  if (text == NULL) return -1;
  const char *found = strstr(start_, text);
  return found != NULL ? (int)(found - start_) : -1;
}
