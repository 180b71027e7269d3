// ServiceConnectionRecord: one service connection held by the router proxy,
// incoming or requested by this process, with what it owns besides the
// connection: the shared-object service behind it or the direct socket it
// runs over.
#ifndef SERVICE_CONNECTION_RECORD_H
#define SERVICE_CONNECTION_RECORD_H

#include "gen_types.h"

class DirectConnect_STPSocketListener;
class SharedObjectConnection;
class STPSpecClass;

struct ServiceConnectionRecord {
  // Takes a reference to the connection, and over the shared-object
  // connection and the caller's reference to the listener (both may be
  // NULL).
  ServiceConnectionRecord(STPSpecClass *connection, i32 peerPluginId, u8 sharedObject, u8 incoming,
                          SharedObjectConnection *sharedObjectConnection, DirectConnect_STPSocketListener *directListener);
  // Releases the connection, deletes the shared-object connection, closes
  // the direct socket and releases the listener.
  ~ServiceConnectionRecord();
  ServiceConnectionRecord(const ServiceConnectionRecord &) = delete;
  ServiceConnectionRecord &operator=(const ServiceConnectionRecord &) = delete;

  STPSpecClass *connection;
  i32 peerPluginId;  // -1 for a shared-object service
  u8 sharedObject;
  u8 incoming;
  SharedObjectConnection *sharedObjectConnection;
  DirectConnect_STPSocketListener *directListener;
};

// Closes the direct socket the listener watches and drops one reference to
// the listener; NULL does nothing.
void release_direct_listener(DirectConnect_STPSocketListener *listener);

#endif
