#include "trace_shadow_memory.h"

#include <stddef.h>

#include "gen_alloc.h"

namespace {

const u64 PAGE_MASK = ~(u64)(SHADOW_PAGE_BYTES - 1);

u32 offset_in_page(u64 address) { return (u32)(address & (SHADOW_PAGE_BYTES - 1)); }

// The bytes of [address, address + length) that lie in address's page.
u32 run_in_page(u64 address, u32 length) {
  u32 room = SHADOW_PAGE_BYTES - offset_in_page(address);
  return length < room ? length : room;
}

bool byte_valid(const ShadowPage *page, u32 offset) { return (page->valid_bits[offset / 8] >> (offset % 8)) & 1; }

}  // namespace

TraceShadowMemory::TraceShadowMemory() : head_(NULL), tail_(NULL), count_(0) {}

TraceShadowMemory::~TraceShadowMemory() { reset(); }

void TraceShadowMemory::reset() {
  while (head_ != NULL) {
    ShadowPage *next = head_->next;
    gen_free_hook(head_);
    head_ = next;
  }
  tail_ = NULL;
  count_ = 0;
  index_.clear();
}

void TraceShadowMemory::unlink(ShadowPage *page) {
  if (page->prev != NULL) page->prev->next = page->next;
  else head_ = page->next;
  if (page->next != NULL) page->next->prev = page->prev;
  else tail_ = page->prev;
}

void TraceShadowMemory::swapWithPrev(ShadowPage *page) {
  ShadowPage *before = page->prev;
  unlink(page);
  page->prev = before->prev;
  page->next = before;
  if (before->prev != NULL) before->prev->next = page;
  else head_ = page;
  before->prev = page;
}

ShadowPage *TraceShadowMemory::findPage(u64 address) {
  std::unordered_map<u64, ShadowPage *>::const_iterator found = index_.find(address & PAGE_MASK);
  if (found == index_.end()) return NULL;
  ShadowPage *page = found->second;
  if (page->prev != NULL) swapWithPrev(page);
  return page;
}

ShadowPage *TraceShadowMemory::newPage(u64 page_address) {
  ShadowPage *page = (ShadowPage *)gen_calloc_hook(1, sizeof(ShadowPage));
  page->page_address = page_address;
  page->next = head_;
  if (head_ != NULL) head_->prev = page;
  head_ = page;
  if (tail_ == NULL) tail_ = page;
  index_[page_address] = page;
  if (count_ < SHADOW_MAX_PAGES) {
    count_++;
  } else {
    ShadowPage *dropped = tail_;
    unlink(dropped);
    index_.erase(dropped->page_address);
    gen_free_hook(dropped);
  }
  return page;
}

bool TraceShadowMemory::read(u64 address, u8 *out, u32 length) {
  while (length > 0) {
    u32 run = run_in_page(address, length);
    const ShadowPage *page = findPage(address);
    if (page == NULL) return false;
    u32 offset = offset_in_page(address);
    for (u32 i = 0; i < run; i++) {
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
  while (length > 0) {
    u32 run = run_in_page(address, length);
    ShadowPage *page = findPage(address);
    if (page == NULL) page = newPage(address & PAGE_MASK);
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

void TraceShadowMemory::invalidate(u64 address, u32 length) {
  while (length > 0) {
    u32 run = run_in_page(address, length);
    ShadowPage *page = findPage(address);
    u32 offset = offset_in_page(address);
    for (u32 i = 0; page != NULL && i < run; i++)
      page->valid_bits[(offset + i) / 8] &= (u8)~(1u << ((offset + i) % 8));
    address += run;
    length -= run;
  }
}
