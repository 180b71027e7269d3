/*
 * Accepts a direct connection when its listening transport becomes readable, and logs the outcome
 * under the proxy's name. The listener counts its own references and holds one on the proxy from
 * construction to destruction, so the proxy is still there for each report.
 */
#include "direct_connect_listener.h"

#include "gen_exit.h"
#include "stp_log.h"
#include "stp_specclass.h"

DirectConnect_STPSocketListener::DirectConnect_STPSocketListener(STPTransport *transport, STPSpecClass *proxy,
                                                                 STPLog *log)
    : STPSocketListener(transport), proxy_(proxy), log_(log) {
  proxy_->addRef();
}

DirectConnect_STPSocketListener::~DirectConnect_STPSocketListener() {
  // The count is 0 only when release has given up the last reference, so deleting the listener
  // directly ends the process here.
  if (refCount_ != 0) gen_fatal(1, "Improper use of reference counting on DirectConnect object.\n");
  proxy_->release();
}

void DirectConnect_STPSocketListener::release() {
  if (--refCount_ < 1) delete this;
}

// The reference keeps the listener alive while the transport's handlers run.
void DirectConnect_STPSocketListener::onReadable() {
  addRef();
  transport()->handleRead(nullptr);
  // handleRead may have ended the listening, so the state is asked again before accepting.
  if (transport()->isListening()) {
    STPError error;
    bool accepted = transport()->tryAccept(true, &error);
    report(error, accepted);
  }
  // This may delete the listener, so no member may be used after it.
  release();
}

void DirectConnect_STPSocketListener::report(const STPError &error, bool accepted) {
  if (log_ == nullptr) return;
  STPLog::logStart(log_, proxy_);
  if (accepted && error.code == STP_ERR_NONE) {
    log_->append("Accepted direct connection.\n");
  } else {
    // Built up in pieces, for example "Failed to accept direct connection: Error code 5:
    // refused."; the code and the message are left out when there are none.
    log_->append("Failed to accept direct connection");
    if (error.code != STP_ERR_NONE) {
      log_->printf(": Error code %d", (int)error.code);
      if (error.message != nullptr && error.message[0] != '\0') log_->printf(": %s", error.message);
    }
    log_->append(".\n");
  }
  STPLog::logEnd(log_, proxy_->getName());
}
