// The ring of two packet buffers: the decoder fills one while the trace
// server may still read the other, which it releases with ShmDone.
#ifndef TRACE_PACKET_RING_H
#define TRACE_PACKET_RING_H

#include "gen_types.h"
#include "ts_packet_buf.h"

class TracePacketRing {
 public:
  TracePacketRing() : cur_buf(NULL) {}
  ~TracePacketRing() { destroy(); }
  TracePacketRing(const TracePacketRing &) = delete;
  TracePacketRing &operator=(const TracePacketRing &) = delete;

  // The buffer of the next decode, marked busy and emptied: the ring is made
  // with buffers of size bytes when there is none; a busy current buffer
  // gives way to the other one, whatever that one's state. NULL, with the
  // reason as a new text in *error (when error is not NULL), when the ring
  // cannot be made; the next call tries again.
  TS_Packet_Buf *takeForDecode(u32 size, char **error = NULL);
  // Releases the buffer whose segment has the key; an unknown key, such as
  // one of a ring that is gone, releases nothing.
  void shmDone(u32 key);
  // Deletes both buffers; the next decode makes a new ring.
  void destroy();

  TS_Packet_Buf *cur_buf;  // NULL until the first decode

 private:
  bool make(u32 size, char **error);
};

#endif
