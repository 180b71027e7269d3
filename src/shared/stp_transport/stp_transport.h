// STPTransport: one end of one STP connection. A TCP or stream socket (or a
// listening socket waiting for its one client, or an in-process link to
// another transport of this process), an output queue of framed
// messages, an input buffer with the frame parser, and the lists and tables
// through which received messages reach their listeners and waiters.
//
// Buffer rules, in bytes: both buffers start at the constructor's size;
// output grows to max(unread, frame) + unread when a frame does not fit; a
// queue above 0x10000 is written at once; one send moves at most 1 MiB; the
// input grows to initial + 2 x unread before a read that would leave at most
// 1024 bytes free; a buffer above 0x400080 shrinks back to 0x400080 when it
// drains. A frame above the size cap of the message layer is refused as an
// invalid packet and closes the connection.
//
// Large frames are not copied where that can be avoided: a frame above 64 KiB
// goes to the socket straight from its message while nothing is queued
// before it (sendMessage copies only a rest that is still unsent when
// something else is queued or when it returns); a received frame that needed
// more than the initial input size becomes its message's storage, and the
// input starts afresh at that size (not when the storage is above 0x400080,
// which the shrink rule keeps).
//
// Dispatching, conversations and the waits live in stp_dispatch.cpp.
// Everything runs on the main thread; handlers run inside handleRead and
// inside nested waits, so every public operation that may run one holds a
// reference to the transport while it does.
#ifndef STP_TRANSPORT_H
#define STP_TRANSPORT_H

#include <stddef.h>

#include <deque>
#include <set>
#include <unordered_map>
#include <vector>

#include "gen_types.h"
#include "stp_message.h"
#include "ut_idle.h"

class ResponseListener;
class STPTransport;

// Decides which received frames a transport passes on unread: the
// destination for a receiver RN, or NULL to keep the frame.
class STPForwardingRouter {
 public:
  virtual ~STPForwardingRouter();
  virtual STPTransport *route(u32 receiverRN) = 0;
};

// What one end of an in-process link knows of the other: where the other's
// output queue keeps its read offset, unread length, capacity and storage,
// and the function (with its context) that makes the other end read.
struct STPInProcessSlots {
  i32 *readOffset;
  i32 *length;
  i32 *capacity;
  u8 **storage;
  void (*flush)(void *context);
  void *context;
};

// A connection that carries the channels of several peers, each on an RN
// pair of its own (the router's connection, over which the router relays
// service connections), knows which of them can be cut off alone. A channel
// is named as its received messages name it: (sender RN, receiver RN).
class STPChannelOwner {
 public:
  virtual ~STPChannelOwner();
  // Whether the channel can be cut off without closing the connection.
  virtual bool canCut(u32 senderRN, u32 receiverRN) = 0;
  // The channel passed the bound that text names. The transport has dropped
  // what it kept of the channel and drops what still comes on it; the owner
  // takes the channel's peer off the connection.
  virtual void cut(u32 senderRN, u32 receiverRN, const char *text) = 0;
};

class RetryCondition;
class RetryHandler;

