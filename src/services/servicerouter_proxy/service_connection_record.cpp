/*
 * Ties the lifetime of a service connection to the objects behind it, which are given up together
 * when the record is deleted.
 */
#include "service_connection_record.h"

#include "direct_connect_listener.h"
#include "shared_object_connection.h"
#include "stp_specclass.h"

ServiceConnectionRecord::ServiceConnectionRecord(STPSpecClass *connection, i32 peerPluginId, u8 sharedObject,
                                                 u8 incoming, SharedObjectConnection *sharedObjectConnection,
                                                 DirectConnect_STPSocketListener *directListener)
    : connection(connection),
      peerPluginId(peerPluginId),
      sharedObject(sharedObject),
      incoming(incoming),
      sharedObjectConnection(sharedObjectConnection),
      directListener(directListener) {
  connection->addRef();
}

ServiceConnectionRecord::~ServiceConnectionRecord() {
  // Released before the shared object and the socket behind it are taken down.
  connection->release();
  delete sharedObjectConnection;
  release_direct_listener(directListener);
}

void release_direct_listener(DirectConnect_STPSocketListener *listener) {
  if (listener == nullptr) return;
  // Disconnecting needs the listener to reach its transport, so the reference is dropped last.
  listener->transport()->disconnect(nullptr);
  listener->release();
}
