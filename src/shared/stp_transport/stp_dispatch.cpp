#include "stp_dispatch.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "gen_exit.h"
#include "genout.h"
#include "plat_signal.h"
#include "plat_sleep.h"
#include "ut_time.h"

namespace {

struct ConversationRecord {
  u16 cookie;
  u16 counter;
  u32 depth;
  u32 flags;
};

// Process-wide state of the main thread.
i32 message_depth = 0;
i32 flush_count = 0;
i32 exclusive_waits = 0;
u16 conversation_counter = 0;
ConversationRecord base_record = {0, 0, 0, 0};
std::vector<ConversationRecord> conversation_stack;

// The record new messages take their conversation from; outside any
// handler or wait every message opens a new conversation.
const ConversationRecord &current_record() {
  if (!conversation_stack.empty()) return conversation_stack.back();
  if (++conversation_counter == 0) conversation_counter = 1;
  base_record.counter = conversation_counter;
  return base_record;
}

const ConversationRecord &top_record() {
  return conversation_stack.empty() ? base_record : conversation_stack.back();
}

u32 conversation_word(const ConversationRecord &record) { return (u32)record.cookie << 16 | record.counter; }

// What a kept message costs: its storage, which may be larger than its
// frame, and the message itself.
u64 kept_size(const STPMessage *message) { return sizeof(STPMessage) + (u64)message->buffer().capacity(); }

}  // namespace

ResponseListener::~ResponseListener() {}
void ResponseListener::dropHeld(STPMessage *) {}

// ---- nesting and conversations -------------------------------------------

void STPTransport::enterMessage() {
  if (message_depth < 0) gen_fatal(1, "negative message depth!");
  message_depth++;
}

void STPTransport::leaveMessage() {
  if (message_depth <= 0) gen_fatal(1, "negative message depth!");
  message_depth--;
}

i32 STPTransport::messageDepth() { return message_depth; }
i32 STPTransport::flushCount() { return flush_count; }

void STPTransport::pushConversation(u32 conversation, u32 depth, u32 flags) {
  conversation_stack.push_back({(u16)(conversation >> 16), (u16)(conversation & 0xFFFF), depth, flags});
}

void STPTransport::popConversation() {
  if (!conversation_stack.empty()) conversation_stack.pop_back();
  if (conversation_stack.empty()) base_record.counter = 0;
}

void STPTransport::freeConversationRecords() { std::vector<ConversationRecord>().swap(conversation_stack); }

void STPTransport::setStartCookie(u16 cookie) { base_record.cookie = cookie; }

STPMessage *STPTransport::newMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 flags) {
  const ConversationRecord &record = current_record();
  return STPMessage::create(senderRN, receiverRN, type, id, 0, flags, conversation_word(record), record.depth + 1);
}

STPMessage *STPTransport::newBinaryMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 flags) {
  return newMessage(senderRN, receiverRN, type, id, flags);
}

STPMessage *STPTransport::newReply(u32 senderRN, u32 receiverRN, u32 answeredSequence, u32 flags) {
  const ConversationRecord &record = top_record();
  return STPMessage::create(senderRN, receiverRN, STP_MSG_REPLY, STP_ID_BY_NAME, answeredSequence, flags,
                            conversation_word(record), record.depth);
}

// ---- listeners and dispatch ----------------------------------------------

// A listener that takes an RN pair ends the cut of an earlier channel on it.
void STPTransport::addListener(u32 senderRN, u32 receiverRN, ResponseListener *listener, u32 type) {
  if (listener == nullptr) return;
  listeners_.push_back({senderRN, receiverRN, type, listener});
  cut_.erase(channelOf(senderRN, receiverRN));
}

void STPTransport::removeListener(ResponseListener *listener) {
  listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(),
                                  [listener](const ListenerEntry &entry) { return entry.listener == listener; }),
                   listeners_.end());
}

