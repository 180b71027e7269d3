#include "trace_packet_ring.h"

TS_Packet_Buf *TracePacketRing::takeForDecode(u32 size) {
  if (cur_buf == NULL) {
    cur_buf = new TS_Packet_Buf(size);
    cur_buf->next = new TS_Packet_Buf(size);
    cur_buf->next->next = cur_buf;
  }
  if (cur_buf->busy) cur_buf = cur_buf->next;
  cur_buf->busy = 1;
  cur_buf->reset();
  return cur_buf;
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
