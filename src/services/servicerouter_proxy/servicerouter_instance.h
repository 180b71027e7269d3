// Finding the service router of this user and machine. A running router
// announces itself in an instance file in the temporary directory, named
// after a router identity: the zone chosen on the command line, or a digest
// of the installation, the user and the host. The file holds the router's
// "Port" and "Pid"; its lock file serialises the clients of one identity, so
// that two clients never start two routers. The writer is the router's side
// of the same format, for any router put in place of the real one.
#ifndef SERVICEROUTER_INSTANCE_H
#define SERVICEROUTER_INSTANCE_H

#include "gen_lockfile.h"
#include "gen_types.h"

// The locks a client holds on the instance files of one identity.
struct ServiceRouterLocks {
  u8 first_taken;
  u8 second_taken;
  GenLock *first;
  GenLock *second;
  // Set when a lock failed because the files cannot be trusted (another
  // user's lock, a temporary directory open to others): they name no router.
  u8 untrusted;
};

class ServiceRouterInstance {
 public:
  // The identity (a new string): the zone when one is given, else the digest
  // of the directory (the installation without one), the name, the router
  // program's time stamp, the user and the host. case_fold gives the variant
  // with the directory in lower case.
  static char *identity(const char *zone, const char *name, const char *directory, u8 case_fold);
  // The instance file of an identity: "svc", then "_" and the identity when
  // it is not empty, in the temporary directory. A new string.
  static char *filePath(const char *identity);
  static char *tempDir();
  static char *md5Hex(const char *text);

  // Locks the instance files of both variants (one when they name the same
  // file), each for up to 20 seconds. False when a lock cannot be had; at
  // once, with state->untrusted set and a warning, when the temporary
  // directory may be written by others or another user owns a lock's file.
  static bool lock(ServiceRouterLocks *state, const char *zone, const char *name, const char *directory);
  // Releases what state holds; false when a release failed.
  static bool unlock(ServiceRouterLocks *state);
  // The port (1 to 65535) of a live router announced for the identity in a
  // file of this user's, in a temporary directory closed to others (or
  // sticky); else 0, with a warning for a file or directory not trusted.
  static i32 findPort(const char *zone, const char *name, const char *directory);
  static void removeFiles(const char *zone, const char *name, const char *directory);

  // Writes the instance files naming port and this process.
  ServiceRouterInstance(i32 port, const char *zone, const char *name, const char *directory);
  ~ServiceRouterInstance();
  ServiceRouterInstance(const ServiceRouterInstance &) = delete;
  ServiceRouterInstance &operator=(const ServiceRouterInstance &) = delete;

  // Nested locking with a single attempt; only the outermost level locks
  // and unlocks. *hard_failure tells that trying again cannot help.
  bool lockNested(u8 *hard_failure);
  bool unlockNested();
  // Removes the instance files this writer wrote, each only while its name
  // still gives that file: another router may have written its own under
  // the name since. Under lockNested no writer that locks comes in between.
  void removeOwnFiles();

 private:
  GenLock *first_ = nullptr;
  GenLock *second_ = nullptr;
  i32 nesting_ = 0;
  char *folded_;
  char *exact_;  // nullptr when it equals the folded identity
  // The files written for the folded and the exact identity.
  struct WrittenFile {
    bool placed = false;
    u64 device = 0;
    u64 inode = 0;
  };
  WrittenFile written_[2];
};

#endif