u32 STPTransport::countListeners(u32 senderRN, u32 receiverRN, u32 type) const {
  u32 count = 0;
  for (const ListenerEntry &entry : listeners_) {
    if (entry.senderRN == senderRN && entry.receiverRN == receiverRN && entry.type == type) count++;
  }
  return count;
}

bool STPTransport::listenerRegistered(const ListenerEntry &wanted) const {
  for (const ListenerEntry &entry : listeners_) {
    if (entry.senderRN == wanted.senderRN && entry.receiverRN == wanted.receiverRN && entry.type == wanted.type &&
        entry.listener == wanted.listener) {
      return true;
    }
  }
  return false;
}

bool STPTransport::isAwaited(u32 sequence) const {
  return std::find(awaited_.begin(), awaited_.end(), sequence) != awaited_.end();
}

bool STPTransport::isExpected(u32 sequence) const {
  return std::find(expected_.begin(), expected_.end(), sequence) != expected_.end();
}

// A reply kept for a request in flight holds back later messages of its
// sender and depth until its waiter takes it, so that they follow it.
void STPTransport::countReplyDepth(const STPMessage *message, i32 delta) {
  u64 key = depthKey(message);
  u32 &count = responseDepths_[key];
  count = (u32)((i64)count + delta);
  if (count == 0) responseDepths_.erase(key);
  responsesVersion_++;
}

void STPTransport::expectReply(u32 sequence) {
  if (isExpected(sequence)) return;
  expected_.push_back(sequence);
  for (const STPMessage *message : responses_.messages) {
    if (message->answeredSequence() == sequence) countReplyDepth(message, 1);
  }
}

void STPTransport::stopExpecting(u32 sequence) {
  auto found = std::find(expected_.begin(), expected_.end(), sequence);
  if (found == expected_.end()) return;
  expected_.erase(found);
  for (const STPMessage *message : responses_.messages) {
    if (message->answeredSequence() == sequence) countReplyDepth(message, -1);
  }
}

void STPTransport::dispatch(STPMessage *message) {
  switch (message->type()) {
    case STP_MSG_IGNORED:
      delete message;
      return;
    case STP_MSG_SYNC:
      keepSync(message->senderRN(), message->receiverRN());
      delete message;
      return;
    case STP_MSG_CHANNEL:
      gen_warning("Channels are not supported.");
      delete message;
      return;
    default:
      break;
  }
  bool awaited = message->answeredSequence() != 0 && isAwaited(message->answeredSequence());
  u32 count = countListeners(message->senderRN(), message->receiverRN(), message->type());
  bool deliverNow = count == 1 && !awaited;
  if (count == 1) {
    for (const ListenerEntry &entry : listeners_) {
      if (entry.senderRN != message->senderRN() || entry.receiverRN != message->receiverRN() ||
          entry.type != message->type()) {
        continue;
      }
      ResponseListener *listener = entry.listener;
      // The handler may change the table; entry is not used after the call.
      if (!listener->handleMessage(message, deliverNow)) {
        holdPending(message);
        return;
      }
      break;
    }
  } else if (count > 1) {
    std::vector<ListenerEntry> snapshot;
    for (const ListenerEntry &entry : listeners_) {
      if (entry.senderRN == message->senderRN() && entry.receiverRN == message->receiverRN() &&
          entry.type == message->type()) {
        snapshot.push_back(entry);
      }
    }
    for (const ListenerEntry &entry : snapshot) {
      if (listenerRegistered(entry)) entry.listener->handleMessage(message, deliverNow);
    }
  }
  if (count > 0 && !awaited) {
    delete message;
  } else if (message->answeredSequence() != 0) {
    keepBounded(&responses_, message, "replies nobody awaits",
                "[handleRead]: replies nobody awaits above 128 MiB");
  } else {
    keepBounded(&unclaimed_, message, "messages without a listener",
                "[handleRead]: messages without a listener above 128 MiB");
  }
}

u64 STPTransport::depthKey(const STPMessage *message) {
  return (u64)message->senderRN() << 32 | (message->depth() & 0xFFFF);
}

