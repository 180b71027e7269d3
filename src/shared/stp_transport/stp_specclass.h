// STPSpecClass: the base of every generated protocol class, one object per
// end of one service connection. It attaches to a transport under a pair of
// endpoint ids (localRN, remoteRN), receives the control, command, ascii and
// binary messages addressed to that pair, negotiates with the peer which
// fields and messages both sides know, runs the handlers under the delivery
// rules of stp_dispatch.h, and guards every send.
//
// Negotiation: each side sends one CTL_MID_NEGOTIATE (ascii body: name,
// vstamp, flags, the sorted field names as "tags", the incoming messages as
// "msgs" {id name flags}) and waits for the peer's. From the peer's lists,
// fieldMap[i] becomes the peer's tag number of local field i (-1 when the
// peer lacks it), and every outgoing entry takes the peer's id for it (-1
// when the peer lacks it; sending it then fails with code 8 unless the
// peer's flags have bit 0). A later NEGOTIATE starts the tables afresh.
// Sends are refused until the peer's NEGOTIATE has been handled.
#ifndef STP_SPECCLASS_H
#define STP_SPECCLASS_H

#include <stddef.h>

#include "gen_types.h"
#include "stp_dispatch.h"
#include "stp_log.h"
#include "stp_message.h"
#include "ut_retryhandler.h"

// Flags of message entries.
enum : u32 {
  STP_ENTRY_REPLY = 0x1,
  STP_ENTRY_ONE_WAY = 0x2,
  STP_ENTRY_HOLD_IN_NESTED_WAIT = 0x4,
  STP_ENTRY_DELIVER_IN_NESTED_WAIT = 0x10,
  STP_ENTRY_FOREGROUND = 0x80,
  STP_ENTRY_NOT_LOGGED = 0x100
};

// Peer flag: the peer accepts messages it did not list.
const u32 STP_PEER_ACCEPTS_UNLISTED = 0x1;

struct STPMessageEntry {
  const char *name;
  const char *format;
  i32 id;
  u32 flags;
};

// The protocol description a generated class hands to its base: names and
// tables sorted ascending by byte value.
struct STPSpec {
  const char *groupName;
  const char *roleName;
  const char *vstamp;
  u32 flags;
  u32 fieldCount;
  const char *const *fieldNames;
  u32 incomingCount;
  const STPMessageEntry *incoming;
  u32 outgoingCount;
  const STPMessageEntry *outgoing;
};

class STPSpecClass;

// The transport's listener of one spec class.
class STPSpecClass_HandleMessages : public ResponseListener {
 public:
  explicit STPSpecClass_HandleMessages(STPSpecClass *owner) : owner_(owner) {}
  ~STPSpecClass_HandleMessages() override;
  bool handleMessage(STPMessage *message, bool deliverNow) override;
  const char *groupName() override;
  const char *messageName(STPMessage *message) override;
  void dropHeld(STPMessage *message) override;

  static void *operator new(size_t size);
  static void operator delete(void *object);

 private:
  STPSpecClass *owner_;
};

// True while the spec class is up in at least one direction; holds a
// reference to it.
class STP_RetryCondition : public RetryCondition {
 public:
  explicit STP_RetryCondition(STPSpecClass *spec);
  ~STP_RetryCondition() override;
  bool check() override;

 private:
  STPSpecClass *spec_;
};

