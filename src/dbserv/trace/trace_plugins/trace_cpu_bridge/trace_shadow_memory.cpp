/*
 * Keeps the known bytes of the traced program's memory in pages, with one valid bit per byte. A
 * page is found through an open-addressing hash table whose slots hold node indexes, and the nodes
 * form a list ordered roughly by use, from whose tail pages are dropped at the limit. While a
 * journal is set, write and invalidate log old and new bytes before changing them, so that undo
 * and redo can move between the two states. Those two work on the pages directly and log nothing.
 */
#include "trace_shadow_memory.h"

#include <stddef.h>

#include <utility>

#include "gen_alloc.h"

namespace {

const u64 PAGE_MASK = ~(u64)(SHADOW_PAGE_BYTES - 1);
// A power of two well above the page limit keeps probe runs short.
const u32 SLOT_COUNT = 32768;

u32 offset_in_page(u64 address) { return (u32)(address & (SHADOW_PAGE_BYTES - 1)); }

// The bytes of [address, address + length) that lie in address's page.
u32 run_in_page(u64 address, u32 length) {
  u32 room = SHADOW_PAGE_BYTES - offset_in_page(address);
  return length < room ? length : room;
}

bool byte_valid(const ShadowPage *page, u32 offset) { return (page->valid_bits[offset / 8] >> (offset % 8)) & 1; }

}  // namespace

TraceShadowMemory::TraceShadowMemory() : head_(NONE), tail_(NONE), count_(0), slots_(NULL), journal_(NULL) {}

TraceShadowMemory::~TraceShadowMemory() {
  // Must come before the table is freed, because it erases each page from the table.
  freePages();
  gen_free_hook(slots_);
}

// ------------------------------------------------------------------ index

u32 TraceShadowMemory::slotOf(u64 page_address) const {
  // Shifting the 64-bit product right by 49 leaves its top 15 bits, 0 to 32767, which is exactly
  // the range of SLOT_COUNT.
  return (u32)(((page_address >> 12) * 0x9E3779B97F4A7C15ull) >> 49) & (SLOT_COUNT - 1);
}

u32 TraceShadowMemory::indexFind(u64 page_address) const {
  if (slots_ == NULL) return NONE;
  // Probing ends at the first free slot, so the table must never fill up; the page limit sees to
  // that.
  for (u32 s = slotOf(page_address);; s = (s + 1) & (SLOT_COUNT - 1)) {
    // Tested before the address, since erasing resets only node and leaves the old address behind.
    if (slots_[s].node == NONE) return NONE;
    if (slots_[s].page_address == page_address) return slots_[s].node;
  }
}

void TraceShadowMemory::indexInsert(u64 page_address, u32 node) {
  if (slots_ == NULL) {
    slots_ = (Slot *)gen_calloc_hook(SLOT_COUNT, sizeof(Slot));
    // The zeroed table would read as full, because 0 is a valid node index.
    for (u32 s = 0; s < SLOT_COUNT; s++) slots_[s].node = NONE;
  }
  // Does not look for an existing key, so the page must not be in the table yet.
  u32 s = slotOf(page_address);
  while (slots_[s].node != NONE) s = (s + 1) & (SLOT_COUNT - 1);
  slots_[s] = Slot{page_address, node};
}

// Removes the key and moves later entries of its probe run back, so that no
// run is ever broken by a hole.
void TraceShadowMemory::indexErase(u64 page_address) {
  // The key must be present, as nothing else ends this search.
  u32 hole = slotOf(page_address);
  while (slots_[hole].page_address != page_address || slots_[hole].node == NONE) hole = (hole + 1) & (SLOT_COUNT - 1);
  for (u32 s = (hole + 1) & (SLOT_COUNT - 1); slots_[s].node != NONE; s = (s + 1) & (SLOT_COUNT - 1)) {
    u32 home = slotOf(slots_[s].page_address);
    // The entry may move into the hole unless its home lies cyclically in
    // (hole, s].
    bool home_after_hole = hole <= s ? (home > hole && home <= s) : (home > hole || home <= s);
    // With the hole at 5 and s at 7, an entry whose home is 6 stays, since a probe for it never
    // passes slot 5. One whose home is 5 moves, or the hole would hide it.
    if (home_after_hole) continue;
    slots_[hole] = slots_[s];
    hole = s;
  }
  slots_[hole].node = NONE;
}