class STPTransport {
 public:
  explicit STPTransport(i32 bufferSize);
  STPTransport(const STPTransport &) = delete;
  STPTransport &operator=(const STPTransport &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  void addRef();
  // The release that takes the count below 1 deletes the transport.
  void release();
  i32 getRefCount() const { return refCount_; }

  // Connection states. Each refuses the wrong state with code 3.
  bool connect(const char *host, i32 port, STPError *error);
  bool listen(i32 port, RetryHandler *handler, STPError *error);
  bool startListenOnFD(int socket, STPError *error);
  bool listenOnFD(int socket, bool closeListener, RetryHandler *handler, STPError *error);
  bool tryAccept(bool closeListener, STPError *error);
  // From now on a client is taken only when its socket is of this user: a
  // port that a launched program is to connect back to is open to every local
  // user, and whoever connects first would be taken for that program. Any
  // other client is closed (said once per listening socket) and the transport
  // goes on listening.
  void acceptOwnUserOnly() { ownUserOnly_ = 1; }
  bool bindFD(int socket, STPError *error);
  // Closes the connection. Messages held for later delivery are dropped and
  // their listeners told, so that nothing stays referenced by them.
  void disconnect(STPError *error);
  // What passed one of the bounds below, decided by the rule stated there:
  // the channel (senderRN, receiverRN) is cut off, or the connection closes.
  void passBound(u32 senderRN, u32 receiverRN, const char *text);
  // Closes the connection because its peer passed one of the bounds below,
  // then warns: code 1 with the text, which says what was passed.
  void closeOnBound(const char *text);
  // The owner of the channels this connection carries; NULL (the default)
  // when it carries one peer's. The owner stays the caller's.
  void setChannelOwner(STPChannelOwner *owner) { owner_ = owner; }
  // Whether the channel was cut off since the connection was made and no
  // listener has taken its RN pair since.
  bool isCut(u32 senderRN, u32 receiverRN) const;
  // The text of the bound that closed the connection last, or NULL when it
  // was not closed for a bound since it was last connected.
  const char *boundPassed() const { return boundPassed_; }
  // Closes a listening socket without shutdown; when it is this transport's
  // own, the listening state ends with it.
  void closeListenSocket(int socket, STPError *error);
  // Listens on the port for one client, then services the connection until
  // it closes or fails.
  void serve(i32 port, STPError *error);

  // Socket operations: a connected or listening socket, or -1 with the error
  // record filled. Descriptor 0 is a socket like any other.
  static int connectToServer(const char *host, i32 port, STPError *error);
  static int getListenSocket(i32 port, STPError *error, bool loopbackOnly);
  static int getListenSocket(i32 *port, STPError *error, bool loopbackOnly);
  static int acceptClient(int listenSocket, bool closeListener, STPError *error);

  bool isListening() const { return listening_ != 0; }
  bool isConnected() const { return connected_ != 0; }
  bool isDisconnected() const { return !connected_ && !listening_; }
  int getSocket() const;
  bool isInProcess() const { return inProcess_ != 0; }
  bool needsWrite() const { return !inProcess_ && connected_ && queuedBytes() > 0; }
  bool hasQueuedOutput() const { return connected_ && queuedBytes() > 0; }
  // Whether the connection may be read now: it is open, its input is not
  // paused, and no destination it forwards to is full; in-process, whether
  // the peer has output for it.
  bool mayReadNow() const;
  // Whether the peer has fallen behind: output has waited untaken for
  // kSendStallMs (since the peer last took a byte or the queue last became
  // non-empty), more than kBehindBytes of it wait, or the sends have waited
  // the handler's limit in all since one last went out without waiting. A
  // peer whose answers cannot leave sends no more requests: its sends do not
  // wait and its input is paused; nothing queued for it is dropped.
  bool isBehind() const;
  // Whether the connection takes no input now (it is not read and frames
  // already read wait unparsed): its peer is behind, or output waits while
  // it holds more than kBehindBytes of the peer's messages for later (a peer
  // that floods requests would fill the held bound well within the stall
  // time). Held input alone does not make the peer behind: its sends still
  // wait while it takes the output. What a channel that can be cut off alone
  // holds counts against its own share instead (see passBound): one relayed
  // peer's flood does not stop the connection for the others.
  bool inputPaused() const;
  bool hasDeliverableInput();
  const STPError &error() const { return error_; }
  // The dotted address of the peer and of the local end; NULL when not
  // connected.
  const char *peerAddress();
  const char *localAddress();
  // The peer's address as other hosts reach it: a peer on this machine's
  // loopback is given as the address of this machine's fully qualified
  // name. With reuse, a text found before is returned as it is.
  const char *peerHostAddress(bool reuse);

  // Numbers the message and copies its frame into the output queue; the
  // message stays the caller's. Returns the sequence, or 0 when refused.
  u32 enqueueMessage(STPMessage *message);
  void handleWrite(STPError *error);
  void handleRead(STPError *error);
  void processInput(STPError *error);
  static void serviceOnce(STPTransport *transport, i32 timeoutMs, STPError *error);
  static void serviceFirst(i32 timeoutMs, STPTransport **transports, u32 count, STPError *error);

  // In-process mode (stp_inprocess.cpp): the transport reads the peer's
  // output queue directly and never touches a socket. bindInProcess takes
  // an idle transport; the flag is accepted for its callers and has no
  // effect.
  static bool bindInProcess(STPTransport *transport, bool unused, const STPInProcessSlots &peer);
  // This transport's output fields for its peer; no flush function.
  STPInProcessSlots getInProcessSlots();
  // The function that makes the transport registered under id read, and its
  // context; false when no transport has that id.
  static bool findInProcessDelivery(u32 id, void (**deliver)(void *context), void **context);
  // Links two idle transports of this process to each other; a disconnect of
  // either closes the link for both.
  static bool linkInProcess(STPTransport *first, STPTransport *second);
  // A new linked pair with 32768-byte buffers; the caller releases both.
  static bool createInProcessPair(STPTransport **first, STPTransport **second);

  // Forwarding (stp_forward.cpp): frames the router claims go, as they
  // are, to the output queue of their destination. A destination whose
  // queue passes 10 MiB stops this transport from asking to read until it
  // has written below that. The router stays the caller's; NULL ends
  // forwarding.
  void setForwardingRouter(STPForwardingRouter *router) { router_ = router; }

  // Listener table (stp_dispatch.cpp).
  void addListener(u32 senderRN, u32 receiverRN, ResponseListener *listener, u32 type);
  void removeListener(ResponseListener *listener);

  // New outgoing messages in the current conversation; the caller deletes
  // them.
  STPMessage *newMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 flags);
  STPMessage *newBinaryMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 flags);
  STPMessage *newReply(u32 senderRN, u32 receiverRN, u32 answeredSequence, u32 flags);

  // Sends and waits until the frame has left the queue; keeps the message
  // level raised for a request until awaitResponse. Returns the sequence or
  // 0. It waits while the peer takes the output (flushOutput); a send that
  // gives up ends with code 7 and leaves the rest of its frame queued.
  u32 sendMessage(STPMessage *message, RetryHandler *handler, STPError *error);
  // Enqueues and makes at most attempts writes without waiting.
  u32 sendBounded(STPMessage *message, i32 attempts, STPError *error);
  // The reply to sequence (the caller deletes it), or NULL.
  STPMessage *awaitResponse(u32 sequence, RetryHandler *handler, RetryCondition *condition, STPError *error);
  void awaitSync(u32 senderRN, u32 receiverRN, RetryHandler *handler, STPError *error);
  // Dispatches again the first unclaimed message of that key; true when
  // there was one.
  bool takeUnclaimed(u32 senderRN, u32 receiverRN, u32 type);
  // Whether the message may be delivered now, by the nested-wait rules.
  bool mayDeliverNow(const STPMessage *message) const;

  // Process-wide nesting and conversations.
  static void enterMessage();
  static void leaveMessage();
  static i32 messageDepth();
  static bool insideMessage() { return messageDepth() > 0; }
  static i32 flushCount();
  static void pushConversation(u32 conversation, u32 depth, u32 flags);
  static void popConversation();
  static void setStartCookie(u16 cookie);

  // The process-wide registry (stp_registry.cpp): ids 1, 2, 3 ... in order
  // of construction; a transport leaves it when it is deleted.
  u32 registryId() const { return registryId_; }
  static STPTransport *findRegistered(u32 id);
  // Every live transport, in order of construction.
  static std::vector<STPTransport *> liveTransports();

  // What one connection keeps for its peer, at most. The count bound of
  // unclaimed messages and of replies nobody awaits drops the oldest. Every
  // other bound is passed by one channel: the one whose message passes it
  // (a NEGOTIATE's unknown messages, output, one channel's share of held
  // messages), or, when a total of the connection passes it, the channel
  // that keeps the most of that total. passBound then applies one rule: a
  // channel that the connection's owner can cut off alone (a service
  // connection relayed over the router's connection) is cut off, and the
  // connection and its other channels go on; any other channel (the
  // router's own, or that of a connection that carries one peer) closes the
  // connection with closeOnBound.
  static const u32 kKeptMessagesLimit = 1024;
  static const u64 kKeptBytesLimit = 128ull << 20;
  static const u64 kHeldBytesLimit = 256ull << 20;
  // The share of the held bound of one channel that can be cut off alone:
  // a crowd of relayed peers fits the total, and one flooder is cut off
  // long before it. The channels that cannot (the router's own) are held up
  // to the total, as on a connection without an owner.
  static const u64 kHeldShareBytes = 64ull << 20;
  static const u32 kKeptSyncsLimit = 1024;
  // Unsent output beyond the largest message queued since the queue was
  // last empty: one large answer always goes out, but a peer that never
  // reads cannot pile up answers.
  static const u32 kOutputLimit = 16u << 20;
  // See isBehind and inputPaused.
  static const u32 kSendStallMs = 1000;
  static const u32 kBehindBytes = 10u << 20;

  // Counts for checks and logs.
  u32 pendingCount() const { return (u32)(pending_.size() - pendingHoles_); }
  u32 unclaimedCount() const { return (u32)unclaimed_.messages.size(); }
  u32 responseCount() const { return (u32)responses_.messages.size(); }
  u32 syncCount() const { return (u32)syncs_.size(); }
  u64 pendingBytes() const { return pendingBytes_; }
  i32 inputCapacity() const { return in_.capacity; }
  i32 outputCapacity() const { return out_.capacity; }
  i32 outputLength() const { return (i32)queuedBytes(); }

 private:
  struct IOBuffer {
    i32 readOffset;
    i32 length;
    i32 initialSize;
    i32 capacity;
    u8 *storage;
  };
  struct ListenerEntry {
    u32 senderRN;
    u32 receiverRN;
    u32 type;
    ResponseListener *listener;
  };
  struct SyncEntry {
    u32 senderRN;
    u32 receiverRN;
  };
  // Received messages kept until someone asks, with the bytes they keep.
  struct KeptList {
    // Oldest first; dropping the oldest at the bound must not move the rest.
    std::deque<STPMessage *> messages;
    u64 bytes = 0;
    // Dropping is told once per connection, not once per message.
    u8 dropTold = 0;
  };
  // What the delivery rules look at: the process-wide nesting and this
  // transport's kept replies. Held messages wait for it to change.
  struct WaitState {
    i32 depth;
    i32 flushes;
    i32 exclusive;
    u8 inConversation;
    u32 conversation;
    u32 conversationDepth;
    u64 responses;
    bool operator==(const WaitState &other) const;
  };

  ~STPTransport();
  void enterRegistry();
  void leaveRegistry();
  // Frees the conversation stack (stp_dispatch.cpp) once no transport is left.
  static void freeConversationRecords();
  void closeSocket(int socket);
  void resetBuffers();
  u32 queuedBytes() const { return (u32)out_.length + outsideLength_; }
  u32 enqueueFrame(STPMessage *message, bool frameStays);
  void keepOutsideFrame();
  bool appendOutput(const u8 *bytes, u32 n);
  u32 sendDirect(const u8 *bytes, u32 n);
  void growInput();
  bool parseOneFrame(STPError *error);
  bool frameTakesInput(u32 headerSize, u32 bodySize) const;
  STPMessage *takeInputFrame(u32 headerSize, u32 bodySize, u64 consumed);
  void closeWithError(i32 code, const char *text);
  void deliverPending();
  void closePendingHoles();
  void dispatch(STPMessage *message);
  void keepBounded(KeptList *list, STPMessage *message, const char *what, const char *overflow);
  STPMessage *takeKept(KeptList *list, size_t index);
  void keepSync(u32 senderRN, u32 receiverRN);
  void holdPending(STPMessage *message);
  void dropPending();
  // Whoever held the message hears that it will never be delivered; the
  // message is deleted.
  void dropHeld(STPMessage *message);
  static u64 channelOf(u32 senderRN, u32 receiverRN) { return (u64)senderRN << 32 | receiverRN; }
  static u64 channelOf(const STPMessage *message) { return channelOf(message->senderRN(), message->receiverRN()); }
  void passBound(u64 channel, const char *text) { passBound((u32)(channel >> 32), (u32)channel, text); }
  // Whether the connection's owner can cut the channel off alone.
  bool canCut(u64 channel) const;
  // The held bytes that pause reading (see inputPaused).
  u64 pausingHeldBytes() const;
  // The channel that keeps the most of a kept list, of the syncs, of the
  // held messages.
  static u64 largestKeeper(const KeptList &list);
  // The key of the largest count; 0 for none.
  static u64 largestOf(const std::unordered_map<u64, u64> &counts);
  u64 largestSyncKeeper() const;
  u64 largestHolder() const;
  // Drops everything kept of the channel and marks it cut.
  void cutChannel(u64 channel);
  void dropKeptOf(KeptList *list, u64 channel);
  void dropHeldOf(u64 channel);
  void dropQueuedOf(u64 channel);
  // The output bound: false when the frame of the channel may not be queued.
  bool makeRoomFor(u64 channel, u32 length);
  // The channel with the most output queued, the frame counted as its
  // channel's; channels cut off do not count.
  u64 largestQueuedHolder(u64 channel, u32 length) const;
  void recordQueued(u64 channel, u32 length, u32 left);
  void consumeQueued(u32 sent);
  // Adds (sign 1) or takes away (-1) a held message's bytes.
  u64 countHeld(const STPMessage *message, i64 sign);
  void clearKept();
  WaitState waitState() const;
  static u64 depthKey(const STPMessage *message);
  u32 countListeners(u32 senderRN, u32 receiverRN, u32 type) const;
  bool listenerRegistered(const ListenerEntry &entry) const;
  STPMessage *takeResponse(u32 sequence);
  bool isAwaited(u32 sequence) const;
  bool isExpected(u32 sequence) const;
  void expectReply(u32 sequence);
  void stopExpecting(u32 sequence);
  void countReplyDepth(const STPMessage *message, i32 delta);
  // Waits while the peer takes the output: it ends when the connection falls
  // behind (isBehind; at the end of the wait step in which it does), when
  // the handler gives up, or on an error.
  void flushOutput(RetryHandler *handler);
  // One step of a bounded wait: the handler's own, else one service round of
  // at most 10 s.
  void waitStep(RetryHandler *handler);
  void flushInProcess();
  bool pullInProcessInput();
  void dropInProcessLink();
  bool forwardFrame(u32 receiverRN, const u8 *frame, u32 headerSize, u32 bodySize, u64 consumed);
  void consumeFrame(u64 consumed);
  void releaseSources();
  void leaveForwardingSets();
  bool takesClient(int socket);

  u8 destroyed_ = 0;
  i32 refCount_ = 1;
  u32 registryId_ = 0;
  STPError error_;
  u32 sequence_ = 1;
  u8 listening_ = 0;
  int listenSocket_ = -1;
  u8 clientPending_ = 0;
  u8 ownUserOnly_ = 0;
  u8 refusedClient_ = 0;
  u8 connected_ = 0;
  int socket_ = -1;
  u8 plainClose_ = 0;
  const char *boundPassed_ = nullptr;
  char peerAddress_[1024] = {};
  char peerHostAddress_[1024] = {};
  char localAddress_[1024] = {};
  IOBuffer out_;
  // The unsent rest of a frame that sendMessage writes straight from its
  // message; it goes before everything in out_, which is empty meanwhile.
  const u8 *outsideFrame_ = nullptr;
  u32 outsideLength_ = 0;
  // The largest frame queued since the queue was last empty.
  u32 largestQueued_ = 0;
  // The frames of a socket's output queue, oldest first: the channel each
  // answers (as its received messages name it), its length and its bytes
  // still queued. A channel cut off leaves the queue by them.
  struct QueuedFrame {
    u64 channel;
    u32 length;
    u32 left;
  };
  std::deque<QueuedFrame> queuedFrames_;
  // Milliseconds this connection's sends have waited for the peer since a
  // send last went out without waiting.
  u64 sendWaitedMs_ = 0;
  // When the peer last took a byte, or the queue last became non-empty.
  u32 lastTakenAt_ = 0;
  // The sends have waited the handler's limit in all (see isBehind).
  u8 waitSpent_ = 0;
  IOBuffer in_;
  u8 incompleteFrame_ = 0;
  // Padding of a consumed frame that had not arrived with it.
  u32 skipPadding_ = 0;
  KeptList responses_;
  KeptList unclaimed_;
  // Kept replies to requests we still expect an answer to, by sender and
  // depth, for the delivery rules; the version moves whenever they change.
  // A reply to nothing we sent never holds other messages back.
  std::unordered_map<u64, u32> responseDepths_;
  u64 responsesVersion_ = 0;
  std::deque<STPMessage *> pending_;
  // Slots of pending_ that a walk emptied by delivering their message; the
  // walk closes them up when it ends.
  size_t pendingHoles_ = 0;
  u64 pendingBytes_ = 0;
  // Held bytes by channel, on a connection with a channel owner.
  std::unordered_map<u64, u64> heldBy_;
  u64 pendingEdits_ = 0;
  // The wait state under which every held message was last found not
  // deliverable.
  WaitState examinedState_ = {};
  u8 pendingExamined_ = 0;
  std::vector<u32> awaited_;
  // Sequences of requests sent and not yet awaited to the end.
  std::vector<u32> expected_;
  std::vector<ListenerEntry> listeners_;
  std::deque<SyncEntry> syncs_;
  u8 inProcess_ = 0;
  STPInProcessSlots peer_ = {};
  // The other end when both were linked here, so that each can tell the
  // other it is gone.
  STPTransport *linkedPeer_ = nullptr;
  STPForwardingRouter *router_ = nullptr;
  STPChannelOwner *owner_ = nullptr;
  // Channels cut off: what still comes on them is dropped unread.
  std::set<u64> cut_;
  // Destinations whose queues this transport overfilled, and the sources
  // that wait for this transport's queue to drain.
  std::set<STPTransport *> blockedBy_;
  std::set<STPTransport *> blocking_;
};

// Whether text is a dotted IPv4 address: digits and exactly three dots,
// every number present (any number of digits) and at most 255.
bool stp_is_dotted_ipv4(const char *text);

// Lets the event loop drive a transport: registers itself on the global
// notifier and keeps a reference to the transport while it lives.
class STPSocketListener : public SocketListener {
 public:
  explicit STPSocketListener(STPTransport *transport);
  ~STPSocketListener() override;

  bool isOpen() override;
  int getSocket() override;
  bool wantsRead() override;
  bool wantsWrite() override;
  bool wantsOob() override;
  bool hasBufferedInput() override;
  bool isClosed() override;
  bool restoreBlocking() override;
  void onReadable() override;
  void onWritable() override;
  void onOob() override;
  void onBufferedInput() override;
  void onClosed() override;

  STPTransport *transport() const { return transport_; }

 private:
  STPTransport *transport_;
};

#endif
