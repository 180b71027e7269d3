/*
 * The hooks are plain functions, so they find the live object through active_ and adjust its
 * counters by malloc's usable size, which may exceed the size asked for.
 */
#include "held_bytes.h"

#include <malloc.h>

HeldBytes *HeldBytes::active_ = nullptr;

HeldBytes::HeldBytes() { active_ = this; }

HeldBytes::~HeldBytes() { active_ = nullptr; }

void HeldBytes::taken(void *block) {
  if (block == nullptr) return;
  long long size = (long long)malloc_usable_size(block);
  active_->held_ += size;
  active_->total_ += size;
  if (active_->held_ > active_->peak_) active_->peak_ = active_->held_;
}

void HeldBytes::given_back(void *block) {
  if (block != nullptr) active_->held_ -= (long long)malloc_usable_size(block);
}

void *HeldBytes::count_calloc(unsigned count, unsigned size) {
  void *block = gen_default_calloc(count, size);
  taken(block);
  return block;
}

void *HeldBytes::count_realloc(void *block, int size) {
  // Before the realloc, as the old block's size cannot be read once the block may be gone.
  given_back(block);
  void *grown = gen_default_realloc(block, size);
  taken(grown);
  return grown;
}

void HeldBytes::count_free(void *block) {
  given_back(block);
  gen_default_free(block);
}
