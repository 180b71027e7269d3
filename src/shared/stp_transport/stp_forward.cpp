// Forwarding: a transport with a router passes the frames the router
// claims to another transport's output queue without building a message.
// A destination that cannot write as fast as its sources read holds them
// back: above 10 MiB queued it enters each source's blocked-by set, and a
// blocked source asks to read no more until the destination drains.
#include "genout.h"
#include "stp_transport.h"

namespace {

const i32 forwarding_limit = 0xA00000;

}  // namespace

STPForwardingRouter::~STPForwardingRouter() {}

// Forwards the frame at the read offset when the router claims its
// receiver. False when it is not to be forwarded.
bool STPTransport::forwardFrame(u32 receiverRN, const u8 *frame, u32 headerSize, u32 bodySize, u64 consumed) {
  if (router_ == nullptr) return false;
  STPTransport *destination = router_->route(receiverRN);
  if (destination == nullptr) return false;
  // A closed destination never drains: queueing for it would only grow
  // memory and block this transport for good.
  if (!destination->isConnected() ||
      !destination->appendOutput(frame, headerSize + bodySize) ||
      !destination->appendOutput((const u8 *)"\0\0\0", (u32)(consumed - headerSize - bodySize))) {
    gen_warning("STP forwarding: destination closed or full; dropping a frame of %u bytes\n",
                headerSize + bodySize);
  } else if (destination->queuedBytes() > (u32)forwarding_limit) {
    blockedBy_.insert(destination);
    destination->blocking_.insert(this);
  }
  consumeFrame(consumed);
  return true;
}

// Once the queue is below the limit again, every source it held back may
// read again.
void STPTransport::releaseSources() {
  if (queuedBytes() >= (u32)forwarding_limit || blocking_.empty()) return;
  for (STPTransport *source : blocking_) source->blockedBy_.erase(this);
  blocking_.clear();
}

void STPTransport::leaveForwardingSets() {
  for (STPTransport *source : blocking_) source->blockedBy_.erase(this);
  for (STPTransport *destination : blockedBy_) destination->blocking_.erase(this);
  blocking_.clear();
  blockedBy_.clear();
}
