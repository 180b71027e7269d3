/*
 * Runs one message interface over a transport: it matches message names and field tags with the
 * peer, checks and logs sends, and passes received messages to the handler methods. attach
 * registers a listener whose calls end in deliver, which either delays a message or runs its
 * handler and sends the reply. Control messages fill the tables that sending depends on, so send
 * refuses until a negotiation is complete. A successful send must be followed by endSend. Methods
 * that run the transport hold a reference meanwhile, because a message handled inside may release
 * the object.
 */
#include "stp_specclass.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_string.h"
#include "genout.h"
#include "rne_log.h"
#include "stp_ascii_codec.h"

namespace {

// Byte-order comparison of a NUL-terminated name with a counted word.
int compare_name(const char *name, const char *word, u32 length) {
  // Equal first characters are not enough, since name may be longer. With the word "abc" and
  // length 3, the name "abcd" gives 1 and "abc" gives 0, while "ab" already differs at its NUL
  // inside strncmp.
  int order = strncmp(name, word, length);
  if (order != 0) return order;
  return name[length] == 0 ? 0 : 1;
}

// The extra zeroed byte is the terminator. Length 0 gives an empty string, not NULL; the caller
// frees the copy with gen_free_hook.
char *copy_counted(const char *text, u32 length) {
  char *copy = (char *)gen_calloc_hook(length + 1, 1);
  memcpy(copy, text, length);
  return copy;
}

// The peer's array count is its own word: a struct must be present before
// it is read.
bool struct_follows(STPMessage *message) {
  // Only looks ahead: the read position stays put, so asciiEnterNextStruct still finds the brace.
  const UTByteBuffer &body = message->buffer();
  return *stp_ascii_skip_spaces((const char *)body.base() + body.readOffset()) == '{';
}

// Used when the protocol's table has no "__synchronize" entry: every peer
// handles the control message, so it is never refused as unsupported.
const STPMessageEntry sync_entry = {"__synchronize", "", (i32)CTL_MID_SYNC, STP_ENTRY_ONE_WAY | STP_ENTRY_NOT_LOGGED};

// A protocol has a few hundred messages; a NEGOTIATE that lists this many
// the local table lacks is not a peer of ours.
const u32 kMaxExtras = 65536;

// A slot of the extras' index holds the extra's position + 1 (0: free) in
// its low bits, enough for kMaxExtras, and the same bits of the name's hash
// above them: most probes past another name then need no visit to that
// name, and the index stays small enough for the caches.
const u32 kSlotPositionBits = 0x1ffff;

// Room for names in one block, not counting the pointer that leads it; a longer name gets a block
// of its own size.
const u32 kNameBlockBytes = 65536;

// The name's bytes, eight at a time, mixed with a seed that differs between
// processes (it comes from where the object and the program were placed), so
// that a peer cannot choose names that all land on one probe run.
u32 name_hash(u64 seed, const char *text, u32 length) {
  // The length goes in because the last word is padded with zeros. A name of 11 characters takes
  // two rounds, the first with 8 bytes and the second with 3.
  u64 hash = seed ^ length;
  for (u32 at = 0; at < length; at += 8) {
    u64 word = 0;
    memcpy(&word, text + at, length - at < 8 ? length - at : 8);
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    hash ^= hash >> 32;
  }
  hash *= 0xC4CEB9FE1A85EC53ull;
  hash ^= hash >> 29;
  return (u32)(hash >> 32);
}

}  // namespace

// ---- listener and retry condition ------------------------------------------

void *STPSpecClass_HandleMessages::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }
void STPSpecClass_HandleMessages::operator delete(void *object) { gen_free_hook(object); }

// Needs the owner's transport pointer to be the one the listener was registered with, so the owner
// deletes the listener before it changes or releases the transport.
STPSpecClass_HandleMessages::~STPSpecClass_HandleMessages() {
  if (owner_->getTransport() != nullptr) owner_->getTransport()->removeListener(this);
}

// Returns deliver's answer, where false means the message was delayed and not handled. The id
// becomes signed here, so STP_ID_BY_NAME arrives as -1.
bool STPSpecClass_HandleMessages::handleMessage(STPMessage *message, bool) {
  return owner_->deliver(message, message->type(), (i32)message->id());
}

void STPSpecClass_HandleMessages::dropHeld(STPMessage *message) { owner_->dropDelayed(message); }

const char *STPSpecClass_HandleMessages::groupName() { return owner_->getGroupName(); }

// NULL for types other than ascii and binary; for those two, an id outside the incoming table
// gives an empty string.
const char *STPSpecClass_HandleMessages::messageName(STPMessage *message) {
  if (message->type() != STP_MSG_ASCII && message->type() != STP_MSG_BINARY) return nullptr;
  return owner_->getIncomingName((i32)message->id());
}

// The reference keeps spec_ valid for as long as the condition exists, even if every other owner
// lets go.
STP_RetryCondition::STP_RetryCondition(STPSpecClass *spec) : spec_(spec) { spec_->addRef(); }
STP_RetryCondition::~STP_RetryCondition() { spec_->release(); }
bool STP_RetryCondition::check() { return !spec_->isDown(); }

// ---- lifetime ---------------------------------------------------------------

void *STPSpecClass::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }
void STPSpecClass::operator delete(void *object) { gen_free_hook(object); }