// ------------------------------------------------------------------ list

void TraceShadowMemory::unlink(u32 n) {
  // The node keeps its own links and its index entry; callers must set or erase those themselves.
  Node &node = nodes_[n];
  if (node.prev != NONE) nodes_[node.prev].next = node.next;
  else head_ = node.next;
  if (node.next != NONE) nodes_[node.next].prev = node.prev;
  else tail_ = node.prev;
}

// Turns the order A B C into A C B for n = C. The node must have a predecessor.
void TraceShadowMemory::swapWithPrev(u32 n) {
  u32 before = nodes_[n].prev;
  unlink(n);
  Node &node = nodes_[n];
  node.prev = nodes_[before].prev;
  node.next = before;
  if (node.prev != NONE) nodes_[node.prev].next = n;
  else head_ = n;
  nodes_[before].prev = n;
}

void TraceShadowMemory::reset() {
  if (journal_ != NULL) {
    // The trial that set the journal may be undone: its pages are kept.
    journal_->saved_pages.reset(new TraceShadowMemory);
    // The new object is empty, so the swap leaves this one empty as well. Logging can stop,
    // because the journal now holds all earlier pages as a whole.
    swap(*journal_->saved_pages);
    journal_ = NULL;
    return;
  }
  freePages();
}

void TraceShadowMemory::freePages() {
  for (u32 n = head_; n != NONE; n = nodes_[n].next) {
    // Erased one by one so that the table itself can stay allocated for the next pages.
    indexErase(nodes_[n].page_address);
    gen_free_hook(nodes_[n].page);
  }
  nodes_.clear();
  free_nodes_.clear();
  head_ = tail_ = NONE;
  count_ = 0;
}

ShadowPage *TraceShadowMemory::findPage(u64 address) {
  u32 n = indexFind(address & PAGE_MASK);
  if (n == NONE) return NULL;
  // Each hit moves the page one place towards the head, so pages in frequent use drift away from
  // the tail. Reading therefore changes the order too.
  if (nodes_[n].prev != NONE) swapWithPrev(n);
  return nodes_[n].page;
}

std::vector<u64> TraceShadowMemory::pageOrder() const {
  std::vector<u64> order;
  for (u32 n = head_; n != NONE; n = nodes_[n].next) order.push_back(nodes_[n].page_address);
  return order;
}

u32 TraceShadowMemory::newPage(u64 page_address) {
  // Dropping the tail page makes its bytes unknown again, even if they were valid.
  if (count_ == SHADOW_MAX_PAGES) {
    u32 dropped = tail_;
    unlink(dropped);
    indexErase(nodes_[dropped].page_address);
    gen_free_hook(nodes_[dropped].page);
    free_nodes_.push_back(dropped);
    count_--;
  }
  u32 n;
  if (!free_nodes_.empty()) {
    n = free_nodes_.back();
    free_nodes_.pop_back();
  } else {
    n = (u32)nodes_.size();
    nodes_.push_back(Node());
  }
  // The zeroed page has no valid bits set, so all of its bytes start as unknown.
  nodes_[n] = Node{page_address, (ShadowPage *)gen_calloc_hook(1, sizeof(ShadowPage)), head_, NONE};
  if (head_ != NONE) nodes_[head_].prev = n;
  head_ = n;
  if (tail_ == NONE) tail_ = n;
  indexInsert(page_address, n);
  count_++;
  return n;
}

// journal_ is left out, so each object keeps its own.
void TraceShadowMemory::swap(TraceShadowMemory &other) {
  std::swap(nodes_, other.nodes_);
  std::swap(free_nodes_, other.free_nodes_);
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(count_, other.count_);
  std::swap(slots_, other.slots_);
}

// ------------------------------------------------------------------ bytes

bool TraceShadowMemory::peek(u64 address, u8 *byte) {
  // Uses the index directly, so that logging does not disturb the page order as findPage would.
  u32 n = indexFind(address & PAGE_MASK);
  if (n == NONE) return false;
  const ShadowPage *page = nodes_[n].page;
  *byte = page->data[offset_in_page(address)];
  return byte_valid(page, offset_in_page(address));
}

