#include "forwarding_stp_log.h"

#include <stdio.h>

#include "gen_alloc.h"
#include "gen_process.h"
#include "genout.h"
#include "servicerouter_proxy.h"
#include "stp_transport.h"

ForwardingSTPLog::ForwardingSTPLog(ServiceRouter_Proxy *proxy) : proxy_(proxy) {}

void ForwardingSTPLog::beginConnectionRecord(const STPSpecClass *connection) {
  char *time = STPLog::newTimestampString();
  const char *program = gen_getprogname();
  const char *group = connection->getGroupName();
  printf("%s: %s(%d): %s(%d,%d): ", time, program != nullptr ? program : "", (i32)gen_getpid(),
         group != nullptr ? group : "",
         (i32)connection->getLocalRN(), (i32)connection->getRemoteRN());
  gen_free_hook(time);
}

// A router that has fallen behind with what it is sent gets no records
// until it has caught up: they would pile up until its connection is closed
// for a bound. The first record it gets then says how many were left out.
void ForwardingSTPLog::output(const char *text) {
  STPTransport *router = proxy_->STPSpecClass::getTransport();
  if (router != nullptr && router->isBehind()) {
    leftOut_++;
    return;
  }
  if (leftOut_ != 0) {
    char note[96];
    snprintf(note, sizeof note, "%llu log records were left out: the router did not take what it was sent.\n",
             (unsigned long long)leftOut_);
    leftOut_ = 0;
    forward(note);
  }
  forward(text);
}

// When this log is also the router connection's send log, the send below
// would log itself and forward that record again, without end; and starting
// that record would wipe the text being sent. So the forwarding send is not
// logged here.
void ForwardingSTPLog::forward(const char *text) {
  bool logsRouterSends = proxy_->sendLog() == this;
  if (logsRouterSends) proxy_->setSendLog(nullptr);
  proxy_->LogMessageEvent(text, 0, nullptr, nullptr);
  if (logsRouterSends) proxy_->setSendLog(this);
}