// Messages that nobody may ever ask for are kept up to a count, the oldest
// going first, and up to a number of bytes, beyond which the peer loses its
// connection: it sends what nobody asked for faster than it could matter.
void STPTransport::keepBounded(KeptList *list, STPMessage *message, const char *what, const char *overflow) {
  list->messages.push_back(message);
  list->bytes += kept_size(message);
  if (list == &responses_ && isExpected(message->answeredSequence())) countReplyDepth(message, 1);
  if (list->messages.size() > kKeptMessagesLimit) {
    if (!list->dropTold) {
      gen_warning("STP connection: more than %u %s; dropping the oldest\n", kKeptMessagesLimit, what);
    }
    list->dropTold = 1;
    delete takeKept(list, 0);
  }
  if (list->bytes > kKeptBytesLimit) passBound(largestKeeper(*list), overflow);
}

STPMessage *STPTransport::takeKept(KeptList *list, size_t index) {
  STPMessage *message = list->messages[index];
  list->messages.erase(list->messages.begin() + (ptrdiff_t)index);
  list->bytes -= kept_size(message);
  if (list == &responses_ && isExpected(message->answeredSequence())) countReplyDepth(message, -1);
  return message;
}

void STPTransport::clearKept() {
  for (KeptList *list : {&responses_, &unclaimed_}) {
    for (STPMessage *message : list->messages) delete message;
    list->messages.clear();
    list->bytes = 0;
    list->dropTold = 0;
  }
  responseDepths_.clear();
  responsesVersion_++;
  syncs_.clear();
}

// Only a sync wait takes syncs, and a peer answers each of ours with one: a
// peer that sends many more is not waited for.
void STPTransport::keepSync(u32 senderRN, u32 receiverRN) {
  syncs_.push_back({senderRN, receiverRN});
  if (syncs_.size() > kKeptSyncsLimit)
    passBound(largestSyncKeeper(), "[handleRead]: more than 1024 sync frames nobody waited for");
}

// Held messages are delivered later, so none may be dropped; a peer that
// sends more than the limit while a wait holds them loses its connection.
void STPTransport::holdPending(STPMessage *message) {
  pending_.push_back(message);
  pendingEdits_++;
  // Held under another state (a send's flush, say) than the one the others
  // were looked at under, it has not been looked at under that one.
  if (!(waitState() == examinedState_)) pendingExamined_ = 0;
  u64 held = countHeld(message, 1);
  if (held > kHeldShareBytes && canCut(channelOf(message))) {
    passBound(channelOf(message), "[handleRead]: held messages of one channel above 64 MiB");
  } else if (pendingBytes_ > kHeldBytesLimit) {
    passBound(largestHolder(), "[handleRead]: held messages above 256 MiB");
  }
}

// Counted by channel only where a channel can be cut off alone; the
// channel's held bytes after the change, 0 elsewhere. A message held before
// the owner came was not counted for its channel.
u64 STPTransport::countHeld(const STPMessage *message, i64 sign) {
  u64 size = kept_size(message);
  pendingBytes_ = sign > 0 ? pendingBytes_ + size : pendingBytes_ - size;
  if (owner_ == nullptr) return 0;
  auto found = heldBy_.emplace(channelOf(message), 0).first;
  found->second = sign > 0 ? found->second + size : found->second - std::min(found->second, size);
  u64 held = found->second;
  if (held == 0) heldBy_.erase(found);
  return held;
}

void STPTransport::dropPending() {
  std::deque<STPMessage *> dropped;
  dropped.swap(pending_);
  pendingHoles_ = 0;
  pendingBytes_ = 0;
  heldBy_.clear();
  pendingEdits_++;
  pendingExamined_ = 0;
  for (STPMessage *message : dropped) {
    if (message != nullptr) dropHeld(message);
  }
}

