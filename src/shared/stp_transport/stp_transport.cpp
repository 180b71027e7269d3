#include "stp_transport.h"

#include <stdio.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_identity.h"
#include "genout.h"
#include "plat_file.h"
#include "plat_poll.h"
#include "plat_socket.h"
#include "stp_dispatch.h"
#include "stp_selectset.h"
#include "ut_time.h"

namespace {

const i32 auto_flush_bytes = 0x10000;
const i32 largest_send = 0x100000;
const i32 shrink_capacity = 0x400080;
const i32 read_headroom = 1024;

// Texts of the socket failures, with the prefix of the operation that met
// them; the error record keeps static texts only.
#define STP_SOCKET_TEXTS(prefix, other)                                       \
  {                                                                           \
    {PLAT_SOCK_ACCES, prefix "Cannot broadcast"},                             \
    {PLAT_SOCK_FAULT, prefix "Page fault"},                                   \
    {PLAT_SOCK_INVAL, prefix "Socket is not bound"},                          \
    {PLAT_SOCK_INPROGRESS, prefix "Call in progress"},                        \
    {PLAT_SOCK_NOTSOCK, prefix "Not a valid socket"},                         \
    {PLAT_SOCK_MSGSIZE, prefix "Too big for message-type socket"},            \
    {PLAT_SOCK_OPNOTSUPP, prefix "Operation not supported"},                  \
    {PLAT_SOCK_NETDOWN, prefix "Network subsystem has failed"},               \
    {PLAT_SOCK_NETRESET, prefix "Keep-alive failed"},                         \
    {PLAT_SOCK_CONNABORTED, prefix "Virtual circuit terminated"},             \
    {PLAT_SOCK_CONNRESET, prefix "Virtual circuit reset"},                    \
    {PLAT_SOCK_PIPE, prefix "Virtual circuit reset"},                         \
    {PLAT_SOCK_NOBUFS, prefix "No buffer space is available"},                \
    {PLAT_SOCK_NOTCONN, prefix "Not connected"},                              \
    {PLAT_SOCK_SHUTDOWN, prefix "The socket has been shut down"},             \
    {PLAT_SOCK_TIMEDOUT, prefix "Low-level timeout failure"},                 \
    {PLAT_SOCK_HOSTUNREACH, prefix "Host unreachable"},                       \
    {PLAT_SOCK_OK, other},                                                    \
  }

struct SocketText {
  int code;
  const char *text;
};

const SocketText write_texts[] = STP_SOCKET_TEXTS("[handleWrite]: ", "[handleWrite]: write failed");
const SocketText read_texts[] = STP_SOCKET_TEXTS("[handleRead] read failed, closing connection, caused by: ",
                                                 "[handleRead] read failed, closing connection, caused by: "
                                                 "Unknown error type");

const char *socket_text(const SocketText *table, int code) {
  for (;; table++) {
    if (table->code == code || table->code == PLAT_SOCK_OK) return table->text;
  }
}

void init_buffer(i32 size, i32 *capacity, u8 **storage) {
  *capacity = size;
  *storage = (u8 *)gen_calloc_hook((unsigned)size, 1);
}

// One socket (none when negative) needs no select set: waits on it for
// the interest (STP_SELECT_ flags) and gives the flags that hold, a failed
// socket counting as readable as the select set counts it. Returns the
// wait's result.
int wait_on_socket(int socket, u32 interest, i32 timeoutMs, u32 *ready) {
  plat_wait_entry entry = {socket, (unsigned short)(interest & (STP_SELECT_READ | STP_SELECT_WRITE)), 0};
  int result = plat_wait(&entry, socket >= 0 ? 1 : 0, timeoutMs);
  u32 got = result > 0 ? entry.ready : 0;
  if (got & PLAT_WAIT_FAILED) got |= entry.wanted & PLAT_WAIT_READ;
  *ready = (got & PLAT_WAIT_READ ? STP_SELECT_READ : 0) | (got & PLAT_WAIT_WRITE ? STP_SELECT_WRITE : 0);
  return result;
}

// The process-wide select set of serviceFirst.
STPSelectSet *service_set() {
  static STPSelectSet *set = new STPSelectSet();
  return set;
}

}  // namespace

STPChannelOwner::~STPChannelOwner() {}

void *STPTransport::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }
void STPTransport::operator delete(void *object) { gen_free_hook(object); }

STPTransport::STPTransport(i32 bufferSize) {
  if (bufferSize < 64) bufferSize = 64;
  out_ = {0, 0, bufferSize, 0, nullptr};
  in_ = {0, 0, bufferSize, 0, nullptr};
  init_buffer(bufferSize, &out_.capacity, &out_.storage);
  init_buffer(bufferSize, &in_.capacity, &in_.storage);
  enterRegistry();
}