STPSpecClass::STPSpecClass(const STPSpec &spec) : spec_(spec) {
  name_ = gen_strprintf("Uninitialized STPSpecClass: 0x%x", (u32)(uintptr_t)this);
  ownLog_ = new STPLog();
  sendLog_ = ownLog_;
  receiveLog_ = ownLog_;
  retryHandler_ = new STPRetryHandler();
  // -1 stands for a field the peer does not have, the same id the binary readers treat as absent.
  // The spare element gives even an empty spec a block.
  fieldMap_ = (i32 *)gen_calloc_hook(spec_.fieldCount + 1, sizeof(i32));
  for (u32 i = 0; i < spec_.fieldCount; i++) fieldMap_[i] = -1;
  // A private copy, because negotiation writes the peer's ids and flags into it and the spec's own
  // table must stay as it is.
  outgoing_ = (STPMessageEntry *)gen_calloc_hook(spec_.outgoingCount + 1, sizeof(STPMessageEntry));
  for (u32 i = 0; i < spec_.outgoingCount; i++) outgoing_[i] = spec_.outgoing[i];
  outgoingFormats_ = (char **)gen_calloc_hook(spec_.outgoingCount + 1, sizeof(char *));
  extraSeed_ = (u64)(uintptr_t)this * 0x9E3779B97F4A7C15ull ^ (u64)(uintptr_t)&sync_entry;
}

STPSpecClass::~STPSpecClass() {
  gen_assert(refCount_ == 0, "refCount == 0", __FILE__, __LINE__, 0);
  delete retryHandler_;
  if (transport_ != nullptr) {
    // The listener goes first: its destructor still needs transport_ to unregister itself.
    delete listener_;
    transport_->release();
  }
  gen_free_hook(peerName_);
  gen_free_hook(peerVstamp_);
  gen_free_hook(fieldMap_);
  gen_free_hook(outgoing_);
  // These strings are what outgoing_ entries point to once the peer's formats have been read, so
  // they are freed here and not through the entries.
  for (u32 i = 0; i < spec_.outgoingCount; i++) gen_free_hook(outgoingFormats_[i]);
  gen_free_hook(outgoingFormats_);
  freeExtras();
  delete ownLog_;
  gen_free_hook(name_);
}

void STPSpecClass::addRef() {
  // While the destructor runs, counting is off, so a balanced addRef and release made from there
  // cannot delete the object a second time.
  if (!destroyed_) refCount_++;
}

void STPSpecClass::release() {
  if (destroyed_) return;
  if (--refCount_ < 1) {
    destroyed_ = 1;
    delete this;
  }
}

// Takes ownership of the handler. The mark set at the end keeps a later attach from replacing it
// with a default; passing the current handler again does not delete it.
void STPSpecClass::setRetryHandler(RetryHandler *handler) {
  gen_assert(handler != nullptr, "rt != NULL", __FILE__, __LINE__, 0);
  if (handler != retryHandler_) delete retryHandler_;
  retryHandler_ = handler;
  userRetryHandler_ = 1;
}

RetryHandler *STPSpecClass::getRetryHandler() { return retryHandler_; }

void STPSpecClass::setDefaultRetryHandler(RetryHandler *handler) {
  gen_assert(handler != nullptr, "rt != NULL", __FILE__, __LINE__, 0);
  // Ownership of the default came with the call, so one that is not wanted has to be deleted here.
  if (userRetryHandler_) {
    delete handler;
    return;
  }
  if (handler != retryHandler_) delete retryHandler_;
  retryHandler_ = handler;
}

void STPSpecClass::onDisconnect() {}
void STPSpecClass::beginHandling() {}
void STPSpecClass::endHandling() {}

void STPSpecClass::handleAsciiMessage(STPMessage *, STPMessage *, i32) {
  gen_warning("unexpected stp ascii message");
}

void STPSpecClass::handleBinaryMessage(STPMessage *, STPMessage *, i32) {
  gen_warning("unexpected stp binary message");
}

// The result reaches the peer as "__ret" when it asked for a reply, so this default answers 0.
bool STPSpecClass::handleCommandMessage(STPMessage *, STPMessage *, i32, u32) {
  gen_warning("unexpected stp command message");
  return false;
}

// Frees the old text, so a pointer to name_ must not be kept across an attach. Local RN 3 and
// remote RN 7 without a group name give "STP__UnknownGroupName [3,7]".
void STPSpecClass::rename() {
  gen_free_hook(name_);
  name_ = gen_strprintf("STP__%s [%d,%d]", spec_.groupName != nullptr ? spec_.groupName : "UnknownGroupName",
                        (i32)localRN_, (i32)remoteRN_);
}

void STPSpecClass::attach(STPTransport *transport, u32 localRN, u32 remoteRN, u32 eventLogId) {
  // Referencing the new transport before releasing the old one keeps it alive when both are the
  // same object.
  transport->addRef();
  if (transport_ != nullptr) {
    delete listener_;
    listener_ = nullptr;
    transport_->release();
  }
  transport_ = transport;
  // An RN of 0 asks for the default of the class.
  localRN_ = localRN != 0 ? localRN : getDefaultLocalRN();
  remoteRN_ = remoteRN != 0 ? remoteRN : getDefaultRemoteRN();
  eventLogId_ = eventLogId;
  listener_ = new STPSpecClass_HandleMessages(this);
  // The remote RN comes first because it is the sender of what arrives here. Replies are not in
  // the list: requestInterface fetches its answer by sequence through awaitResponse.
  for (u32 type : {STP_MSG_CONTROL, STP_MSG_COMMAND, STP_MSG_ASCII, STP_MSG_BINARY}) {
    transport_->addListener(remoteRN_, localRN_, listener_, type);
  }
  rename();
  attached_ = 1;
  // Replaces the handler made without a transport in the constructor, unless the caller has set
  // its own.
  setDefaultRetryHandler(new STPRetryHandler(transport_));
}

void STPSpecClass::setLog(STPLog *log) {
  // NULL means the object's own log here, whereas NULL given to setSendLog or setReceiveLog turns
  // that direction's log records off.
  sendLog_ = log != nullptr ? log : ownLog_;
  receiveLog_ = sendLog_;
}

