// In-process links: two transports of this process exchange frames through
// each other's output queue instead of a socket. A sender asks its peer to
// read through the peer's flush function; the reader pulls the peer's
// unread bytes into its input and parses them as if they came from a
// socket.
#include <stdint.h>
#include <string.h>

#include "gen_alloc.h"
#include "stp_transport.h"

namespace {

// The context is the registry id, so a transport deleted meanwhile is
// simply not found.
void deliver_in_process(void *context) {
  STPTransport *transport = STPTransport::findRegistered((u32)(uintptr_t)context);
  if (transport != nullptr && transport->isConnected()) transport->handleRead(nullptr);
}

}  // namespace

bool STPTransport::bindInProcess(STPTransport *transport, bool, const STPInProcessSlots &peer) {
  if (transport == nullptr) return false;
  transport->error_.clear();
  // A socket of its own would be left open and unserviced.
  if (transport->connected_) {
    transport->error_.set(STP_ERR_USAGE, "[bindInProcess]: Already bound");
  } else if (transport->listening_) {
    transport->error_.set(STP_ERR_USAGE, "[bindInProcess]: Already listening");
  } else {
    transport->inProcess_ = 1;
    transport->peer_ = peer;
    transport->connected_ = 1;
  }
  return transport->error_.code == STP_ERR_NONE;
}

STPInProcessSlots STPTransport::getInProcessSlots() {
  return {&out_.readOffset, &out_.length, &out_.capacity, &out_.storage, nullptr, nullptr};
}

bool STPTransport::findInProcessDelivery(u32 id, void (**deliver)(void *context), void **context) {
  if (findRegistered(id) == nullptr) return false;
  *deliver = deliver_in_process;
  *context = (void *)(uintptr_t)id;
  return true;
}

bool STPTransport::linkInProcess(STPTransport *first, STPTransport *second) {
  if (first == nullptr || second == nullptr || first == second || !first->isDisconnected() ||
      !second->isDisconnected()) {
    return false;
  }
  STPInProcessSlots toSecond = second->getInProcessSlots();
  STPInProcessSlots toFirst = first->getInProcessSlots();
  findInProcessDelivery(second->registryId(), &toSecond.flush, &toSecond.context);
  findInProcessDelivery(first->registryId(), &toFirst.flush, &toFirst.context);
  bindInProcess(first, false, toSecond);
  bindInProcess(second, false, toFirst);
  first->linkedPeer_ = second;
  second->linkedPeer_ = first;
  return true;
}

bool STPTransport::createInProcessPair(STPTransport **first, STPTransport **second) {
  *first = new STPTransport(32768);
  *second = new STPTransport(32768);
  return linkInProcess(*first, *second);
}

// The peer's handlers run inside the flush and may drop this transport.
void STPTransport::flushInProcess() {
  if (!inProcess_ || peer_.flush == nullptr) return;
  addRef();
  peer_.flush(peer_.context);
  release();
}

// Appends the peer's unread output to the input. False when it cannot be
// held; the caller then closes the connection.
bool STPTransport::pullInProcessInput() {
  i32 waiting = *peer_.length;
  if (waiting <= 0) return true;
  if ((i64)in_.readOffset + in_.length + waiting > in_.capacity) {
    i64 wanted = (i64)waiting + in_.initialSize + 2 * (i64)in_.length;
    if (wanted > 0x7FFFFFFF) return false;
    memmove(in_.storage, in_.storage + in_.readOffset, (size_t)in_.length);
    in_.readOffset = 0;
    if (wanted > in_.capacity) {
      in_.storage = (u8 *)gen_realloc_hook(in_.storage, (int)wanted);
      in_.capacity = (i32)wanted;
    }
  }
  memcpy(in_.storage + in_.readOffset + in_.length, *peer_.storage + *peer_.readOffset, (size_t)waiting);
  in_.length += waiting;
  *peer_.length = 0;
  *peer_.readOffset = 0;
  incompleteFrame_ = 0;
  return true;
}

// Leaves in-process mode; the linked peer, if any, sees its peer close.
void STPTransport::dropInProcessLink() {
  inProcess_ = 0;
  peer_ = {};
  STPTransport *peer = linkedPeer_;
  linkedPeer_ = nullptr;
  if (peer == nullptr) return;
  peer->linkedPeer_ = nullptr;
  if (peer->connected_) peer->closeWithError(STP_ERR_PEER_CLOSED, "[handleRead]: peer has closed connection");
}