class STPSpecClass {
 public:
  explicit STPSpecClass(const STPSpec &spec);
  virtual ~STPSpecClass();
  STPSpecClass(const STPSpecClass &) = delete;
  STPSpecClass &operator=(const STPSpecClass &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  virtual void setRetryHandler(RetryHandler *handler);
  virtual RetryHandler *getRetryHandler();
  virtual void onDisconnect();
  virtual u32 getDefaultLocalRN() = 0;
  virtual u32 getDefaultRemoteRN() = 0;
  virtual void beginHandling();
  virtual void endHandling();
  virtual void handleAsciiMessage(STPMessage *message, STPMessage *reply, i32 id);
  virtual void handleBinaryMessage(STPMessage *message, STPMessage *reply, i32 id);
  virtual bool handleCommandMessage(STPMessage *message, STPMessage *reply, i32 id, u32 action);

  void attach(STPTransport *transport, u32 localRN, u32 remoteRN, u32 eventLogId);
  void setDefaultRetryHandler(RetryHandler *handler);
  // The id under which the connection's traffic is event-logged.
  void setEventLogId(u32 id) { eventLogId_ = id; }
  void addRef();
  void release();
  i32 getNumRefs() const { return refCount_; }

  void setLog(STPLog *log);
  void setSendLog(STPLog *log);
  void setReceiveLog(STPLog *log);
  STPLog *sendLog() const { return sendLog_; }
  STPLog *receiveLog() const { return receiveLog_; }

  STPTransport *getTransport() const { return transport_; }
  u32 getLocalRN() const { return localRN_; }
  u32 getRemoteRN() const { return remoteRN_; }
  i32 getBusyDepth() const { return busyDepth_; }
  bool isNegotiated() const { return negotiated_ != 0; }
  const char *getGroupName() const { return spec_.groupName; }
  const char *getName() const { return name_; }
  u32 incomingCount() const { return spec_.incomingCount; }

  void markDown();
  bool isDown() const { return !sendUp_ && !receiveUp_; }
  bool isSendDown() const { return !sendUp_; }
  bool isReceiveDown() const { return !receiveUp_; }
  void setSendDown() { sendUp_ = 0; }
  void setReceiveDown() { receiveUp_ = 0; }

  const char *getIncomingName(i32 id) const;
  i32 findIncomingIdByName(const char *name) const;
  i32 findMessageIdByName(const char *text, u32 length) const;
  const STPMessageEntry *findOutgoing(const char *name) const;
  const STPMessageEntry *findOutgoing(const char *text, u32 length) const;

  // The negotiated tables.
  const i32 *fieldMap() const { return fieldMap_; }
  u32 fieldCount() const { return spec_.fieldCount; }
  const STPMessageEntry *outgoing() const { return outgoing_; }
  u32 outgoingCount() const { return spec_.outgoingCount; }
  u32 extraCount() const { return extraCount_; }
  const STPMessageEntry *extras() const { return extras_; }
  const char *peerName() const { return peerName_; }
  const char *peerVstamp() const { return peerVstamp_; }
  u32 peerFlags() const { return peerFlags_; }

  void sendNegotiate(bool flush, RetryHandler *handler, STPError *error);
  void awaitTags(RetryHandler *handler, STPError *error);
  void negotiate(RetryHandler *handler, STPError *error);
  // For a peer in this process with the same spec.
  void negotiateIdentity();
  // The same, under the name the router client uses for a connection whose
  // both ends are in this process.
  void negotiateLocal() { negotiateIdentity(); }

  // Asks the peer for the formats of the messages it receives and keeps
  // them as the formats of the matching outgoing and extra entries.
  void requestInterface(RetryHandler *handler, STPError *error);
  bool interfaceReceived() const { return interfaceReceived_ != 0; }
  // Sends a CTL_MID_SYNC and waits for the peer's.
  void sendSync(RetryHandler *handler, STPError *error);

  bool send(const STPMessageEntry *entry, bool wait, RetryHandler **handler, RetryCondition *condition,
            STPError *error);
  bool endSend(const STPMessageEntry *entry, bool wait, RetryHandler *handler, RetryCondition *condition,
               u32 transportResult);

  // Delivery of a received message addressed to this object; false when it
  // must wait.
  bool deliver(STPMessage *message, u32 type, i32 id);
  // A delayed message that will never be delivered: the reference taken
  // for the delayed messages goes with the last of them.
  void dropDelayed(STPMessage *message);
  // The peer's NEGOTIATE, also for checks of the tables.
  void handleNegotiate(STPMessage *message);
  void handleInterface(STPMessage *message, STPMessage *reply);
  void handleSync(STPMessage *message);
  bool syncPending() const { return syncPending_ != 0; }

 protected:
  // Held around a generated call's wait for its reply.
  void enterBusy() { busyDepth_++; }
  void leaveBusy() { busyDepth_--; }

 private:
  void rename();
  void resetNegotiation();
  void readPeerTags(STPMessage *message);
  void readPeerMessages(STPMessage *message);
  void addExtra(const char *name, u32 length, i32 id, u32 flags);
  const STPMessageEntry *findExtra(const char *text, u32 length) const;
  void indexExtra(u32 position);
  void sizeExtraIndex(u32 expected);
  char *keepExtraName(const char *name, u32 length);
  void freeExtras();
  void awaitFlag(const u8 *flag, RetryHandler *handler, const char *closedText, STPError *result);
  void readPeerFormats(STPMessage *reply);
  void logNote(const char *note, STPMessage *message);
  const char *entryName(STPMessage *message);

  char *name_ = nullptr;
  u8 attached_ = 0;
  u8 negotiated_ = 0;
  u8 syncPending_ = 0;
  u8 interfaceReceived_ = 0;
  STPTransport *transport_ = nullptr;
  u32 localRN_ = 0;
  u32 remoteRN_ = 0;
  STPLog *sendLog_ = nullptr;
  STPLog *receiveLog_ = nullptr;
  i32 busyDepth_ = 0;
  i32 refCount_ = 1;
  u8 destroyed_ = 0;
  RetryHandler *retryHandler_ = nullptr;
  u8 userRetryHandler_ = 0;
  STPLog *ownLog_ = nullptr;
  u32 eventLogId_ = 0;
  STPSpec spec_;
  char *peerName_ = nullptr;
  char *peerVstamp_ = nullptr;
  u32 peerFlags_ = 0;
  i32 *fieldMap_ = nullptr;
  STPMessageEntry *outgoing_ = nullptr;
  // The peer's formats of the outgoing entries, owned; extras own theirs.
  char **outgoingFormats_ = nullptr;
  u32 extraCount_ = 0;
  u32 extraCapacity_ = 0;
  STPMessageEntry *extras_ = nullptr;
  // Positions of the extras by name: open addressing over a power of two
  // of slots, at most half of them used (see stp_specclass.cpp).
  u32 *extraSlots_ = nullptr;
  u32 extraSlotCount_ = 0;
  u64 extraSeed_ = 0;
  // The blocks holding the extras' names, the newest first, and the room
  // left in it.
  char *nameBlocks_ = nullptr;
  char *nameNext_ = nullptr;
  u32 nameRoom_ = 0;
  u8 sendUp_ = 1;
  u8 receiveUp_ = 1;
  i32 delayedCount_ = 0;
  STPSpecClass_HandleMessages *listener_ = nullptr;
};

#endif