void STPSpecClass::setSendLog(STPLog *log) { sendLog_ = log; }
void STPSpecClass::setReceiveLog(STPLog *log) { receiveLog_ = log; }

void STPSpecClass::markDown() {
  // Makes repeated calls harmless, so onDisconnect runs once per loss. Both flags are down before
  // it runs, and a send tried from inside it is refused.
  if (!sendUp_ && !receiveUp_) return;
  sendUp_ = 0;
  receiveUp_ = 0;
  onDisconnect();
}

// ---- tables by name ---------------------------------------------------------

const char *STPSpecClass::getIncomingName(i32 id) const {
  // Unknown ids give an empty string, never NULL, so callers can print the result directly.
  if (id < 0 || (u32)id >= spec_.incomingCount) return "";
  return spec_.incoming[id].name;
}

i32 STPSpecClass::findIncomingIdByName(const char *name) const {
  return name != nullptr ? findMessageIdByName(name, (u32)strlen(name)) : -1;
}

// The position in the table serves as the id, matching how deliver and getIncomingName index it.
// An empty word gives -1.
i32 STPSpecClass::findMessageIdByName(const char *text, u32 length) const {
  if (length == 0) return -1;
  for (u32 i = 0; i < spec_.incomingCount; i++) {
    if (compare_name(spec_.incoming[i].name, text, length) == 0) return (i32)i;
  }
  return -1;
}

const STPMessageEntry *STPSpecClass::findOutgoing(const char *name) const {
  return name != nullptr ? findOutgoing(name, (u32)strlen(name)) : nullptr;
}

const STPMessageEntry *STPSpecClass::findOutgoing(const char *text, u32 length) const {
  // The local table wins over the peer's extra names. A pointer to an extra holds only until the
  // next addExtra or reset, either of which may move or free the array.
  for (u32 i = 0; i < spec_.outgoingCount; i++) {
    if (compare_name(outgoing_[i].name, text, length) == 0) return &outgoing_[i];
  }
  return findExtra(text, length);
}

const STPMessageEntry *STPSpecClass::findExtra(const char *text, u32 length) const {
  if (extraSlotCount_ == 0) return nullptr;
  u32 hash = name_hash(extraSeed_, text, length);
  u32 mask = extraSlotCount_ - 1;
  // Linear probing ends at a free slot, and there is one because at most half of the slots are in
  // use.
  for (u32 slot = hash & mask; extraSlots_[slot] != 0; slot = (slot + 1) & mask) {
    if ((extraSlots_[slot] & ~kSlotPositionBits) != (hash & ~kSlotPositionBits)) continue;
    const STPMessageEntry *extra = &extras_[(extraSlots_[slot] & kSlotPositionBits) - 1];
    if (compare_name(extra->name, text, length) == 0) return extra;
  }
  return nullptr;
}

// ---- delivery ---------------------------------------------------------------

const char *STPSpecClass::entryName(STPMessage *message) {
  u32 type = message->type();
  i32 id = (i32)message->id();
  // Control ids count separately: control id 1 is not incoming message 1, so control messages are
  // logged as "N/A".
  if ((type == STP_MSG_ASCII || type == STP_MSG_BINARY || type == STP_MSG_COMMAND) && id >= 0 &&
      (u32)id < spec_.incomingCount) {
    return spec_.incoming[id].name;
  }
  return "N/A";
}

void STPSpecClass::logNote(const char *note, STPMessage *message) {
  char *text = gen_strprintf("%s %s (%d,%d)", note, entryName(message), (i32)message->sequence(),
                             (i32)message->conversation());
  rne_log_string(name_, text);
  gen_free_hook(text);
}

