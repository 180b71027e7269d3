// What the trace has shown of target memory: bytes loaded or stored, in
// 4 KB pages with a validity bit per byte. Pages are kept in a list in
// rough order of use (a found page moves one place towards the head); the
// least favoured page is dropped when a new one would exceed the limit.
// The list links live in a compact node array beside the pages, and an
// open-addressing index finds a page's node, so that a lookup touches a few
// cache lines whatever the number of pages.
#ifndef TRACE_SHADOW_MEMORY_H
#define TRACE_SHADOW_MEMORY_H

#include <vector>

#include "gen_types.h"

enum { SHADOW_PAGE_BYTES = 4096, SHADOW_MAX_PAGES = 20000 };

struct ShadowPage {
  u8 data[SHADOW_PAGE_BYTES];
  u8 valid_bits[SHADOW_PAGE_BYTES / 8];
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
  // The page addresses from the head to the tail.
  std::vector<u64> pageOrder() const;

 private:
  static const u32 NONE = 0xFFFFFFFFu;
  struct Node {
    u64 page_address;
    ShadowPage *page;
    u32 next;  // towards the tail
    u32 prev;  // towards the head
  };
  struct Slot {
    u64 page_address;
    u32 node;  // NONE: empty
  };

  u32 newPage(u64 page_address);
  void unlink(u32 n);
  void swapWithPrev(u32 n);
  u32 slotOf(u64 page_address) const;
  u32 indexFind(u64 page_address) const;
  void indexInsert(u64 page_address, u32 node);
  void indexErase(u64 page_address);

  std::vector<Node> nodes_;
  std::vector<u32> free_nodes_;
  u32 head_;
  u32 tail_;
  u32 count_;
  Slot *slots_;  // made with the first page
};

#endif
