// ForwardingSTPLog: sends each STP log record of the process to the service
// router, which keeps them in its own log.
#ifndef FORWARDING_STP_LOG_H
#define FORWARDING_STP_LOG_H

#include "gen_types.h"
#include "stp_log.h"

class ServiceRouter_Proxy;

class ForwardingSTPLog : public STPLog {
 public:
  // The proxy is not counted; it must outlive the log.
  explicit ForwardingSTPLog(ServiceRouter_Proxy *proxy);

  // Time, program, process and the connection's group and RNs.
  void beginConnectionRecord(const STPSpecClass *connection) override;
  void output(const char *text) override;

 private:
  void forward(const char *text);

  ServiceRouter_Proxy *proxy_;
  // Records not forwarded since the router last took what it was sent.
  u64 leftOut_ = 0;
};

#endif