bool STPSpecClass::deliver(STPMessage *message, u32 type, i32 id) {
  // The handler may drop the last outside reference; this one keeps the object alive until the
  // release on either return path.
  addRef();
  if ((type == STP_MSG_COMMAND || type == STP_MSG_ASCII) && (u32)id == STP_ID_BY_NAME) {
    u32 length = 0;
    // Peeking leaves the word in place for the handler. The id is stored in the message, so the
    // log notes and a later delivery of a delayed message see it resolved; an unknown name leaves
    // -1.
    const char *word = message->asciiPeekWord(&length);
    id = findMessageIdByName(word, length);
    message->setId((u32)id);
  }
  if (type == STP_MSG_CONTROL) {
    // The unsigned comparison sends negative ids to the hold side too: id 3 gets the deliver bit,
    // while 9 and -1 get the hold bit.
    message->setFlags(message->flags() |
                      ((u32)id < 9 ? STP_FLAG_DELIVER_IN_NESTED_WAIT : STP_FLAG_HOLD_IN_NESTED_WAIT));
  } else if (id >= 0 && (u32)id < spec_.incomingCount) {
    // Only the two delivery bits of the table entry are taken, and bits the peer set stay set.
    // This has to precede the question to the transport below.
    message->setFlags(message->flags() | (spec_.incoming[id].flags & (STP_ENTRY_HOLD_IN_NESTED_WAIT |
                                                                      STP_ENTRY_DELIVER_IN_NESTED_WAIT)));
  }
  if (!transport_->mayDeliverNow(message)) {
    logNote("Note: Delaying delivery of", message);
    // A message can be delayed several times but counts once. One extra reference covers all
    // delayed messages, so the object outlives its other owners until they are delivered or
    // dropped.
    if (!message->delayed()) {
      message->setDelayed(true);
      if (++delayedCount_ == 1) addRef();
    }
    release();
    return false;
  }
  // Only noted; the message is still handled.
  if (!receiveUp_) logNote("Note: Delivering when receiving is down:", message);
  // A handler may attach this object to another transport, so the rest of the delivery works on
  // its own referenced pointer.
  STPTransport *transport = transport_;
  transport->addRef();
  STPTransport::enterMessage();
  STPTransport::pushConversation(message->conversation(), message->depth(), message->flags());
  STPMessage *reply = nullptr;
  // Without this flag there is no reply object, so every handler must accept NULL.
  if (message->flags() & STP_FLAG_REPLY_WANTED) {
    reply = transport->newReply(localRN_, remoteRN_, message->sequence(), 0);
  }
  busyDepth_++;
  switch (type) {
    case STP_MSG_CONTROL:
      if (id >= 1 && id <= 3) rne_log_valueflag(eventLogId_, 1);
      if (id == (i32)CTL_MID_NEGOTIATE) handleNegotiate(message);
      if (id == (i32)CTL_MID_INTERFACE) handleInterface(message, reply);
      if (id == (i32)CTL_MID_SYNC) handleSync(message);
      break;
    case STP_MSG_COMMAND: {
      beginHandling();
      // The action is read from the command body before the handler runs. The result is appended
      // behind whatever the handler wrote into the reply.
      u32 action = message->asciiGetU32("__action");
      bool result = handleCommandMessage(message, reply, id, action);
      endHandling();
      if (reply != nullptr) reply->asciiPutU32("__ret", result ? 1 : 0);
      break;
    }
    case STP_MSG_ASCII:
      beginHandling();
      rne_log_valueflag(eventLogId_, 1);
      handleAsciiMessage(message, reply, id);
      endHandling();
      break;
    case STP_MSG_BINARY:
      beginHandling();
      rne_log_valueflag(eventLogId_, 1);
      handleBinaryMessage(message, reply, id);
      endHandling();
      break;
    default:
      gen_warning("Unknown STP message type received");
      break;
  }
  busyDepth_--;
  if (reply != nullptr) {
    // Checked after the handler, which may have taken the connection down; the reply is then
    // dropped. It is deleted in both cases.
    if (sendUp_) {
      rne_log_valueflag(eventLogId_, 0);
      // No error record is passed, so a failure to send the reply is not reported from here.
      transport->sendBounded(reply, 2, nullptr);
    }
    delete reply;
  }
  // Popped only after the reply is sent, so the reply still goes out inside the message's
  // conversation.
  STPTransport::popConversation();
  STPTransport::leaveMessage();
  transport->release();
  if (delayedCount_ > 0 && message->delayed()) {
    logNote("Note: Delivered delayed message", message);
    message->setDelayed(false);
    if (--delayedCount_ == 0) {
      rne_log_string(name_, refCount_ == 1
                                ? "Note: Destroying STPSpecClass after delivering last delayed message on connection"
                                : "Note: Finished delivering all delayed messages on connection");
      // Gives back the reference shared by the delayed messages. The one taken at the start still
      // holds the object for the final release.
      release();
    }
  }
  release();
  return true;
}

// The counterpart of delivery for a held message that will not be delivered: it settles the same
// count and shared reference. Clearing the mark first keeps a second call from counting again.
void STPSpecClass::dropDelayed(STPMessage *message) {
  if (!message->delayed() || delayedCount_ == 0) return;
  message->setDelayed(false);
  if (--delayedCount_ == 0) release();
}

// ---- negotiation ------------------------------------------------------------

void STPSpecClass::sendNegotiate(bool flush, RetryHandler *, STPError *error) {
  addRef();
  STPError result;
  if (transport_ == nullptr) {
    result.set(STP_ERR_USAGE, "[sendNegotiate]: cannot send with NULL transport");
  } else if (!sendUp_) {
    result.set(STP_ERR_SOCKET, "[sendNegotiate]: virtual connection is down");
  } else {
    STPMessage *message =
        transport_->newMessage(localRN_, remoteRN_, STP_MSG_CONTROL, CTL_MID_NEGOTIATE, STP_FLAG_NO_RESPONSE);
    // The order of these fields matters: handleNegotiate reads them in this order, and the ascii
    // reader does not find an item that lies behind its position.
    message->asciiPutWord("name", spec_.roleName);
    message->asciiPutString("vstamp", spec_.vstamp);
    message->asciiPutU32("flags", spec_.flags);
    message->asciiBeginArray("tags", (i32)spec_.fieldCount);
    // Only names are sent. A name's position in this list is the tag number the receiver stores in
    // its field map.
    for (u32 i = 0; i < spec_.fieldCount; i++) message->asciiAppendWord(spec_.fieldNames[i]);
    message->asciiEndArray();
    message->asciiBeginArray("msgs", (i32)spec_.incomingCount);
    // The table must be sorted by name in byte order, because the receiver walks it side by side
    // with its own sorted table.
    for (u32 i = 0; i < spec_.incomingCount; i++) {
      message->asciiBeginStruct();
      message->asciiPutU32("id", (u32)spec_.incoming[i].id);
      message->asciiPutWord("name", spec_.incoming[i].name);
      message->asciiPutU32("flags", spec_.incoming[i].flags);
      message->asciiEndStruct();
    }
    message->asciiEndArray();
    // With flush the message is sent at once, within the transport's bound. Otherwise it is only
    // queued, and a sequence of 0 means that failed.
    if (flush) {
      busyDepth_++;
      transport_->sendBounded(message, 1, &result);
      busyDepth_--;
    } else if (transport_->enqueueMessage(message) == 0) {
      result = transport_->error();
    }
    delete message;
  }
  result.copyTo(error);
  release();
}