// Logged in pieces of at most 8 bytes, whatever the access's length.
void TraceShadowMemory::log(u64 address, const u8 *bytes, u32 length, u8 new_valid) {
  // Has to run before the change, since it reads the old bytes from the pages. An access of 20
  // bytes becomes records of 8, 8 and 4.
  while (length > 0) {
    ShadowLogRecord record = {};
    record.address = address;
    record.length = (u8)(length < (u32)SHADOW_LOG_BYTES ? length : (u32)SHADOW_LOG_BYTES);
    record.new_valid = new_valid;
    for (u32 i = 0; i < record.length; i++) {
      if (peek(address + i, &record.old_bytes[i])) record.old_valid |= (u8)(1u << i);
      if (bytes != NULL) record.new_bytes[i] = bytes[i];
    }
    journal_->log.push_back(record);
    address += record.length;
    if (bytes != NULL) bytes += record.length;
    length -= record.length;
  }
}

void TraceShadowMemory::undo(ShadowJournal *journal) {
  // Goes backwards so that overlapping changes end at the oldest value: a byte that went from 1 to
  // 2 to 3 is set to 2 and then to 1.
  for (auto r = journal->log.rbegin(); r != journal->log.rend(); ++r) {
    for (u32 i = 0; i < r->length; i++) {
      ShadowPage *page = findPage(r->address + i);
      // A page dropped since then is not brought back; its bytes stay unknown.
      if (page == NULL) continue;
      u32 offset = offset_in_page(r->address + i);
      page->data[offset] = r->old_bytes[i];
      u8 bit = (u8)(1u << (offset % 8));
      if (r->old_valid & (1u << i)) page->valid_bits[offset / 8] |= bit;
      else page->valid_bits[offset / 8] &= (u8)~bit;
    }
  }
}

void TraceShadowMemory::redo(ShadowJournal *journal) {
  // Goes forwards, so that the latest change to a byte wins.
  for (const ShadowLogRecord &r : journal->log) {
    if (r.new_valid) writeBytes(r.address, r.new_bytes, r.length);
    else invalidateBytes(r.address, r.length);
  }
}

bool TraceShadowMemory::read(u64 address, u8 *out, u32 length) {
  while (length > 0) {
    u32 run = run_in_page(address, length);
    const ShadowPage *page = findPage(address);
    if (page == NULL) return false;
    u32 offset = offset_in_page(address);
    for (u32 i = 0; i < run; i++) {
      // One unknown byte fails the whole read, and out may already be partly filled.
      if (!byte_valid(page, offset + i)) return false;
      out[i] = page->data[offset + i];
    }
    address += run;
    out += run;
    length -= run;
  }
  return true;
}

void TraceShadowMemory::write(u64 address, const u8 *bytes, u32 length) {
  if (journal_ != NULL) log(address, bytes, length, 0xFF);
  writeBytes(address, bytes, length);
}

void TraceShadowMemory::invalidate(u64 address, u32 length) {
  if (journal_ != NULL) log(address, NULL, length, 0);
  invalidateBytes(address, length);
}

void TraceShadowMemory::writeBytes(u64 address, const u8 *bytes, u32 length) {
  while (length > 0) {
    u32 run = run_in_page(address, length);
    ShadowPage *page = findPage(address);
    // Pages are created only here, when a byte in them becomes known.
    if (page == NULL) page = nodes_[newPage(address & PAGE_MASK)].page;
    u32 offset = offset_in_page(address);
    for (u32 i = 0; i < run; i++) {
      page->data[offset + i] = bytes[i];
      page->valid_bits[(offset + i) / 8] |= (u8)(1u << ((offset + i) % 8));
    }
    address += run;
    bytes += run;
    length -= run;
  }
}

void TraceShadowMemory::invalidateBytes(u64 address, u32 length) {
  while (length > 0) {
    u32 run = run_in_page(address, length);
    ShadowPage *page = findPage(address);
    u32 offset = offset_in_page(address);
    // A missing page is already unknown throughout, so it is stepped over and not created.
    for (u32 i = 0; page != NULL && i < run; i++)
      page->valid_bits[(offset + i) / 8] &= (u8)~(1u << ((offset + i) % 8));
    address += run;
    length -= run;
  }
}
