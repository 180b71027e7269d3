// What the trace has shown of target memory: bytes loaded or stored, in
// 4 KB pages with a validity bit per byte. Pages are kept in a list in
// rough order of use (a found page moves one place towards the head); the
// least favoured page is dropped when a new one would exceed the limit. An
// index beside the list finds a page without walking it.
#ifndef TRACE_SHADOW_MEMORY_H
#define TRACE_SHADOW_MEMORY_H

#include <unordered_map>

#include "gen_types.h"

enum { SHADOW_PAGE_BYTES = 4096, SHADOW_MAX_PAGES = 20000 };

struct ShadowPage {
  u8 data[SHADOW_PAGE_BYTES];
  u8 valid_bits[SHADOW_PAGE_BYTES / 8];
  u64 page_address;
  ShadowPage *next;  // towards the tail
  ShadowPage *prev;  // towards the head
};

class TraceShadowMemory {
 public:
  TraceShadowMemory();
  ~TraceShadowMemory();
  TraceShadowMemory(const TraceShadowMemory &) = delete;
  TraceShadowMemory &operator=(const TraceShadowMemory &) = delete;

  // Accesses may have any length and alignment: they are taken byte by
  // byte, across validity bytes and page ends. A read succeeds only when
  // every byte is known; bytes are in memory order.
  bool read(u64 address, u8 *out, u32 length);
  void write(u64 address, const u8 *bytes, u32 length);
  void invalidate(u64 address, u32 length);
  // Forgets everything.
  void reset();

  u32 count() const { return count_; }
  // The page holding address, moved one place towards the head; NULL when
  // none.
  ShadowPage *findPage(u64 address);
  const ShadowPage *head() const { return head_; }
  const ShadowPage *tail() const { return tail_; }

 private:
  ShadowPage *newPage(u64 page_address);
  void unlink(ShadowPage *page);
  void swapWithPrev(ShadowPage *page);

  ShadowPage *head_;
  ShadowPage *tail_;
  u32 count_;
  std::unordered_map<u64, ShadowPage *> index_;
};

#endif
