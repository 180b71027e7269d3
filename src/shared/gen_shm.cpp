#include "gen_shm.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include "gen_alloc.h"
#include "gen_format.h"
#include "plat_random.h"
#include "plat_shm.h"
#include "plat_thread.h"

namespace {

// One handle from get with at most one view. A handle attached again gets a
// further slot for the new view, naming the same descriptor; the descriptor
// is closed when the last of its slots is released.
struct ShmSlot {
  int handle;     // -1: free slot
  void *view;     // NULL: not attached
  size_t length;  // of the view, which unmapping needs
  u32 key;
  // The process that created the segment and so removes its name; 0 for an
  // opened one. A forked child inherits the table, but not the names.
  u32 creator;
  // The segment's name, made when the slot was filled, so that a crash
  // handler can remove it without formatting anything.
  char name[24];
};

ShmSlot *shm_slots;
unsigned shm_slot_count;
bool shm_cleanup_registered;

// Room for the longest key, "/QZT_4294967295".
const int SHM_NAME_SIZE = (int)sizeof(ShmSlot::name);

void shm_name(char *name, u32 key) { gen_snprintf(name, SHM_NAME_SIZE, "/QZT_%u", key); }

// Keys come from the system's random source, so that no other user can
// foresee them and take their names first. The first draws keep to the 15
// bits peers have always seen; a space that crowded (another user may take
// all 32,768 names) gives way to the whole 32 bits of the wire's key. All
// ones is never a key. False, with errno set, when the source fails.
bool shm_draw_key(int draw, u32 *key) {
  u32 bits = 0xFFFFFFFFu;
  while (bits == 0xFFFFFFFFu) {
    int error = plat_random_bytes(&bits, sizeof bits);
    if (error != 0) {
      errno = error;
      return false;
    }
  }
  *key = draw < GEN_SHM_NARROW_DRAWS ? bits & 0x7FFF : bits;
  return true;
}

ShmSlot *shm_free_slot() {
  for (unsigned i = 0; i < shm_slot_count; i++)
    if (shm_slots[i].handle == -1) return &shm_slots[i];
  unsigned old_count = shm_slot_count;
  shm_slot_count = old_count == 0 ? 32 : old_count * 2;
  shm_slots = (ShmSlot *)gen_realloc_array(shm_slots, shm_slot_count, sizeof(ShmSlot));
  for (unsigned i = old_count; i < shm_slot_count; i++) shm_slots[i] = ShmSlot{-1, NULL, 0, 0, 0, ""};
  return &shm_slots[old_count];
}

void shm_record(int handle, u32 key, u32 creator) {
  ShmSlot *slot = shm_free_slot();
  *slot = ShmSlot{handle, NULL, 0, key, creator, ""};
  shm_name(slot->name, key);
}

bool shm_created_here(const ShmSlot *slot) { return slot->creator != 0 && slot->creator == plat_process_id(); }

ShmSlot *shm_find_handle(int handle) {
  for (unsigned i = 0; i < shm_slot_count; i++)
    if (shm_slots[i].handle == handle) return &shm_slots[i];
  return NULL;
}

ShmSlot *shm_find_view(const void *view) {
  for (unsigned i = 0; i < shm_slot_count; i++)
    if (shm_slots[i].handle != -1 && shm_slots[i].view == view) return &shm_slots[i];
  return NULL;
}

bool shm_handle_shared(const ShmSlot *slot) {
  for (unsigned i = 0; i < shm_slot_count; i++)
    if (&shm_slots[i] != slot && shm_slots[i].handle == slot->handle) return true;
  return false;
}

void shm_release(ShmSlot *slot) {
  if (!shm_handle_shared(slot)) {
    plat_shm_close(slot->handle);
    if (shm_created_here(slot)) plat_shm_unlink(slot->name);
  }
  *slot = ShmSlot{-1, NULL, 0, 0, 0, ""};
}

int shm_create(u32 *key, u32 size) {
  for (int draw = 0; draw < GEN_SHM_KEY_DRAWS; draw++) {
    if (!shm_draw_key(draw, key)) return -1;
    char name[SHM_NAME_SIZE];
    shm_name(name, *key);
    int handle = plat_shm_create(name, size);
    if (handle >= 0) {
      if (!shm_cleanup_registered) shm_cleanup_registered = atexit(gen_shm_unlink_created) == 0;
      shm_record(handle, *key, plat_process_id());
      return handle;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int shm_open_existing(u32 key) {
  char name[SHM_NAME_SIZE];
  shm_name(name, key);
  int handle = plat_shm_open(name);
  if (handle >= 0) shm_record(handle, key, 0);
  return handle;
}

}  // namespace

int gen_shmget(u32 *key, u32 size, int create) {
  if (key == NULL) return -1;
  return create ? shm_create(key, size) : shm_open_existing(*key);
}

void *gen_shmat(int handle, int read_only) {
  // Only handles from get: a closed descriptor's number may by now belong
  // to an unrelated file.
  ShmSlot *slot = shm_find_handle(handle);
  if (slot == NULL) return NULL;
  size_t length;
  void *view = plat_shm_size(handle, &length) == 0 ? plat_shm_map(handle, length, read_only != 0) : NULL;
  if (view == NULL) {
    // No detach will ever close a handle that has no view.
    if (slot->view == NULL) shm_release(slot);
    return NULL;
  }
  if (slot->view != NULL) {
    ShmSlot attached = *slot;
    slot = shm_free_slot();
    *slot = attached;
  }
  slot->view = view;
  slot->length = length;
  return view;
}

int gen_shmdt(void *view) {
  if (view == NULL) return -1;
  ShmSlot *slot = shm_find_view(view);
  if (slot == NULL) return -1;
  if (plat_shm_unmap(view, slot->length) != 0) return -1;
  shm_release(slot);
  return 0;
}

u64 gen_shmsize(const void *view) {
  const ShmSlot *slot = view != NULL ? shm_find_view(view) : NULL;
  return slot != NULL ? (u64)slot->length : 0;
}

int gen_shmlost(const void *view) {
  const ShmSlot *slot = view != NULL ? shm_find_view(view) : NULL;
  if (slot == NULL || !plat_shm_lost_pages(view)) return GEN_SHM_WHOLE;
  // A page is lost when the segment ends before it or when the file system
  // cannot give it; the segment's length now tells which.
  size_t now = 0;
  if (plat_shm_size(slot->handle, &now) == 0 && now >= slot->length) return GEN_SHM_NO_ROOM;
  return GEN_SHM_CUT;
}

int gen_shmopen_read(u32 key, u64 *size) {
  char name[SHM_NAME_SIZE];
  shm_name(name, key);
  size_t length = 0;
  int handle = plat_shm_open_read(name, &length);
  *size = (u64)length;
  return handle;
}

u64 gen_shmread_at(int handle, u64 offset, void *buffer, u64 length) {
  if (length == 0) return 0;
  long long n = plat_shm_read(handle, offset, buffer, (size_t)length);
  return n > 0 ? (u64)n : 0;
}

void gen_shmread_close(int handle) {
  if (handle >= 0) plat_shm_close(handle);
}

int gen_shmpopulate(void *at, u64 length) { return at != NULL && plat_shm_populate(at, (size_t)length) == 0 ? 0 : -1; }

void gen_shm_unlink_created(void) {
  // A name outlives every process that maps it, so the names of segments
  // still held at the end would be left behind for good.
  for (unsigned i = 0; i < shm_slot_count; i++)
    if (shm_slots[i].handle != -1 && shm_created_here(&shm_slots[i])) plat_shm_unlink(shm_slots[i].name);
}