void STPTransport::dropHeld(STPMessage *message) {
  for (const ListenerEntry &entry : listeners_) {
    if (entry.senderRN == message->senderRN() && entry.receiverRN == message->receiverRN() &&
        entry.type == message->type()) {
      // The listener may go with the call; the table is not walked on.
      entry.listener->dropHeld(message);
      break;
    }
  }
  delete message;
}

// ---- bounds --------------------------------------------------------------

void STPTransport::passBound(u32 senderRN, u32 receiverRN, const char *text) {
  if (!canCut(channelOf(senderRN, receiverRN))) {
    closeOnBound(text);
    return;
  }
  // Whoever held the channel's messages may release this transport.
  addRef();
  cutChannel(channelOf(senderRN, receiverRN));
  owner_->cut(senderRN, receiverRN, text);
  release();
}

bool STPTransport::canCut(u64 channel) const {
  return owner_ != nullptr && owner_->canCut((u32)(channel >> 32), (u32)channel);
}

u64 STPTransport::pausingHeldBytes() const {
  u64 bytes = pendingBytes_;
  if (owner_ == nullptr) return bytes;
  for (const auto &entry : heldBy_) {
    if (canCut(entry.first)) bytes -= std::min(bytes, entry.second);
  }
  return bytes;
}

bool STPTransport::isCut(u32 senderRN, u32 receiverRN) const {
  return cut_.count(channelOf(senderRN, receiverRN)) != 0;
}

void STPTransport::cutChannel(u64 channel) {
  cut_.insert(channel);
  dropKeptOf(&responses_, channel);
  dropKeptOf(&unclaimed_, channel);
  syncs_.erase(std::remove_if(syncs_.begin(), syncs_.end(),
                              [&](const SyncEntry &entry) {
                                return channelOf(entry.senderRN, entry.receiverRN) == channel;
                              }),
               syncs_.end());
  dropHeldOf(channel);
  dropQueuedOf(channel);
}

void STPTransport::dropKeptOf(KeptList *list, u64 channel) {
  for (size_t i = list->messages.size(); i-- > 0;) {
    if (channelOf(list->messages[i]) == channel) delete takeKept(list, i);
  }
}

// A walk over the held messages that is under way sees the list change and
// walks it again.
void STPTransport::dropHeldOf(u64 channel) {
  std::vector<STPMessage *> dropped;
  for (STPMessage *&message : pending_) {
    if (message == nullptr || channelOf(message) != channel) continue;
    countHeld(message, -1);
    dropped.push_back(message);
    message = nullptr;
    pendingHoles_++;
  }
  if (dropped.empty()) return;
  closePendingHoles();
  pendingExamined_ = 0;
  for (STPMessage *message : dropped) dropHeld(message);
}

u64 STPTransport::largestOf(const std::unordered_map<u64, u64> &counts) {
  u64 key = 0, most = 0;
  for (const auto &entry : counts) {
    if (entry.second > most) {
      key = entry.first;
      most = entry.second;
    }
  }
  return key;
}

u64 STPTransport::largestKeeper(const KeptList &list) {
  std::unordered_map<u64, u64> kept;
  for (const STPMessage *message : list.messages) kept[channelOf(message)] += kept_size(message);
  return largestOf(kept);
}

u64 STPTransport::largestSyncKeeper() const {
  std::unordered_map<u64, u64> kept;
  for (const SyncEntry &entry : syncs_) kept[channelOf(entry.senderRN, entry.receiverRN)]++;
  return largestOf(kept);
}

u64 STPTransport::largestHolder() const { return largestOf(heldBy_); }

bool STPTransport::WaitState::operator==(const WaitState &other) const {
  return depth == other.depth && flushes == other.flushes && exclusive == other.exclusive &&
         inConversation == other.inConversation && conversation == other.conversation &&
         conversationDepth == other.conversationDepth && responses == other.responses;
}

STPTransport::WaitState STPTransport::waitState() const {
  WaitState state = {message_depth, flush_count, exclusive_waits, 0, 0, 0, responsesVersion_};
  if (!conversation_stack.empty()) {
    state.inConversation = 1;
    state.conversation = conversation_word(conversation_stack.back());
    state.conversationDepth = conversation_stack.back().depth;
  }
  return state;
}

