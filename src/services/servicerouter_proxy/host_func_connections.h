// Host-function connections: when this code is loaded as a library into a
// host process, the host drives its services over in-process transports
// and is called back through a function of its own whenever there is
// something for it to read.
#ifndef HOST_FUNC_CONNECTIONS_H
#define HOST_FUNC_CONNECTIONS_H

#include <map>

#include "gen_types.h"
#include "stp_transport.h"
#include "ut_idle.h"

class STPSpecClass;

typedef i32 (*HostFunction)(void *argument);

// Calls the host when the event loop asks it to read, then reads what the
// host wrote.
class HostFuncListener : public SocketListener {
 public:
  // Registers with the event loop; holds a reference to the transport.
  HostFuncListener(HostFunction function, void *argument, STPTransport *transport);
  ~HostFuncListener() override;
  HostFuncListener(const HostFuncListener &) = delete;
  HostFuncListener &operator=(const HostFuncListener &) = delete;

  bool isOpen() override { return false; }
  int getSocket() override { return -1; }
  bool wantsRead() override { return true; }
  bool wantsWrite() override { return false; }
  bool wantsOob() override { return false; }
  bool hasBufferedInput() override { return false; }
  bool isClosed() override { return false; }
  void onReadable() override;
  void onWritable() override {}
  void onOob() override {}
  void onBufferedInput() override {}
  void onClosed() override {}

 private:
  HostFunction function_;
  void *argument_;
  STPTransport *transport_;
};

struct HostFuncConnection {
  HostFuncConnection(STPSpecClass *connection, HostFuncListener *listener, HostFunction function, void *argument);
  // Releases the connection and deletes the listener.
  ~HostFuncConnection();
  HostFuncConnection(const HostFuncConnection &) = delete;
  HostFuncConnection &operator=(const HostFuncConnection &) = delete;

  STPSpecClass *connection;
  HostFuncListener *listener;
  HostFunction function;
  void *argument;
};

class HostFuncConnections {
 public:
  HostFuncConnections() = default;
  ~HostFuncConnections();
  HostFuncConnections(const HostFuncConnections &) = delete;
  HostFuncConnections &operator=(const HostFuncConnections &) = delete;

  // Serves the named global service to the host over an in-process
  // transport bound to the host's side; hands the host this side's queue
  // and read function. The new id, or -1.
  i32 connect(const char *serviceName, const STPInProcessSlots &hostSide, i32 **readOffset, i32 **length,
              i32 **capacity, u8 ***storage, void (**deliver)(void *), void **deliverContext, HostFunction function,
              void *argument);
  bool disconnect(i32 id);
  u32 count() const { return (u32)connections_.size(); }
  STPSpecClass *getConnection(i32 id) const;
  STPTransport *getTransport(i32 id) const;
  // Reads what the host wrote; when an answer waits, calls the host and
  // returns its result (else 0).
  i32 drive(i32 id);

 private:
  i32 counter_ = 0;
  std::map<i32, HostFuncConnection *> connections_;
};

#endif