// Services the transport until *flag is set: through the handler's steps
// while it lets the wait go on, else in rounds of 10 s until an error.
void STPSpecClass::awaitFlag(const u8 *flag, RetryHandler *handler, const char *closedText, STPError *result) {
  // Messages handled during the wait may attach this object to another transport or release it;
  // the local reference keeps the one being serviced alive.
  STPTransport *transport = transport_;
  transport->addRef();
  busyDepth_++;
  if (handler != nullptr) handler->start();
  // The flag is set by handleNegotiate or handleSync, run from inside the steps below. It lies in
  // this object, so the caller must hold a reference for the whole wait.
  while (!*flag) {
    if (handler != nullptr) {
      // A connection that is gone brings no flag: a caller's handler, maybe
      // one without limit, would otherwise keep the wait going.
      if (transport->isDisconnected() || !handler->shouldRetry()) {
        *result = transport->error();
        // An error the transport already has takes precedence; only without one is the reason told
        // from whether the connection is gone.
        if (result->code == STP_ERR_NONE) {
          result->set(transport->isDisconnected() ? STP_ERR_PEER_CLOSED : STP_ERR_TIMEOUT,
                      transport->isDisconnected() ? closedText : "awaitNegotiate: timed out waiting for reply.");
        }
        break;
      }
      handler->waitOnce();
    } else {
      STPTransport::serviceOnce(transport, 10000, result);
      if (result->code != STP_ERR_NONE) break;
    }
  }
  // Reached after success and after every break, so each start is matched by a finish.
  if (handler != nullptr) handler->finish();
  busyDepth_--;
  transport->release();
}

void STPSpecClass::awaitTags(RetryHandler *handler, STPError *error) {
  addRef();
  STPError result;
  if (transport_ == nullptr) {
    result.set(STP_ERR_USAGE, "[awaitTags]: cannot receive tags on NULL transport");
  } else if (!receiveUp_) {
    result.set(STP_ERR_SOCKET, "[awaitTags]: virtual connection is down");
  } else {
    transport_->takeUnclaimed(remoteRN_, localRN_, STP_MSG_CONTROL);
    // When the peer's NEGOTIATE was handled earlier, the flag is already set and no waiting takes
    // place.
    awaitFlag(&negotiated_, handler, "[awaitTags]: connection closed while waiting for tags", &result);
  }
  result.copyTo(error);
  release();
}

void STPSpecClass::negotiate(RetryHandler *handler, STPError *error) {
  STPError local;
  // The outcome of sending decides whether to wait, so a record is needed even when the caller
  // passes none. Sending comes first, so two peers that both negotiate do not wait for each other.
  STPError *record = error != nullptr ? error : &local;
  sendNegotiate(true, handler, record);
  if (record->code == STP_ERR_NONE) awaitTags(handler, record);
}

// Completes a negotiation without any traffic: field i gets tag i and outgoing message i gets id
// i. That fits only a peer whose tables are in the same order.
void STPSpecClass::negotiateIdentity() {
  for (u32 i = 0; i < spec_.fieldCount; i++) fieldMap_[i] = (i32)i;
  for (u32 i = 0; i < spec_.outgoingCount; i++) outgoing_[i].id = (i32)i;
  negotiated_ = 1;
}

void STPSpecClass::requestInterface(RetryHandler *handler, STPError *error) {
  addRef();
  STPError result;
  if (transport_ == nullptr) {
    result.set(STP_ERR_USAGE, "[requestInterface]: cannot send with NULL transport");
  } else if (!sendUp_ || !receiveUp_) {
    result.set(STP_ERR_SOCKET, "[requestInterface]: virtual connection is down");
  } else {
    STPTransport *transport = transport_;
    transport->addRef();
    STPMessage *request =
        transport->newMessage(localRN_, remoteRN_, STP_MSG_CONTROL, CTL_MID_INTERFACE, STP_FLAG_REPLY_WANTED);
    busyDepth_++;
    u32 sequence = transport->sendMessage(request, handler, &result);
    busyDepth_--;
    // The request can go once it is sent, since the answer is found by sequence alone. Sequence 0
    // means sending failed, and result holds the reason.
    delete request;
    STPMessage *reply = nullptr;
    if (sequence != 0) {
      busyDepth_++;
      reply = transport->awaitResponse(sequence, handler, nullptr, &result);
      busyDepth_--;
    }
    if (reply != nullptr) {
      // The formats are copied out of the reply, so deleting it afterwards leaves the tables
      // intact.
      readPeerFormats(reply);
      interfaceReceived_ = 1;
      delete reply;
    }
    transport->release();
  }
  result.copyTo(error);
  release();
}

// The reply lists the peer's incoming messages in sorted order; both local
// tables are sorted too, so one merge walk each suffices.
void STPSpecClass::readPeerFormats(STPMessage *reply) {
  u32 arraySaved = 0;
  u32 count = reply->asciiGetArraySize(&arraySaved, "msgs");
  // Neither index goes back. With local names a, c, e and peer names c, d, the first step passes a
  // and matches c; the second passes c and stops at e without a match.
  u32 local = 0, extra = 0;
  for (u32 k = 0; k < count && struct_follows(reply); k++) {
    u32 structSaved = 0;
    reply->asciiEnterNextStruct(&structSaved);
    u32 length = 0;
    const char *name = reply->asciiGetWord("name", &length);
    // An entry without a name leaves format NULL, so skipping it below leaks nothing.
    char *format = length != 0 ? reply->asciiGetString("fmt") : nullptr;
    reply->asciiLeaveStruct(&structSaved);
    if (length == 0) continue;
    // A listed message without a format is thereby recorded as having an empty one.
    if (format == nullptr) format = copy_counted("", 0);
    while (local < spec_.outgoingCount && compare_name(outgoing_[local].name, name, length) < 0) local++;
    while (extra < extraCount_ && compare_name(extras_[extra].name, name, length) < 0) extra++;
    if (local < spec_.outgoingCount && compare_name(outgoing_[local].name, name, length) == 0) {
      // Frees the format of an earlier interface request. The text from the spec that the entry
      // may point to is not owned here and is left alone.
      gen_free_hook(outgoingFormats_[local]);
      outgoingFormats_[local] = format;
      outgoing_[local].format = format;
    } else if (extra < extraCount_ && compare_name(extras_[extra].name, name, length) == 0) {
      // An extra owns its format directly through the entry; it is NULL until the first interface
      // reply.
      gen_free_hook((void *)extras_[extra].format);
      extras_[extra].format = format;
    } else {
      gen_free_hook(format);
    }
  }
  reply->asciiLeaveArray(&arraySaved);
}