// Each held message was found not deliverable when it arrived, and the
// rules give the same answer until the wait state changes: only then are
// they looked at again, in arrival order. A delivered message leaves a hole
// rather than being erased, which would move up to half of the list for
// each one delivered from behind many that stay held.
void STPTransport::deliverPending() {
  if (pending_.empty() || flush_count > 0) return;
  WaitState state = waitState();
  if (pendingExamined_ && state == examinedState_) return;
  size_t i = 0;
  while (i < pending_.size() && flush_count == 0 && connected_) {
    STPMessage *message = pending_[i];
    if (message == nullptr || !mayDeliverNow(message)) {
      i++;
      continue;
    }
    pending_[i] = nullptr;
    pendingHoles_++;
    countHeld(message, -1);
    u64 edits = ++pendingEdits_;
    dispatch(message);
    WaitState now = waitState();
    if (pendingEdits_ == edits + 1 && !pending_.empty() && pending_.back() == message) {
      // Refused although the rules allow it: it keeps its place and is not
      // offered again in this walk.
      pending_.pop_back();
      pending_[i] = message;
      pendingHoles_--;
      i++;
    } else if (pendingEdits_ != edits || !(now == state)) {
      // A nested wait delivered some, or the state moved: walk again.
      i = 0;
    }
    state = now;
  }
  closePendingHoles();
  examinedState_ = waitState();
  pendingExamined_ = 1;
}

// An enclosing walk sees the list change and walks it again.
void STPTransport::closePendingHoles() {
  if (pendingHoles_ == 0) return;
  pending_.erase(std::remove(pending_.begin(), pending_.end(), nullptr), pending_.end());
  pendingHoles_ = 0;
  pendingEdits_++;
}

bool STPTransport::mayDeliverNow(const STPMessage *message) const {
  if (flush_count > 0) return false;
  if (message_depth == 0) return true;
  if (message->answeredSequence() != 0) return true;
  // A reply of the message's depth from its sender is kept for a request in
  // flight: the message waits for it to be taken.
  if (responseDepths_.count(depthKey(message)) != 0) return false;
  if (message->flags() & STP_FLAG_DELIVER_IN_NESTED_WAIT) return true;
  if (!(message->flags() & STP_FLAG_HOLD_IN_NESTED_WAIT) && exclusive_waits == 0) return true;
  if (conversation_stack.empty()) return false;
  const ConversationRecord &top = conversation_stack.back();
  return top.cookie == (message->conversation() >> 16) && top.counter == (message->conversation() & 0xFFFF) &&
         (u16)top.depth < (u16)message->depth();
}

bool STPTransport::hasDeliverableInput() {
  if (isDisconnected() || flush_count > 0 || inputPaused()) return false;
  if (in_.length >= 40 && !incompleteFrame_) return true;
  if (pending_.empty() || (pendingExamined_ && waitState() == examinedState_)) return false;
  for (const STPMessage *message : pending_) {
    if (message != nullptr && mayDeliverNow(message)) return true;
  }
  // None is deliverable under this state: say so once, not at every turn.
  examinedState_ = waitState();
  pendingExamined_ = 1;
  return false;
}

bool STPTransport::takeUnclaimed(u32 senderRN, u32 receiverRN, u32 type) {
  for (size_t i = 0; i < unclaimed_.messages.size(); i++) {
    STPMessage *message = unclaimed_.messages[i];
    if (message->senderRN() != senderRN || message->receiverRN() != receiverRN || message->type() != type) continue;
    takeKept(&unclaimed_, i);
    addRef();
    dispatch(message);
    release();
    return true;
  }
  return false;
}

STPMessage *STPTransport::takeResponse(u32 sequence) {
  for (size_t i = 0; i < responses_.messages.size(); i++) {
    if (responses_.messages[i]->answeredSequence() == sequence) return takeKept(&responses_, i);
  }
  return nullptr;
}

