// Shared-memory segments shared with peer processes. A segment is known to
// every process by its key; its system name is "QZT_" followed by the key in
// decimal. Get a handle, attach it to obtain a view, and detach the view: the
// detach of a handle's last view closes the handle, and the process that
// created the segment then removes its name. Segments that this process
// created and never detached lose their names when the process exits.
// Nothing here prints; all users run on one thread. The older w32_shm*
// names of these functions are in gen_compat.h.
#ifndef GEN_SHM_H
#define GEN_SHM_H

#include "gen_types.h"

// Create gives up with -1 after this many drawn keys that all name existing
// segments. The first GEN_SHM_NARROW_DRAWS draws lie in 0..32767, the later
// ones in the whole 32 bits but all ones.
enum { GEN_SHM_KEY_DRAWS = 1000, GEN_SHM_NARROW_DRAWS = 64 };

// Create mode (create non-zero): makes a new segment of size bytes under a
// key drawn from the system's random source, which no other process can
// foresee, and writes that key through key. Open mode: opens the existing
// segment named by *key, whatever its size, for reading and writing; size
// does not resize it and a missing segment is never created. Returns the
// handle, or -1 (also for a size of 0 on create); a failed create leaves the
// last drawn key in *key.
int gen_shmget(u32 *key, u32 size, int create);

// Maps the whole segment behind a handle from get, read-only when read_only
// is non-zero; NULL on failure. A handle may be attached more than once;
// each view is detached on its own. A failed attach of a handle that has no
// view yet (a segment of size 0, say) closes the handle, which is then no
// longer valid.
void *gen_shmat(int handle, int read_only);

// Unmaps a view from attach: 0, or -1 when view is not such a view.
int gen_shmdt(void *view);

// The length of a view from attach (the segment's size when it was
// attached), or 0 when view is not such a view.
u64 gen_shmsize(const void *view);

// Whether pages of the segment behind a view from attach could not be had
// when this process touched them, and why. From the first such page on the
// view reads as zeros and keeps its writes to this process, so they no
// longer reach any peer.
enum {
  GEN_SHM_WHOLE = 0,    // every page touched was had (also: view is no view from attach)
  GEN_SHM_CUT = 1,      // another process cut the segment below the view's length
  GEN_SHM_NO_ROOM = 2   // the segment keeps its length, but the system had no room for its pages
};
int gen_shmlost(const void *view);

// A segment another process made, to read only: opened read-only and never
// mapped, so that it costs one descriptor and no mapping, this process never
// holds write access to it, and a segment its owner cuts meanwhile is a short
// read, never a fault. Gives the segment's size when it opened. The handle is
// -1 when the segment does not exist, may not be read or is no segment (a
// FIFO or a directory under its name is refused at once, never waited on).
// Such handles cannot be attached, and the two calls below take no other
// handle; close each once (-1 is ignored).
int gen_shmopen_read(u32 key, u64 *size);
// Copies length bytes from offset into buffer: the bytes copied, fewer than
// length when the segment now ends before them (it was cut since).
u64 gen_shmread_at(int handle, u64 offset, void *buffer, u64 length);
void gen_shmread_close(int handle);

// Makes length bytes from at, a page boundary inside a writable view from
// attach, present in memory in one step rather than page by page as they are
// first written: 0, or -1 when it could not, which changes nothing else.
int gen_shmpopulate(void *at, u64 length);
// Removes the names of the segments this process created and still holds,
// so that no other process can open them any more; the views stay usable.
// Runs at exit; a crash handler or a signal's end calls it too, as it is
// async-signal-safe (the names were made beforehand).
void gen_shm_unlink_created(void);

#endif
