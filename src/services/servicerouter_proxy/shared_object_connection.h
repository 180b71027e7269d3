// SharedObjectConnection: a service that lives in a shared library, reached
// over an in-process transport instead of a socket. The library gets the
// addresses of this side's output queue and gives back those of its own;
// each side then reads the other's queue directly.
#ifndef SHARED_OBJECT_CONNECTION_H
#define SHARED_OBJECT_CONNECTION_H

#include "gen_types.h"

class STPSpecClass;
class STPTransport;

// The entry points a service library exports. initializeService gets the
// service name, this side's output queue (read offset, unread length,
// capacity, storage), the function that makes this side read and its
// context, six out words for the library's side of the same (its queue and
// its read function with context), the function to call with the id when
// it has written, the id and the library's file name; it returns the
// service handle, -1 on failure.
extern "C" {
typedef i32 (*SharedObjectInitializeFn)(const char *serviceName, i32 *readOffset, i32 *length, i32 *capacity,
                                        u8 **storage, void (*deliver)(void *), void *deliverContext,
                                        i32 **peerReadOffset, i32 **peerLength, i32 **peerCapacity,
                                        u8 ***peerStorage, void (**peerDeliver)(void *), void **peerContext,
                                        void (*onHostData)(i32 id), i32 id, const char *fileName);
typedef i32 (*SharedObjectNegotiateFn)(i32 handle);
typedef void (*SharedObjectShutdownFn)(i32 handle);
typedef void (*SharedObjectDriveIdleFn)(i32 handle);
}

class SharedObjectConnection {
 public:
  SharedObjectConnection();
  // Shuts the service down and lets go of client and transport; the
  // library stays loaded.
  virtual ~SharedObjectConnection();
  SharedObjectConnection(const SharedObjectConnection &) = delete;
  SharedObjectConnection &operator=(const SharedObjectConnection &) = delete;

  // Loads the library (as named, then with ".dll", then with ".so"),
  // starts the service and negotiates the client with it.
  bool load(const char *libraryName, const char *serviceName, STPSpecClass *client);

  i32 getId() const { return id_; }
  STPTransport *getTransport() const { return transport_; }
  const char *getFileName() const { return fileName_; }

  // The library has written: the transport reads it.
  static void onHostData(i32 id);

  static void registerById(SharedObjectConnection *connection);
  static void unregisterById(i32 id);
  static SharedObjectConnection *findById(i32 id);

 private:
  bool openLibrary(const char *libraryName);
  bool resolveEntryPoints();
  bool startService(const char *serviceName);
  bool negotiateClient();

  STPTransport *transport_ = nullptr;
  STPSpecClass *client_ = nullptr;
  char *fileName_ = nullptr;
  void *library_ = nullptr;
  i32 serviceHandle_ = -1;
  i32 id_ = 0;
  SharedObjectInitializeFn initializeService_ = nullptr;
  SharedObjectNegotiateFn negotiate_ = nullptr;
  SharedObjectShutdownFn shutdownService_ = nullptr;
  SharedObjectDriveIdleFn driveIdle_ = nullptr;
};

#endif
