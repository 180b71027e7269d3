// DirectConnect_STPSocketListener: watches the listening transport of a
// direct connection offered to another plugin and accepts the plugin when
// it arrives. Shared by the side that opened the transport and the service
// connection record that keeps it, hence its own reference count.
#ifndef DIRECT_CONNECT_LISTENER_H
#define DIRECT_CONNECT_LISTENER_H

#include "gen_types.h"
#include "stp_transport.h"

class STPLog;
class STPSpecClass;

class DirectConnect_STPSocketListener : public STPSocketListener {
 public:
  // Starts with one reference; holds one on the proxy. log may be NULL.
  DirectConnect_STPSocketListener(STPTransport *transport, STPSpecClass *proxy, STPLog *log);
  // Ends the process when references are still held.
  ~DirectConnect_STPSocketListener() override;
  DirectConnect_STPSocketListener(const DirectConnect_STPSocketListener &) = delete;
  DirectConnect_STPSocketListener &operator=(const DirectConnect_STPSocketListener &) = delete;

  void addRef() { refCount_++; }
  // The release that takes the count below 1 deletes the listener.
  void release();

  // Accepts the peer and reports the outcome to the log.
  void onReadable() override;

 private:
  void report(const STPError &error, bool accepted);

  STPSpecClass *proxy_;
  i32 refCount_ = 1;
  STPLog *log_;
};

#endif