void STPSpecClass::sendSync(RetryHandler *handler, STPError *error) {
  addRef();
  STPError result;
  const STPMessageEntry *entry = findOutgoing("__synchronize");
  if (entry == nullptr) entry = &sync_entry;
  // Passing the address lets send fill in the default handler, which the wait below then uses.
  if (send(entry, false, &handler, nullptr, &result)) {
    // send began the record unless the entry is kept out of the log; the
    // sync line is written either way.
    if (sendLog_ != nullptr) {
      if (entry->flags & STP_ENTRY_NOT_LOGGED) STPLog::logStart(sendLog_, this);
      sendLog_->printf("SEND: %s localRN: 0x%x, remoteRN: 0x%x. Sending CTL_MID_SYNC\n", name_, localRN_,
                       remoteRN_);
      STPLog::logEnd(sendLog_, name_);
    }
    STPMessage *message =
        transport_->newMessage(localRN_, remoteRN_, STP_MSG_CONTROL, CTL_MID_SYNC, STP_FLAG_NO_RESPONSE);
    u32 sequence = transport_->enqueueMessage(message);
    delete message;
    // endSend returns false for sequence 0, so the error stored here is returned without waiting.
    if (sequence == 0) result = transport_->error();
    if (endSend(entry, false, handler, nullptr, sequence)) {
      // Waits for the peer's own sync message. If it came before this call, the flag is already
      // set and the wait ends at once.
      awaitFlag(&syncPending_, handler, "[sendSync]: connection closed while waiting for sync", &result);
    }
    // Consumes the peer's sync so that the next call waits for a new one; after an error the flag
    // stays as it is.
    if (result.code == STP_ERR_NONE) syncPending_ = 0;
  }
  result.copyTo(error);
  release();
}

void STPSpecClass::resetNegotiation() {
  for (u32 i = 0; i < spec_.fieldCount; i++) fieldMap_[i] = -1;
  // With id -1 a message is refused by send, unless the peer's flags say it accepts unlisted
  // messages.
  for (u32 i = 0; i < spec_.outgoingCount; i++) outgoing_[i].id = -1;
  freeExtras();
  gen_free_and_clear((void **)&peerName_);
  gen_free_and_clear((void **)&peerVstamp_);
  peerFlags_ = 0;
}

void STPSpecClass::readPeerTags(STPMessage *message) {
  u32 saved = 0;
  u32 count = message->asciiGetArraySize(&saved, "tags");
  // One walk over two lists that must both be in byte order. With local fields a, c and peer tags
  // a, b, c, field a maps to 0 and c maps to 2, while b matches nothing.
  u32 local = 0;
  // Every word read moves on; a count larger than the words present ends
  // at the closing bracket.
  for (u32 k = 0; k < count; k++) {
    u32 length = 0;
    const char *word = message->asciiNextWord(&length);
    if (length == 0 || (length == 1 && word[0] == ']')) break;
    while (local < spec_.fieldCount && compare_name(spec_.fieldNames[local], word, length) < 0) local++;
    if (local < spec_.fieldCount && compare_name(spec_.fieldNames[local], word, length) == 0) {
      fieldMap_[local++] = (i32)k;
    }
  }
  message->asciiLeaveArray(&saved);
}

void STPSpecClass::freeExtras() {
  // Only the formats are separate allocations; the names go with their blocks below.
  for (u32 i = 0; i < extraCount_; i++) {
    gen_free_hook((void *)extras_[i].format);
  }
  while (nameBlocks_ != nullptr) {
    // The link to the previous block sits in the block itself, so it is read before the block is
    // freed.
    char *previous = *(char **)nameBlocks_;
    gen_free_hook(nameBlocks_);
    nameBlocks_ = previous;
  }
  nameNext_ = nullptr;
  // No room left makes the next name start a new block.
  nameRoom_ = 0;
  gen_free_hook(extras_);
  extras_ = nullptr;
  extraCount_ = 0;
  extraCapacity_ = 0;
  gen_free_hook(extraSlots_);
  extraSlots_ = nullptr;
  extraSlotCount_ = 0;
}

// The extras' names live in blocks, each led by a pointer to the block made
// before it: a NEGOTIATE of many names costs a few allocations, not one each.
char *STPSpecClass::keepExtraName(const char *name, u32 length) {
  // The NUL needs a byte too. When a name does not fit, the rest of the current block is given up:
  // a name of 70000 characters gets a block with 70001 bytes of room.
  if (length + 1 > nameRoom_) {
    u32 room = length + 1 > kNameBlockBytes ? length + 1 : kNameBlockBytes;
    char **block = (char **)gen_calloc_hook((unsigned)(sizeof(char *) + room), 1);
    *block = nameBlocks_;
    nameBlocks_ = (char *)block;
    nameNext_ = (char *)(block + 1);
    nameRoom_ = room;
  }
  // Blocks are never reallocated, so the names stay put while the array of extras moves as it
  // grows.
  char *copy = nameNext_;
  memcpy(copy, name, length);
  copy[length] = '\0';
  nameNext_ += length + 1;
  nameRoom_ -= length + 1;
  return copy;
}