STPTransport::~STPTransport() {
  disconnect(nullptr);
  gen_assert(blocking_.empty(), "_forwarding_blocking_set->empty()", __FILE__, __LINE__, 0);
  gen_assert(blockedBy_.empty(), "_forwarding_blocked_by_set->empty()", __FILE__, __LINE__, 0);
  for (STPMessage *message : pending_) delete message;
  pending_.clear();
  clearKept();
  gen_free_hook(out_.storage);
  gen_free_hook(in_.storage);
  leaveRegistry();
}

void STPTransport::addRef() {
  if (!destroyed_) refCount_++;
}

void STPTransport::release() {
  if (destroyed_) return;
  if (--refCount_ < 1) {
    destroyed_ = 1;
    delete this;
  }
}

bool STPTransport::mayReadNow() const {
  if (inProcess_) return peer_.length != nullptr && *peer_.length != 0;
  return blockedBy_.empty() && !isDisconnected() && !inputPaused();
}

bool STPTransport::isBehind() const {
  if (!needsWrite()) return false;
  return waitSpent_ || queuedBytes() > kBehindBytes || ut_get_tick_count() - lastTakenAt_ >= kSendStallMs;
}

bool STPTransport::inputPaused() const { return needsWrite() && (pausingHeldBytes() > kBehindBytes || isBehind()); }

int STPTransport::getSocket() const {
  if (connected_) return socket_;
  if (listening_) return listenSocket_;
  return -1;
}

const char *STPTransport::peerAddress() {
  if (!connected_) return nullptr;
  if (peerAddress_[0] == 0 && !plat_sock_peer_address(socket_, peerAddress_, sizeof peerAddress_)) return nullptr;
  return peerAddress_;
}

const char *STPTransport::localAddress() {
  if (!connected_) return nullptr;
  if (localAddress_[0] == 0 && !plat_sock_local_address(socket_, localAddress_, sizeof localAddress_)) return nullptr;
  return localAddress_;
}

const char *STPTransport::peerHostAddress(bool reuse) {
  if (!connected_) return nullptr;
  if (reuse && peerHostAddress_[0] != 0) return peerHostAddress_;
  const char *peer = peerAddress();
  if (peer == nullptr) return nullptr;
  snprintf(peerHostAddress_, sizeof peerHostAddress_, "%s", peer);
  if (strcmp(peer, "127.0.0.1") == 0 || strcmp(peer, "localhost") == 0) {
    // Loopback means nothing to the hosts this address is passed on to.
    const char *name = gen_getfqdn(reuse);
    char resolved[64];
    if (name != nullptr && name[0] != 0 && !stp_is_dotted_ipv4(name) &&
        plat_sock_resolve(name, resolved, sizeof resolved)) {
      snprintf(peerHostAddress_, sizeof peerHostAddress_, "%s", resolved);
    }
  }
  return peerHostAddress_;
}

