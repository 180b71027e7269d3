// A select set: three growable socket lists (read, write, exception), each
// laid out as a count followed by the handles, and a small hash table that
// records after a wait which sockets were reported ready for what. Storage
// is reused from wait to wait and never shrinks, so a steady service loop
// allocates nothing.
#ifndef STP_SELECTSET_H
#define STP_SELECTSET_H

#include <stddef.h>

#include "gen_types.h"

// Interest and result flags.
enum { STP_SELECT_READ = 1, STP_SELECT_WRITE = 2, STP_SELECT_EXCEPT = 4 };

struct plat_wait_entry;

class STPSelectSet {
 public:
  STPSelectSet();
  ~STPSelectSet();
  STPSelectSet(const STPSelectSet &) = delete;
  STPSelectSet &operator=(const STPSelectSet &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  // Empties the lists and the results.
  void reset();
  // Adds the socket to every list whose flag is set.
  void add(int socket, u32 flags);
  // Waits at most timeoutMs (negative: without limit). Returns the number
  // of ready sockets, 0 on timeout, -1 on failure, at once when a socket
  // added is not an open descriptor. With no socket added it
  // only sleeps and returns 0.
  int wait(i32 timeoutMs);
  // Waits, retrying interrupted waits, until something is ready or the
  // deadline (seconds from now, plus microseconds per wait) has passed.
  int deadlineWait(u32 seconds, u32 microseconds);
  // The flags recorded for the socket by the last wait, masked with flags.
  u32 isSet(int socket, u32 flags) const;

  // Handles in a list, for checks.
  u32 listCount(u32 flag) const;
  u32 listCapacity(u32 flag) const;
  u32 resultBuckets() const { return bucketCount_; }

 private:
  struct SocketList {
    u32 capacity;
    u32 *storage;  // [0] count, [1..count] handles
  };
  struct ResultEntry {
    u32 socket;
    u32 flags;
    ResultEntry *next;
  };

  SocketList *list(u32 flag);
  const SocketList *list(u32 flag) const;
  void append(SocketList *list, int socket);
  void clearResults();
  void record(u32 socket, u32 flags);
  void growResults();
  void link(ResultEntry *entry);

  i32 highest_ = 0;
  SocketList lists_[3] = {};
  u32 bucketCount_ = 0;
  u32 entryCount_ = 0;
  ResultEntry **buckets_ = nullptr;
  ResultEntry *free_ = nullptr;
  // The entries of a wait, one per distinct socket.
  struct plat_wait_entry *scratch_ = nullptr;
  u32 scratchCapacity_ = 0;
};

#endif
