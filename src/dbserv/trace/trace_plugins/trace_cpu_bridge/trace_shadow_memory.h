// What the trace has shown of target memory: bytes loaded or stored, in
// 4 KB pages with a validity bit per byte. Pages are kept in a list in
// rough order of use (a found page moves one place towards the head); the
// least favoured page is dropped when a new one would exceed the limit.
// The list links live in a compact node array beside the pages, and an
// open-addressing index finds a page's node, so that a lookup touches a few
// cache lines whatever the number of pages.
#ifndef TRACE_SHADOW_MEMORY_H
#define TRACE_SHADOW_MEMORY_H

#include <memory>
#include <vector>

#include "gen_types.h"

enum { SHADOW_PAGE_BYTES = 4096, SHADOW_MAX_PAGES = 20000 };

struct ShadowPage {
  u8 data[SHADOW_PAGE_BYTES];
  u8 valid_bits[SHADOW_PAGE_BYTES / 8];
};

enum { SHADOW_LOG_BYTES = 8 };

// One change of at most 8 bytes; bit i of a validity mask is byte i.
struct ShadowLogRecord {
  u64 address;
  u8 length;
  u8 old_bytes[SHADOW_LOG_BYTES];
  u8 old_valid;
  u8 new_bytes[SHADOW_LOG_BYTES];
  u8 new_valid;  // 0xFF written, 0 invalidated
};

struct ShadowJournal;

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
  // Forgets everything; while a journal is set, the pages go to it instead
  // and the journal is unset.
  void reset();

  // While set, every change is logged in journal, so that it can be undone.
  void setJournal(ShadowJournal *journal) { journal_ = journal; }
  ShadowJournal *journal() const { return journal_; }
  // Takes back what journal recorded (old bytes, in pages that still exist),
  // or makes it again; neither is logged.
  void undo(ShadowJournal *journal);
  void redo(ShadowJournal *journal);
  // Exchanges the pages of the two memories; the journals stay.
  void swap(TraceShadowMemory &other);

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

  void log(u64 address, const u8 *bytes, u32 length, u8 new_valid);
  // The byte at address and whether it is known, without moving its page.
  bool peek(u64 address, u8 *byte);
  void writeBytes(u64 address, const u8 *bytes, u32 length);
  void invalidateBytes(u64 address, u32 length);
  void freePages();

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
  ShadowJournal *journal_;
};

// What a trial changed in shadow memory: the log of changes, oldest first,
// the pages a reset handed over during the trial, and the pages those
// displaced when they were put back.
struct ShadowJournal {
  std::vector<ShadowLogRecord> log;
  std::unique_ptr<TraceShadowMemory> saved_pages;
  std::unique_ptr<TraceShadowMemory> replaced_pages;
};

#endif