// Does not look for an equal name, so the caller must have searched first. It also needs a free
// slot, which the sizing provides.
void STPSpecClass::indexExtra(u32 position) {
  const char *name = extras_[position].name;
  u32 hash = name_hash(extraSeed_, name, (u32)strlen(name));
  u32 mask = extraSlotCount_ - 1;
  u32 slot = hash & mask;
  while (extraSlots_[slot] != 0) slot = (slot + 1) & mask;
  // The stored position is one higher so that 0 can mean free. The largest value, 65536, needs 17
  // bits, which is what the mask leaves for it.
  extraSlots_[slot] = (hash & ~kSlotPositionBits) | (position + 1);
}

void STPSpecClass::addExtra(const char *name, u32 length, i32 id, u32 flags) {
  if (extraCount_ == extraCapacity_) {
    extraCapacity_ = extraCapacity_ < 16 ? 16 : 2 * extraCapacity_;
    extras_ = (STPMessageEntry *)gen_realloc_array(extras_, extraCapacity_, sizeof(STPMessageEntry));
  }
  // The format stays NULL until an interface reply supplies one.
  extras_[extraCount_++] = {keepExtraName(name, length), nullptr, id, flags};
  // With 64 slots the 33rd extra makes 66 > 64, and the rebuild to 128 slots indexes the new entry
  // along with the old ones. Otherwise only the new one is added.
  if (2 * extraCount_ > extraSlotCount_) {
    sizeExtraIndex(extraCount_);
  } else {
    indexExtra(extraCount_ - 1);
  }
}

// At most half of the slots used keeps probe runs short. The index is built
// anew over the extras there are, in their order.
void STPSpecClass::sizeExtraIndex(u32 expected) {
  // Kept a power of two because lookups mask the hash. For 100 expected names the count goes 64,
  // 128, 256, the first that is at least 200.
  u32 slots = 64;
  while (slots < 2 * expected) slots *= 2;
  if (slots <= extraSlotCount_) return;
  extraSlotCount_ = slots;
  gen_free_hook(extraSlots_);
  extraSlots_ = (u32 *)gen_calloc_hook(extraSlotCount_, sizeof(u32));
  for (u32 i = 0; i < extraCount_; i++) indexExtra(i);
}

void STPSpecClass::readPeerMessages(STPMessage *message) {
  u32 arraySaved = 0;
  u32 count = message->asciiGetArraySize(&arraySaved, "msgs");
  // Sized once for the count the peer gives, within the bound, instead of
  // built again at each doubling.
  sizeExtraIndex(count < kMaxExtras ? count : kMaxExtras);
  u32 local = 0;
  for (u32 k = 0; k < count; k++) {
    if (!struct_follows(message)) break;
    u32 structSaved = 0;
    message->asciiEnterNextStruct(&structSaved);
    // The fields are read in the order sendNegotiate writes them. The name points into the message
    // body and stays usable after the struct is left.
    i32 id = (i32)message->asciiGetU32("id");
    u32 length = 0;
    const char *name = message->asciiGetWord("name", &length);
    u32 flags = message->asciiGetU32("flags");
    message->asciiLeaveStruct(&structSaved);
    if (length == 0) continue;
    while (local < spec_.outgoingCount && compare_name(outgoing_[local].name, name, length) < 0) local++;
    if (local < spec_.outgoingCount && compare_name(outgoing_[local].name, name, length) == 0) {
      // The peer's id and flags replace the local ones, so send afterwards judges reply and
      // logging bits by what the peer announced.
      outgoing_[local].id = id;
      outgoing_[local].flags = flags;
      // Moving on makes the first entry of a name count: a repeated one no longer matches here,
      // and the lookup below finds it in the table and skips it.
      local++;
    } else if (findOutgoing(name, length) == nullptr) {
      // Reached with the 65537th unknown name. The transport is told and reading stops, while the
      // names taken so far remain.
      if (extraCount_ == kMaxExtras) {
        if (transport_ != nullptr) {
          transport_->passBound(remoteRN_, localRN_,
                                "[handleNegotiate]: more than 65536 unknown messages in a NEGOTIATE");
        }
        break;
      }
      addExtra(name, length, id, flags);
    }
  }
  message->asciiLeaveArray(&arraySaved);
}

void STPSpecClass::handleNegotiate(STPMessage *message) {
  // A repeated NEGOTIATE describes the peer afresh: nothing of the earlier
  // one may survive, and entries the peer does not list are unsupported.
  resetNegotiation();
  u32 nameLength = 0;
  const char *name = message->asciiGetWord("name", &nameLength);
  // A missing name becomes an empty string, but a missing vstamp stays NULL, hence the test in the
  // log line below.
  peerName_ = copy_counted(name, nameLength);
  peerVstamp_ = message->asciiGetString("vstamp");
  peerFlags_ = message->asciiGetU32("flags");
  if (receiveLog_ != nullptr) {
    STPLog::logStart(receiveLog_, this);
    receiveLog_->printf("RECV: CTL_MID_NEGOTIATE from service %s. localRN: 0x%x, remoteRN: 0x%x: ",
                        spec_.groupName != nullptr ? spec_.groupName : "NULL groupName", localRN_, remoteRN_);
    receiveLog_->printf("name: \"%s\", vstamp: \"%s\", flags: %d\n", peerName_,
                        peerVstamp_ != nullptr ? peerVstamp_ : "", (i32)peerFlags_);
    STPLog::logEnd(receiveLog_, name_);
  }
  readPeerTags(message);
  readPeerMessages(message);
  // Set last: it ends the wait in awaitTags and lets send go ahead, both of which count on filled
  // tables.
  negotiated_ = 1;
}

