// What happens to a received message and how a sender waits: listeners,
// the retry handlers that pace the waits, and the depth guard.
//
// The process is single-threaded, so a wait for a send, a reply or a sync
// services the same sockets from inside a handler. The delivery rules of
// STPTransport::mayDeliverNow keep such a nested wait from running handlers
// out of turn: while a flush forces output nothing is delivered; inside a
// handler or wait, replies, messages flagged to deliver in nested waits and
// messages not flagged to hold are delivered, and held ones only when they
// are deeper call-backs of the current conversation. Messages refused for
// now wait in the transport's pending list, in arrival order.
//
// Conversations: every message carries a conversation word (start cookie of
// the opening process << 16 | its conversation counter) and a depth. A
// message made outside any handler opens a new conversation at depth 1; one
// made while handling a message of depth d carries that conversation at
// depth d + 1; a reply keeps the depth of the request.
#ifndef STP_DISPATCH_H
#define STP_DISPATCH_H

#include "gen_types.h"
#include "stp_transport.h"
#include "ut_retryhandler.h"

// How a transport hands a message to its owner.
class ResponseListener {
 public:
  // False when the message was not delivered and is to be offered again
  // later; the transport keeps it meanwhile.
  virtual bool handleMessage(STPMessage *message, bool deliverNow) = 0;
  virtual const char *groupName() = 0;
  // The name of the message for logs, or NULL.
  virtual const char *messageName(STPMessage *message) = 0;
  // A message this listener refused for now will never be delivered: the
  // connection closed. The transport deletes it after the call. Does
  // nothing unless overridden.
  virtual void dropHeld(STPMessage *message);
  virtual ~ResponseListener();
};

// A retry handler whose wait step services its transport once; without a
// transport it sleeps 50 ms. It asks to go on only while the transport is
// connected and without error.
class STPRetryHandler : public RetryHandler {
 public:
  STPRetryHandler();
  explicit STPRetryHandler(int timeoutCode);
  explicit STPRetryHandler(STPTransport *transport);
  STPRetryHandler(STPTransport *transport, int timeoutCode);

  bool shouldRetry() override;
  void waitOnce() override;
  bool isNestable() override;

  STPTransport *transport() const { return transport_; }
  void setTransport(STPTransport *transport) { transport_ = transport; }

 private:
  STPTransport *transport_ = nullptr;
};

// A retry handler limited to a number of milliseconds.
class TimeoutSTPRetryHandler : public STPRetryHandler {
 public:
  TimeoutSTPRetryHandler(STPTransport *transport, u32 milliseconds);
};

// While active, the scope counts as inside a message, so the waits in it
// follow the nested-wait rules.
class STPDepthGuard {
 public:
  explicit STPDepthGuard(bool active);
  ~STPDepthGuard();
  STPDepthGuard(const STPDepthGuard &) = delete;
  STPDepthGuard &operator=(const STPDepthGuard &) = delete;

 private:
  u8 active_;
};

#endif