bool stp_is_dotted_ipv4(const char *text) {
  int dots = 0, digits = 0, value = 0;
  // The value stops growing at the first number above 255.
  for (const char *at = text; *at != 0; at++) {
    if (*at == '.') {
      if (digits == 0 || ++dots > 3) return false;
      digits = 0;
      value = 0;
    } else if (*at >= '0' && *at <= '9') {
      value = value * 10 + (*at - '0');
      digits++;
      if (value > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

// ---- connection states -------------------------------------------------

bool STPTransport::connect(const char *host, i32 port, STPError *error) {
  error_.clear();
  if (connected_) {
    error_.set(STP_ERR_USAGE, "[connect]: Already connected");
  } else if (listening_) {
    error_.set(STP_ERR_USAGE, "[connect]: Already listening as server");
  } else {
    int socket = connectToServer(host, port, &error_);
    if (socket >= 0) {
      socket_ = socket;
      connected_ = 1;
      boundPassed_ = nullptr;
    }
  }
  error_.copyTo(error);
  return connected_ != 0 && error_.code == STP_ERR_NONE;
}

bool STPTransport::listen(i32 port, RetryHandler *handler, STPError *error) {
  error_.clear();
  if (connected_) {
    error_.set(STP_ERR_USAGE, "[listen]: Already connected");
  } else if (listening_) {
    error_.set(STP_ERR_USAGE, "[listen]: Already listening as server");
  } else {
    int socket = getListenSocket(port, &error_, false);
    if (socket >= 0) return listenOnFD(socket, true, handler, error);
  }
  error_.copyTo(error);
  return false;
}

bool STPTransport::startListenOnFD(int socket, STPError *error) {
  error_.clear();
  if (connected_) {
    error_.set(STP_ERR_USAGE, "[startListenOnFD]: Already connected");
  } else if (listening_) {
    error_.set(STP_ERR_USAGE, "[startListenOnFD]: Already listening as server");
  } else {
    listening_ = 1;
    listenSocket_ = socket;
    clientPending_ = 0;
    refusedClient_ = 0;
  }
  error_.copyTo(error);
  return error_.code == STP_ERR_NONE;
}

bool STPTransport::listenOnFD(int socket, bool closeListener, RetryHandler *handler, STPError *error) {
  if (!startListenOnFD(socket, error)) return false;
  addRef();
  if (handler != nullptr) handler->start();
  bool accepted = false;
  for (;;) {
    if (tryAccept(closeListener, nullptr)) {
      accepted = true;
      break;
    }
    if (error_.code != STP_ERR_NONE) break;
    if (handler != nullptr) {
      if (!handler->shouldRetry()) break;
      handler->waitOnce();
    } else {
      serviceOnce(this, 10000, nullptr);
      if (error_.code != STP_ERR_NONE) break;
    }
  }
  if (handler != nullptr) handler->finish();
  if (!accepted && error_.code == STP_ERR_NONE) {
    error_.set(STP_ERR_TIMEOUT, "[listenOnFD]: timed out waiting for client");
  }
  error_.copyTo(error);
  release();
  return accepted;
}

bool STPTransport::tryAccept(bool closeListener, STPError *error) {
  error_.clear();
  if (connected_) {
    error_.set(STP_ERR_USAGE, "[tryAccept]: Already connected");
  } else if (!listening_) {
    error_.set(STP_ERR_USAGE, "[tryAccept]: Not listening as server");
  } else if (clientPending_) {
    int socket = acceptClient(listenSocket_, false, &error_);
    clientPending_ = 0;
    if (socket >= 0 && !takesClient(socket)) {
      error_.copyTo(error);
      return false;
    }
    int code;
    if (closeListener) plat_sock_close(listenSocket_, &code);
    listening_ = 0;
    listenSocket_ = -1;
    if (socket >= 0) bindFD(socket, nullptr);
  }
  error_.copyTo(error);
  return connected_ != 0;
}

// Any client, unless only this user's are taken; one that is not is closed.
bool STPTransport::takesClient(int socket) {
  u32 owner = 0;
  if (!ownUserOnly_ || (plat_sock_peer_owner(socket, &owner) && owner == plat_euid())) return true;
  int code;
  plat_sock_close(socket, &code);
  if (!refusedClient_)
    gen_warning("A connection on port %d was closed: it did not come from a socket of this user (or its socket "
                "closed at once). Still waiting for the connection awaited there.\n",
                plat_sock_local_port(listenSocket_, &code));
  refusedClient_ = 1;
  return false;
}

bool STPTransport::bindFD(int socket, STPError *error) {
  error_.clear();
  if (connected_) {
    error_.set(STP_ERR_USAGE, "[bindFD]: Already bound");
  } else if (listening_) {
    error_.set(STP_ERR_USAGE, "[bindFD]: Already listening");
  } else {
    // A socket made elsewhere may block; no operation here may.
    int code;
    plat_sock_set_nonblocking(socket, &code);
    socket_ = socket;
    connected_ = 1;
    boundPassed_ = nullptr;
  }
  error_.copyTo(error);
  return error_.code == STP_ERR_NONE;
}

void STPTransport::closeSocket(int socket) {
  int code;
  if (!plainClose_ && !plat_sock_shutdown(socket, &code) && code != PLAT_SOCK_NOTCONN &&
      code != PLAT_SOCK_CONNRESET && code != PLAT_SOCK_CONNABORTED && code != PLAT_SOCK_NETRESET &&
      code != PLAT_SOCK_INVAL) {
    gen_message("%s: shutdown of socket %d failed with error: %d\n", gen_getprogname(), socket, code);
  }
  if (!plat_sock_close(socket, &code)) {
    gen_message("%s: close of socket %d failed with error: %d\n", gen_getprogname(), socket, code);
  }
}

void STPTransport::resetBuffers() {
  for (IOBuffer *buffer : {&out_, &in_}) {
    gen_free_hook(buffer->storage);
    buffer->readOffset = 0;
    buffer->length = 0;
    init_buffer(buffer->initialSize, &buffer->capacity, &buffer->storage);
  }
  outsideFrame_ = nullptr;
  outsideLength_ = 0;
  queuedFrames_.clear();
  incompleteFrame_ = 0;
  skipPadding_ = 0;
}

void STPTransport::disconnect(STPError *error) {
  error_.clear();
  error_.copyTo(error);
  leaveForwardingSets();
  // A listener nobody will accept on would keep its port for good.
  if (listening_) {
    closeSocket(listenSocket_);
    listenSocket_ = -1;
    listening_ = 0;
    clientPending_ = 0;
  }
  if (!connected_) return;
  if (inProcess_) {
    // The peer's fields may belong to a transport about to go away.
    connected_ = 0;
    dropInProcessLink();
  } else {
    closeSocket(socket_);
  }
  resetBuffers();
  clearKept();
  awaited_.clear();
  expected_.clear();
  cut_.clear();
  sequence_ = 1;
  sendWaitedMs_ = 0;
  waitSpent_ = 0;
  socket_ = -1;
  connected_ = 0;
  peerAddress_[0] = 0;
  peerHostAddress_[0] = 0;
  localAddress_[0] = 0;
  if (!pending_.empty()) {
    // A listener told of its dropped messages may release the last
    // reference to this transport; it goes, if at all, when this returns.
    addRef();
    dropPending();
    release();
  }
}

// Closed before the warning goes out: the warning may be sent to this very
// peer, which would then be waited for.
void STPTransport::closeOnBound(const char *text) {
  addRef();
  closeWithError(STP_ERR_SOCKET, text);
  gen_warning("STP connection: %s; closing the connection\n", text);
  // A send the warning tried here must not replace the reason.
  error_.set(STP_ERR_SOCKET, text);
  boundPassed_ = text;
  release();
}

void STPTransport::closeListenSocket(int socket, STPError *error) {
  error_.clear();
  if (listening_ && socket == listenSocket_) {
    listening_ = 0;
    clientPending_ = 0;
    listenSocket_ = -1;
  }
  int code;
  plat_sock_close(socket, &code);
  error_.copyTo(error);
}

void STPTransport::serve(i32 port, STPError *error) {
  addRef();
  if (listen(port, nullptr, nullptr)) {
    while (connected_ && error_.code == STP_ERR_NONE) serviceOnce(this, 10000, nullptr);
  }
  error_.copyTo(error);
  release();
}

// ---- socket operations -------------------------------------------------

int STPTransport::connectToServer(const char *host, i32 port, STPError *error) {
  int code;
  int socket = plat_sock_connect(host, port, &code);
  if (socket >= 0) return socket;
  STPError result;
  switch (code) {
    case PLAT_SOCK_NORESOLVE: result.set(STP_ERR_SOCKET, "[connectToServer]: Unable to resolve host"); break;
    case PLAT_SOCK_ADDRINUSE: result.set(STP_ERR_SOCKET, "[ConnectToServer]: address in use"); break;
    case PLAT_SOCK_CONNREFUSED: result.set(STP_ERR_SOCKET, "[ConnectToServer]: connection refused"); break;
    default: result.set(STP_ERR_SOCKET, "[ConnectToServer]: connection failed"); break;
  }
  result.copyTo(error);
  return -1;
}

int STPTransport::getListenSocket(i32 port, STPError *error, bool loopbackOnly) {
  int stage, code;
  int socket = plat_sock_listen(port, loopbackOnly, &stage, &code);
  if (socket >= 0) return socket;
  STPError result;
  result.set(STP_ERR_SOCKET, stage == 1   ? "[STPTransport::getListenSocket]: Could not create listen socket"
                             : stage == 2 ? "[STPTransport::getListenSocket]: Could not bind to port."
                                          : "[STPTransport::getListenSocket]: Could not listen on socket");
  result.copyTo(error);
  return -1;
}

int STPTransport::getListenSocket(i32 *port, STPError *error, bool loopbackOnly) {
  int socket = getListenSocket(0, error, loopbackOnly);
  if (socket < 0) return socket;
  int code;
  int bound = plat_sock_local_port(socket, &code);
  if (bound < 0) {
    STPError result;
    result.set(STP_ERR_SOCKET, "[STPTransport::getListenSocket] Failed to getsockname.");
    result.copyTo(error);
    plat_sock_close(socket, &code);
    return -1;
  }
  *port = bound;
  return socket;
}

int STPTransport::acceptClient(int listenSocket, bool closeListener, STPError *error) {
  int code;
  int socket = plat_sock_accept(listenSocket, &code);
  if (closeListener) plat_sock_close(listenSocket, &code);
  if (socket >= 0) return socket;
  STPError result;
  result.set(STP_ERR_SOCKET, "[acceptClient]: Could not accept");
  result.copyTo(error);
  return -1;
}

// ---- output ------------------------------------------------------------

// The rest of an outside frame moves into the queue, ahead of anything
// queued after it, before the queue changes or its message goes.
void STPTransport::keepOutsideFrame() {
  const u8 *rest = outsideFrame_;
  u32 n = outsideLength_;
  outsideFrame_ = nullptr;
  outsideLength_ = 0;
  if (n > 0) appendOutput(rest, n);
}

bool STPTransport::appendOutput(const u8 *bytes, u32 n) {
  keepOutsideFrame();
  u64 free = (u64)out_.capacity - (u64)out_.readOffset - (u64)out_.length;
  if (n > free) {
    u64 wanted = (u64)(n > (u32)out_.length ? n : (u32)out_.length) + (u64)out_.length;
    if (wanted > 0x7FFFFFFFull) return false;
    memmove(out_.storage, out_.storage + out_.readOffset, (size_t)out_.length);
    out_.readOffset = 0;
    if (wanted > (u64)out_.capacity) {
      out_.storage = (u8 *)gen_realloc_hook(out_.storage, (int)wanted);
      out_.capacity = (i32)wanted;
    }
  }
  memcpy(out_.storage + out_.readOffset + out_.length, bytes, n);
  out_.length += (i32)n;
  return true;
}

u32 STPTransport::enqueueMessage(STPMessage *message) { return enqueueFrame(message, false); }

// With frameStays, the caller keeps the message unchanged until it calls
// keepOutsideFrame, so a large frame's unsent rest need not be copied.
u32 STPTransport::enqueueFrame(STPMessage *message, bool frameStays) {
  error_.clear();
  if (message == nullptr || message->type() == 0) {
    error_.set(STP_ERR_USAGE, "[enqueueMessage]: invalid message header");
    return 0;
  }
  // Queued after the peer went away, the frame would reach whatever this
  // transport is bound to next. A listener's queue waits for its client.
  if (isDisconnected()) {
    error_.set(STP_ERR_PEER_CLOSED, "[enqueueMessage]: physical connection is down");
    return 0;
  }
  if (++sequence_ == 0) sequence_ = 1;
  u32 sequence = sequence_;
  message->setSequence(sequence);
  u32 headerSize, bodySize;
  const u8 *frame = message->frameBytes(&headerSize, &bodySize);
  u32 length = (u32)stp_frame_length(headerSize, bodySize);
  // A peer that sends and never reads would make the queue grow without end.
  if (queuedBytes() == 0) {
    largestQueued_ = 0;
    // Output starts waiting for the peer now (see isBehind).
    lastTakenAt_ = ut_get_tick_count();
  }
  if (length > largestQueued_) largestQueued_ = length;
  // The channel is the peer's: its received messages name it so.
  u64 channel = channelOf(message->receiverRN(), message->senderRN());
  if (!makeRoomFor(channel, length)) return 0;
  u32 sent = 0;
  // A frame that would be written at once anyway goes straight from the
  // message when nothing is queued before it; only the rest is copied.
  if (queuedBytes() == 0 && connected_ && !inProcess_ && headerSize + bodySize > (u32)auto_flush_bytes) {
    sent = sendDirect(frame, headerSize + bodySize);
    if (!connected_) return sequence;
    if (frameStays && length == headerSize + bodySize) {
      outsideFrame_ = frame + sent;
      outsideLength_ = length - sent;
      recordQueued(channel, length, length - sent);
      return sequence;
    }
  }
  // The buffer holds the padding as zero bytes past the body.
  if (!appendOutput(frame + sent, headerSize + bodySize - sent) ||
      !appendOutput((const u8 *)"\0\0\0", length - headerSize - bodySize)) {
    error_.set(STP_ERR_USAGE, "[enqueueMessage]: the output queue cannot grow");
    return 0;
  }
  recordQueued(channel, length, length - sent);
  if (needsWrite() && out_.length > auto_flush_bytes) handleWrite(nullptr);
  return sequence;
}

// A peer that sends and never reads would make the queue grow without end.
// Past the bound, the channel with the most output queued passes it; when
// it is cut off, its frames leave the queue and the frame may follow.
bool STPTransport::makeRoomFor(u64 channel, u32 length) {
  const char *text = "[enqueueMessage]: output queue above 16 MiB besides its largest message; the peer does not read";
  while ((u64)queuedBytes() + length > (u64)kOutputLimit + largestQueued_) {
    u32 before = queuedBytes();
    passBound(largestQueuedHolder(channel, length), text);
    if (!connected_ || cut_.count(channel) != 0 || queuedBytes() == before) {
      if (error_.code == STP_ERR_NONE) error_.set(STP_ERR_SOCKET, text);
      return false;
    }
  }
  return true;
}

u64 STPTransport::largestQueuedHolder(u64 channel, u32 length) const {
  std::unordered_map<u64, u64> queued;
  queued[channel] = length;
  for (const QueuedFrame &frame : queuedFrames_) {
    if (cut_.count(frame.channel) == 0) queued[frame.channel] += frame.left;
  }
  return largestOf(queued);
}

// In-process peers take the queue without telling; only a socket's frames
// are followed.
void STPTransport::recordQueued(u64 channel, u32 length, u32 left) {
  if (inProcess_ || left == 0) return;
  queuedFrames_.push_back({channel, length, left});
}

void STPTransport::consumeQueued(u32 sent) {
  while (sent > 0 && !queuedFrames_.empty()) {
    QueuedFrame &front = queuedFrames_.front();
    u32 taken = sent < front.left ? sent : front.left;
    front.left -= taken;
    sent -= taken;
    if (front.left == 0) queuedFrames_.pop_front();
  }
  if (queuedBytes() == 0) queuedFrames_.clear();
}

// The frames of the channel leave the queue, except one partly written,
// which goes out whole so that the stream keeps its framing. Nothing leaves
// unless every queued byte belongs to a known frame.
void STPTransport::dropQueuedOf(u64 channel) {
  u64 recorded = 0;
  for (const QueuedFrame &frame : queuedFrames_) recorded += frame.left;
  if (recorded != queuedBytes() || outsideLength_ > 0) return;
  u8 *base = out_.storage + out_.readOffset;
  u32 from = 0, to = 0;
  std::deque<QueuedFrame> kept;
  for (const QueuedFrame &frame : queuedFrames_) {
    if (frame.channel != channel || frame.left < frame.length) {
      memmove(base + to, base + from, frame.left);
      to += frame.left;
      kept.push_back(frame);
    }
    from += frame.left;
  }
  out_.length = (i32)to;
  queuedFrames_.swap(kept);
}

// One send from bytes; the outcome goes to the error record as handleWrite
// describes. Returns the bytes sent.
u32 STPTransport::sendDirect(const u8 *bytes, u32 n) {
  u32 chunk = n < (u32)largest_send ? n : (u32)largest_send;
  int code;
  long sent = plat_sock_send(socket_, bytes, chunk, &code);
  if (sent < 0 && code == PLAT_SOCK_WOULDBLOCK) return 0;
  if (sent == 0) {
    closeWithError(STP_ERR_PEER_CLOSED, "[handleWrite]: peer has closed connection");
    return 0;
  }
  if (sent < 0) {
    closeWithError(STP_ERR_SOCKET, socket_text(write_texts, code));
    return 0;
  }
  error_.clear();
  lastTakenAt_ = ut_get_tick_count();
  return (u32)sent;
}

void STPTransport::handleWrite(STPError *error) {
  if (needsWrite() && outsideLength_ > 0) {
    u32 sent = sendDirect(outsideFrame_, outsideLength_);
    outsideFrame_ += sent;
    outsideLength_ -= sent;
    consumeQueued(sent);
  } else if (needsWrite()) {
    u32 sent = sendDirect(out_.storage + out_.readOffset, (u32)out_.length);
    consumeQueued(sent);
    if (sent == (u32)out_.length) {
      out_.readOffset = 0;
      out_.length = 0;
      if (out_.capacity > shrink_capacity) {
        gen_free_hook(out_.storage);
        init_buffer(shrink_capacity, &out_.capacity, &out_.storage);
      }
    } else if (sent > 0) {
      out_.readOffset += (i32)sent;
      out_.length -= (i32)sent;
    }
  }
  releaseSources();
  error_.copyTo(error);
}

// ---- input -------------------------------------------------------------

void STPTransport::growInput() {
  if ((i64)in_.readOffset + in_.length + read_headroom < in_.capacity) return;
  i64 wanted = (i64)in_.initialSize + 2 * (i64)in_.length;
  // With the size of the frame being received known, one step makes room
  // for all of it instead of several doublings that copy it again each time.
  u32 headerSize, bodySize;
  if (in_.length >= 8 && stp_frame_check(in_.storage + in_.readOffset, &headerSize, &bodySize)) {
    i64 frame = (i64)stp_frame_length(headerSize, bodySize) + read_headroom;
    if (frame > wanted) wanted = frame;
  }
  // Unread data moves to the start; the storage then grows in place where
  // the allocator allows, without clearing what is about to be read into.
  memmove(in_.storage, in_.storage + in_.readOffset, (size_t)in_.length);
  in_.readOffset = 0;
  if (wanted <= in_.capacity && (i64)in_.length + read_headroom < in_.capacity) return;
  in_.storage = (u8 *)gen_realloc_hook(in_.storage, (int)wanted);
  in_.capacity = (i32)wanted;
}

// Closes the connection and records why; the transport lives until the
// record is written.
void STPTransport::closeWithError(i32 code, const char *text) {
  addRef();
  disconnect(nullptr);
  error_.set(code, text);
  release();
}

void STPTransport::handleRead(STPError *error) {
  error_.clear();
  addRef();
  if (listening_) {
    clientPending_ = 1;
  } else if (inProcess_) {
    if (pullInProcessInput()) {
      processInput(nullptr);
    } else {
      closeWithError(STP_ERR_SOCKET, "[handleRead]: unread input from the in-process peer above 2 GiB");
    }
  } else if (connected_ && !inputPaused()) {
    growInput();
    i32 room = in_.capacity - in_.readOffset - in_.length;
    int code;
    long got = plat_sock_recv(socket_, in_.storage + in_.readOffset + in_.length, (size_t)room, &code);
    if (got < 0 && code != PLAT_SOCK_WOULDBLOCK) {
      closeWithError(STP_ERR_SOCKET, socket_text(read_texts, code));
    } else if (got == 0) {
      closeWithError(STP_ERR_PEER_CLOSED, "[handleRead]: peer has closed connection");
    } else {
      if (got > 0) {
        incompleteFrame_ = 0;
        in_.length += (i32)got;
      }
      processInput(nullptr);
    }
  }
  error_.copyTo(error);
  release();
}

// Takes the frame at the read offset out of the input and dispatches it.
// False when no whole frame is there or the connection was closed.
bool STPTransport::parseOneFrame(STPError *error) {
  if (in_.length < 8) {
    incompleteFrame_ = 1;
    return false;
  }
  const u8 *frame = in_.storage + in_.readOffset;
  u32 headerSize, bodySize;
  if (!stp_frame_check(frame, &headerSize, &bodySize)) {
    gen_warning("[handleRead]: remote host sent invalid packet (header size %u, body size %u); closing the "
                "connection\n",
                headerSize, bodySize);
    closeWithError(STP_ERR_SOCKET, "[handleRead]: remote host sent invalid packet");
    error_.copyTo(error);
    return false;
  }
  u64 consumed = stp_frame_length(headerSize, bodySize);
  if ((u64)in_.length < (u64)headerSize + bodySize) {
    incompleteFrame_ = 1;
    return false;
  }
  if (forwardFrame(stp_read_le32(frame + 12), frame, headerSize, bodySize, consumed)) return connected_ != 0;
  if (!cut_.empty() && isCut(stp_read_le32(frame + 8), stp_read_le32(frame + 12))) {
    consumeFrame(consumed);
    return connected_ != 0;
  }
  STPMessage *message;
  if (frameTakesInput(headerSize, bodySize)) {
    message = takeInputFrame(headerSize, bodySize, consumed);
  } else {
    message = STPMessage::fromBytesForReading(frame, headerSize, bodySize);
    consumeFrame(consumed);
  }
  if (message != nullptr) dispatch(message);
  return connected_ != 0;
}

// A frame that needed more than the initial input storage leaves in that
// storage, which saves copying it once more. Storage above the size that a
// drained input returns to is kept, so that this rule holds. The frame must
// fill at least half the storage: what follows it, copied to fresh storage,
// is then no longer than the frame (many such frames read at once would
// otherwise copy the rest once each).
bool STPTransport::frameTakesInput(u32 headerSize, u32 bodySize) const {
  u64 length = (u64)headerSize + bodySize;
  return in_.readOffset == 0 && length > (u64)in_.initialSize && length + STP_RECEIVED_TAIL <= (u64)in_.capacity &&
         (u64)in_.capacity <= 2 * (length + STP_RECEIVED_TAIL) && in_.capacity <= shrink_capacity;
}

// The message takes the input storage with the frame at its start; what
// followed the frame moves to fresh storage. The storage then shrinks, in
// place, to the frame and its tail: that is what the bounds on kept and
// held messages count for it.
STPMessage *STPTransport::takeInputFrame(u32 headerSize, u32 bodySize, u64 consumed) {
  u8 *storage = in_.storage;
  consumeFrame(consumed);
  const u8 *rest = storage + in_.readOffset;
  init_buffer(in_.length > in_.initialSize ? in_.length : in_.initialSize, &in_.capacity, &in_.storage);
  memcpy(in_.storage, rest, (size_t)in_.length);
  in_.readOffset = 0;
  storage = (u8 *)gen_realloc_hook(storage, (int)(headerSize + bodySize + STP_RECEIVED_TAIL));
  return STPMessage::takeFrameForReading(storage, headerSize, bodySize);
}

// Padding of the last frame may still be on its way; it is skipped when it
// arrives, as part of the next frame's offset.
void STPTransport::consumeFrame(u64 consumed) {
  i32 advance = (u64)in_.length < consumed ? in_.length : (i32)consumed;
  in_.readOffset += advance;
  in_.length -= advance;
  if (advance < (i32)consumed) skipPadding_ = (u32)consumed - (u32)advance;
}

void STPTransport::processInput(STPError *error) {
  addRef();
  // A connection whose peer is behind takes no requests until it catches up.
  if (!inputPaused()) deliverPending();
  while (connected_ && in_.length > 0 && !incompleteFrame_ && !inputPaused()) {
    if (skipPadding_ > 0) {
      i32 skip = (i32)skipPadding_ < in_.length ? (i32)skipPadding_ : in_.length;
      in_.readOffset += skip;
      in_.length -= skip;
      skipPadding_ -= (u32)skip;
      continue;
    }
    if (!parseOneFrame(error)) break;
  }
  if (connected_ && in_.length == 0) {
    in_.readOffset = 0;
    incompleteFrame_ = 0;
    if (in_.capacity > shrink_capacity) {
      gen_free_hook(in_.storage);
      init_buffer(shrink_capacity, &in_.capacity, &in_.storage);
    }
  }
  error_.copyTo(error);
  release();
}

// ---- servicing ---------------------------------------------------------

void STPTransport::serviceOnce(STPTransport *transport, i32 timeoutMs, STPError *error) {
  transport->addRef();
  STPError &record = transport->error_;
  if (transport->isDisconnected()) {
    transport->disconnect(nullptr);
    record.set(STP_ERR_SOCKET, "[serviceOnce]: not bound and not listening.");
  } else if (transport->inProcess_) {
    transport->handleRead(nullptr);
  } else {
    int socket = transport->getSocket();
    u32 interest = transport->inputPaused() ? 0 : STP_SELECT_READ;
    if (transport->connected_ && transport->queuedBytes() > 0) {
      interest |= STP_SELECT_WRITE;
      // A peer that takes nothing is seen behind within the stall time, so a
      // waiting send on a connection with a longer step ends as soon as on any.
      if (timeoutMs < 0 || timeoutMs > (i32)kSendStallMs) timeoutMs = (i32)kSendStallMs;
    }
    if (flushCount() == 0 && transport->hasDeliverableInput()) {
      transport->processInput(nullptr);
      timeoutMs = 0;
    }
    bool present = transport->getSocket() == socket && socket >= 0;
    u32 ready = 0;
    if (wait_on_socket(present ? socket : -1, interest, timeoutMs, &ready) < 0) {
      transport->disconnect(nullptr);
      record.set(STP_ERR_SOCKET, "[serviceOnce]: select error, closing connection");
    } else if (transport->getSocket() == socket) {
      if (ready & STP_SELECT_WRITE) transport->handleWrite(nullptr);
      if ((ready & STP_SELECT_READ) && transport->getSocket() == socket) transport->handleRead(nullptr);
    }
  }
  record.copyTo(error);
  transport->release();
}

void STPTransport::serviceFirst(i32 timeoutMs, STPTransport **transports, u32 count, STPError *error) {
  STPError result;
  STPSelectSet *set = service_set();
  set->reset();
  for (u32 i = 0; i < count; i++) {
    STPTransport *transport = transports[i];
    if (transport->isDisconnected()) {
      result.set(STP_ERR_SOCKET, "[serviceFirst]: not bound and not listening.");
      result.copyTo(error);
      return;
    }
    u32 interest = transport->mayReadNow() ? STP_SELECT_READ : 0;
    if (transport->connected_ && transport->queuedBytes() > 0) interest |= STP_SELECT_WRITE;
    if (interest != 0) set->add(transport->getSocket(), interest);
  }
  int ready = set->wait(timeoutMs);
  if (ready < 0) {
    result.set(STP_ERR_SOCKET, "[serviceFirst]: select error");
  } else if (ready > 0) {
    for (u32 i = 0; i < count; i++) {
      STPTransport *transport = transports[i];
      int socket = transport->getSocket();
      if (socket < 0) continue;
      if (set->isSet(socket, STP_SELECT_WRITE)) transport->handleWrite(nullptr);
      if (set->isSet(socket, STP_SELECT_READ) && transport->getSocket() == socket) transport->handleRead(nullptr);
    }
  }
  result.copyTo(error);
}

// ---- event-loop listener -----------------------------------------------

STPSocketListener::STPSocketListener(STPTransport *transport) : transport_(transport) {
  transport_->addRef();
  if (IdleNotifier *notifier = IdleNotifier::instance()) notifier->addSocketListener(this);
}

STPSocketListener::~STPSocketListener() {
  if (IdleNotifier *notifier = IdleNotifier::instance()) notifier->removeSocketListener(this);
  transport_->release();
}

bool STPSocketListener::isOpen() { return !transport_->isDisconnected() && !transport_->isInProcess(); }
int STPSocketListener::getSocket() { return transport_->getSocket(); }
bool STPSocketListener::wantsRead() { return transport_->mayReadNow(); }
bool STPSocketListener::wantsWrite() { return transport_->needsWrite(); }
bool STPSocketListener::wantsOob() { return false; }
bool STPSocketListener::hasBufferedInput() { return transport_->hasDeliverableInput(); }
bool STPSocketListener::isClosed() { return transport_->isDisconnected(); }
bool STPSocketListener::restoreBlocking() { return false; }
void STPSocketListener::onReadable() { transport_->handleRead(nullptr); }
void STPSocketListener::onWritable() { transport_->handleWrite(nullptr); }
void STPSocketListener::onOob() {}
void STPSocketListener::onBufferedInput() { transport_->processInput(nullptr); }
void STPSocketListener::onClosed() {
  if (IdleNotifier *notifier = IdleNotifier::instance()) notifier->removeSocketListener(this);
}