// ---- sending and waiting -------------------------------------------------

void STPTransport::waitStep(RetryHandler *handler) {
  if (handler != nullptr) {
    handler->waitOnce();
  } else {
    serviceOnce(this, 10000, nullptr);
  }
}

void STPTransport::flushOutput(RetryHandler *handler) {
  if (handler != nullptr) handler->start();
  u32 limit = handler != nullptr ? handler->timeout() : RetryHandler::NO_TIMEOUT;
  for (;;) {
    u32 before = ut_get_tick_count();
    waitStep(handler);
    sendWaitedMs_ += ut_get_tick_count() - before;
    if (error_.code != STP_ERR_NONE || !hasQueuedOutput()) break;
    if (limit != RetryHandler::NO_TIMEOUT && sendWaitedMs_ >= limit) waitSpent_ = 1;
    if (isBehind() || (handler != nullptr && !handler->shouldRetry())) break;
  }
  if (handler != nullptr) handler->finish();
}

u32 STPTransport::sendMessage(STPMessage *message, RetryHandler *handler, STPError *error) {
  addRef();
  u32 sequence = enqueueFrame(message, true);
  if (sequence == 0) {
    error_.copyTo(error);
    release();
    return 0;
  }
  enterMessage();
  pushConversation(message->conversation(), message->depth(), message->flags());
  if (inProcess_) {
    // No socket to wait for: the peer reads when flushed, or when it is
    // serviced if it gave no flush function.
    flushInProcess();
  } else {
    flush_count++;
    handleWrite(nullptr);
    // A frame that goes out without waiting: the peer has caught up.
    if (!hasQueuedOutput()) {
      sendWaitedMs_ = 0;
      waitSpent_ = 0;
    }
    if (error_.code != STP_ERR_NONE) {
      sequence = 0;
    } else if (hasQueuedOutput()) {
      // A peer that is behind holds nothing more: what does not go out at
      // once stays queued, and the send ends as timed out.
      if (!isBehind()) flushOutput(handler);
      if (error_.code == STP_ERR_NONE && hasQueuedOutput()) {
        error_.set(STP_ERR_TIMEOUT, "[sendMessage]: reached timeout while waiting to send message");
      }
      if (error_.code != STP_ERR_NONE) sequence = 0;
    }
    flush_count--;
    // What is left of the frame stays queued; the message is the caller's.
    keepOutsideFrame();
  }
  if (sequence == 0 || (message->flags() & STP_FLAG_NO_RESPONSE)) {
    leaveMessage();
    popConversation();
  } else {
    expectReply(sequence);
  }
  error_.copyTo(error);
  release();
  return sequence;
}

u32 STPTransport::sendBounded(STPMessage *message, i32 attempts, STPError *error) {
  u32 sequence = enqueueMessage(message);
  if (sequence != 0 && inProcess_) {
    addRef();
    flushInProcess();
    error_.copyTo(error);
    release();
    return sequence;
  }
  for (i32 i = 0; sequence != 0 && i < attempts && hasQueuedOutput() && error_.code == STP_ERR_NONE; i++) {
    handleWrite(nullptr);
  }
  error_.copyTo(error);
  return sequence;
}

