/*
 * Hands out two packet buffers linked in a circle: takeForDecode marks one busy, shmDone clears
 * the mark by segment key, and make and destroy treat the pair as one.
 */
#include "trace_packet_ring.h"

#include "gen_string.h"

TS_Packet_Buf *TracePacketRing::takeForDecode(u32 size, char **error) {
  if (cur_buf == NULL && !make(size, error)) return NULL;
  if (cur_buf->busy) cur_buf = cur_buf->next;
  cur_buf->busy = 1;
  cur_buf->reset();
  return cur_buf;
}

bool TracePacketRing::make(u32 size, char **error) {
  TS_Packet_Buf *a = new TS_Packet_Buf(size);
  // The second buffer is tried only after the first succeeded, so b is not NULL where its error is
  // read.
  TS_Packet_Buf *b = a->error() == NULL ? new TS_Packet_Buf(size) : NULL;
  const char *failed = a->error() != NULL ? a->error() : b->error();
  if (failed != NULL) {
    if (error != NULL) *error = gen_strdup(failed);
    delete b;
    delete a;
    return false;
  }
  a->next = b;
  b->next = a;
  cur_buf = a;
  return true;
}

void TracePacketRing::shmDone(u32 key) {
  if (cur_buf == NULL) return;
  if (cur_buf->shm_key == key) {
    cur_buf->busy = 0;
  } else if (cur_buf->next->shm_key == key) {
    cur_buf->next->busy = 0;
  }
}

void TracePacketRing::destroy() {
  if (cur_buf == NULL) return;
  delete cur_buf->next;
  delete cur_buf;
  cur_buf = NULL;
}