void STPSpecClass::handleInterface(STPMessage *, STPMessage *reply) {
  if (receiveLog_ != nullptr) {
    STPLog::logStart(receiveLog_, this);
    receiveLog_->printf("RECV: %s: localRN: 0x%x, remoteRN: 0x%x. Got CTL_MID_INTERFACE\n", name_, localRN_,
                        remoteRN_);
    STPLog::logEnd(receiveLog_, name_);
  }
  // The peer may ask without wanting a reply; the request is then only logged.
  if (reply == nullptr) return;
  if (sendLog_ != nullptr) {
    STPLog::logStart(sendLog_, this);
    sendLog_->append("SEND: msgs:");
    sendLog_->printf("(%d)[", (i32)spec_.incomingCount);
  }
  reply->asciiBeginArray("msgs", (i32)spec_.incomingCount);
  // Goes out in table order, which must be sorted, since readPeerFormats merges it with its own
  // tables in one pass.
  for (u32 i = 0; i < spec_.incomingCount; i++) {
    const STPMessageEntry &entry = spec_.incoming[i];
    reply->asciiBeginStruct();
    reply->asciiPutWord("name", entry.name);
    reply->asciiPutRawQuoted("fmt", entry.format != nullptr ? entry.format : "");
    reply->asciiEndStruct();
    if (sendLog_ != nullptr) sendLog_->printf("{ name:%s fmt:\"%s\"  } ", entry.name, entry.format);
  }
  reply->asciiEndArray();
  if (sendLog_ != nullptr) {
    sendLog_->append(" ] ");
    STPLog::logEnd(sendLog_, name_);
  }
}

void STPSpecClass::handleSync(STPMessage *) {
  if (receiveLog_ != nullptr) {
    STPLog::logStart(receiveLog_, this);
    receiveLog_->printf("RECV: %s: localRN 0x%x, remoteRN: 0x%x. Got CTL_MID_SYNC\n", name_, localRN_, remoteRN_);
    STPLog::logEnd(receiveLog_, name_);
  }
  // The pending mark is a flag and not a counter, so two syncs without a sendSync between them
  // count as one, and the second only brings a warning.
  if (syncPending_) {
    const char *warning = "Received synchronize when we already have a pending unhandled synchronize.\n";
    gen_warning("%s", warning);
    if (receiveLog_ != nullptr) {
      STPLog::logStart(receiveLog_, this);
      receiveLog_->printf("WARNING: %s", warning);
      STPLog::logEnd(receiveLog_, name_);
    }
  }
  // This is what ends the wait in sendSync.
  syncPending_ = 1;
}

// ---- sending ----------------------------------------------------------------

bool STPSpecClass::send(const STPMessageEntry *entry, bool wait, RetryHandler **handler, RetryCondition *condition,
                        STPError *error) {
  // Despite its name this queues nothing. It checks the state, opens the log record and prepares
  // the wait; the caller then builds and queues the message, as sendSync does, and closes with
  // endSend.
  STPError result;
  if (transport_ == nullptr) {
    result.set(STP_ERR_USAGE, "Attempted send on NULL transport.");
  } else if (!negotiated_) {
    result.set(STP_ERR_USAGE, "Attempted send before negotiation is complete.");
  } else if (!sendUp_ || ((entry->flags & STP_ENTRY_REPLY) && !receiveUp_)) {
    result.set(STP_ERR_SOCKET, "[send]: virtual connection is down");
  } else if (transport_->isDisconnected()) {
    result.set(STP_ERR_PEER_CLOSED, "[send]: physical connection is down");
  } else if (entry->id == -1 && !(peerFlags_ & STP_PEER_ACCEPTS_UNLISTED)) {
    result.set(STP_ERR_UNSUPPORTED, "[send]: sending a message the other side does not support");
  }
  bool logged = sendLog_ != nullptr && !(entry->flags & STP_ENTRY_NOT_LOGGED);
  // A refused send writes a complete log record and raises no counter, so endSend must not follow
  // it.
  if (result.code != STP_ERR_NONE) {
    if (logged) {
      STPLog::logStart(sendLog_, this);
      sendLog_->printf("SEND FAILED: %s (%s)\n", entry->name, result.message);
      STPLog::logEnd(sendLog_, name_);
    }
    result.copyTo(error);
    return false;
  }
  // The record stays open so that the caller can add the message's content before ending it.
  if (logged) {
    STPLog::logStart(sendLog_, this);
    sendLog_->printf("SEND: %s: ", entry->name);
  }
  rne_log_valueflag(eventLogId_, 0);
  // The default is stored through the pointer, so the caller goes on with the same handler it
  // would otherwise have passed.
  if (handler != nullptr && *handler == nullptr) {
    *handler = getRetryHandler();
    gen_assert(*handler != nullptr, "*pRt != NULL", __FILE__, __LINE__, 0);
  }
  if (wait) {
    gen_assert(handler != nullptr && *handler != nullptr, "(pRt != NULL) && (*pRt != NULL)", __FILE__, __LINE__, 0);
    // The condition stays installed and busyDepth_ stays raised until endSend undoes both.
    if (condition != nullptr) (*handler)->installCondition(condition);
    busyDepth_++;
  }
  // Copies success as well, which clears an old error from the caller's record.
  result.copyTo(error);
  return true;
}

bool STPSpecClass::endSend(const STPMessageEntry *entry, bool wait, RetryHandler *handler, RetryCondition *condition,
                           u32 transportResult) {
  if (sendLog_ != nullptr && !(entry->flags & STP_ENTRY_NOT_LOGGED) && transportResult == 0) {
    STPLog::logStart(sendLog_, this);
    sendLog_->printf("\tFAILED TO SEND: %s, transport indicates error", entry->name);
    STPLog::logEnd(sendLog_, name_);
  }
  // wait, handler and condition must be those given to send; otherwise busyDepth_ or the installed
  // condition is left out of balance.
  if (wait) {
    busyDepth_--;
    if (handler != nullptr && condition != nullptr) handler->removeCondition(condition);
  }
  // The transport's result is the sequence number, and 0 means the message was not sent.
  return transportResult != 0;
}