STPMessage *STPTransport::awaitResponse(u32 sequence, RetryHandler *handler, RetryCondition *condition,
                                        STPError *error) {
  addRef();
  error_.clear();
  expectReply(sequence);
  STPMessage *reply = takeResponse(sequence);
  if (reply == nullptr) {
    bool exclusive = !conversation_stack.empty() && (conversation_stack.back().flags & STP_FLAG_EXCLUSIVE_WAIT);
    if (exclusive) exclusive_waits++;
    awaited_.push_back(sequence);
    bool installed = handler != nullptr && condition != nullptr && handler->installCondition(condition);
    if (handler != nullptr) handler->start();
    for (;;) {
      waitStep(handler);
      if (error_.code == STP_ERR_NONE) reply = takeResponse(sequence);
      if (error_.code != STP_ERR_NONE || reply != nullptr || isDisconnected()) break;
      if (handler != nullptr && !handler->shouldRetry()) break;
    }
    if (handler != nullptr) handler->finish();
    awaited_.erase(std::remove(awaited_.begin(), awaited_.end(), sequence), awaited_.end());
    if (installed) handler->removeCondition(condition);
    if (exclusive) exclusive_waits--;
  }
  if (reply == nullptr && error_.code == STP_ERR_NONE) {
    if (isDisconnected()) {
      error_.set(STP_ERR_PEER_CLOSED, "[awaitResponse]: connection closed while waiting to receive response");
    } else {
      error_.set(STP_ERR_TIMEOUT, "[awaitResponse]: reached timeout while waiting to receive response");
    }
  }
  stopExpecting(sequence);
  leaveMessage();
  popConversation();
  error_.copyTo(error);
  release();
  return reply;
}

void STPTransport::awaitSync(u32 senderRN, u32 receiverRN, RetryHandler *handler, STPError *error) {
  addRef();
  error_.clear();
  STPMessage *sync = newMessage(senderRN, receiverRN, STP_MSG_SYNC, 0, 0);
  enqueueMessage(sync);
  delete sync;
  // An in-process peer reads only when asked to.
  flushInProcess();
  if (handler != nullptr) handler->start();
  while (error_.code == STP_ERR_NONE) {
    if (!hasQueuedOutput()) {
      auto found = std::find_if(syncs_.begin(), syncs_.end(), [&](const SyncEntry &entry) {
        return entry.senderRN == receiverRN && entry.receiverRN == senderRN;
      });
      if (found != syncs_.end()) {
        syncs_.erase(found);
        break;
      }
    }
    if (isDisconnected()) {
      error_.set(STP_ERR_PEER_CLOSED, "[awaitSync]: connection closed while waiting to receive sync packet");
      break;
    }
    if (handler != nullptr && !handler->shouldRetry()) {
      error_.set(STP_ERR_TIMEOUT, "[awaitSync]: reached timeout while waiting to receive sync packet");
      break;
    }
    waitStep(handler);
  }
  if (handler != nullptr) handler->finish();
  error_.copyTo(error);
  release();
}

// ---- retry handlers and the depth guard ------------------------------------

STPRetryHandler::STPRetryHandler() {}
STPRetryHandler::STPRetryHandler(int timeoutCode) : RetryHandler(timeoutCode) {}
STPRetryHandler::STPRetryHandler(STPTransport *transport) : transport_(transport) {}
STPRetryHandler::STPRetryHandler(STPTransport *transport, int timeoutCode)
    : RetryHandler(timeoutCode), transport_(transport) {}

// A request to end the process (a caught SIGTERM, SIGINT or SIGHUP) ends
// every wait too: a peer that never answers must not hold the end.
bool STPRetryHandler::shouldRetry() {
  return plat_termination_signal() == 0 && RetryHandler::shouldRetry() && transport_ != nullptr &&
         !transport_->isDisconnected() && transport_->error().code == STP_ERR_NONE;
}

void STPRetryHandler::waitOnce() {
  if (transport_ != nullptr) {
    STPTransport::serviceOnce(transport_, 10000, nullptr);
  } else {
    plat_sleep_ms(50);
  }
}

bool STPRetryHandler::isNestable() { return false; }

TimeoutSTPRetryHandler::TimeoutSTPRetryHandler(STPTransport *transport, u32 milliseconds)
    : STPRetryHandler(transport, (int)(milliseconds + 1000000)) {}

STPDepthGuard::STPDepthGuard(bool active) : active_(active ? 1 : 0) {
  if (active_) STPTransport::enterMessage();
}

STPDepthGuard::~STPDepthGuard() {
  if (active_) STPTransport::leaveMessage();
}
