// Keeps the feature switches in step with the state manager's group
// "XSwitch": changes from the state manager are applied as they arrive, and
// changes made here are published, or queued until the subscription exists.
#ifndef XSWITCH_SYNC_H
#define XSWITCH_SYNC_H

#include "gen_types.h"
#include "ut_list.h"

class RetryHandler;
class WhiteBoardService;

// Publishes switch changes through the process-wide state-manager client.
class XSwitchClient {
 public:
  explicit XSwitchClient(WhiteBoardService *whiteboard) : whiteboard_(whiteboard) {}
  // Send errors are ignored.
  void publish(const char *name, u8 value);
  // Nothing for a number without a name.
  void publishNumber(int n, u8 value);

 private:
  WhiteBoardService *whiteboard_;
};

// One change waiting for the subscription; it owns a copy of the name.
class XSwitchChange {
 public:
  XSwitchChange() {}
  XSwitchChange(const char *name, u8 value);
  XSwitchChange(const XSwitchChange &other);
  XSwitchChange &operator=(const XSwitchChange &other);
  ~XSwitchChange();

  const char *getName() const { return name_; }
  u8 getValue() const { return value_; }
  void setValue(u8 value) { value_ = value; }

 private:
  char *name_ = nullptr;
  u8 value_ = 0;
};

// A counted array of changes that owns its elements (an array of new[]).
class XSwitchChangeList {
 public:
  XSwitchChangeList() {}
  // Takes over items.
  XSwitchChangeList(u32 count, XSwitchChange *items) : count_(count), items_(items) {}
  ~XSwitchChangeList() { delete[] items_; }
  // One owner per array.
  XSwitchChangeList(const XSwitchChangeList &) = delete;
  XSwitchChangeList &operator=(const XSwitchChangeList &) = delete;

  u32 getCount() const { return count_; }
  XSwitchChange *getItems() const { return items_; }

 private:
  u32 count_ = 0;
  XSwitchChange *items_ = nullptr;
};

// The subscription; NULL until one succeeds.
extern XSwitchClient *xswitch_client;
// Changes made before the subscription, oldest first: value nodes that point
// to XSwitchChange objects.
extern UTList xswitch_pending;

// Subscribes, then applies and publishes the queued changes in order. False,
// leaving the queue as it is, when there is no router proxy or the group
// cannot be registered. The retry handler is not used.
bool xswitch_connect_whiteboard(RetryHandler *retry, u8 broadcastChanges, u8 quiet);
// Registers the listener and the group; when the process was launched by the
// service router, the state manager's current values arrive first, waited
// for under retry. A new client, or NULL.
XSwitchClient *xswitch_subscribe(RetryHandler *retry, u8 broadcastChanges, u8 quiet);
// The listener of "XSwitch": stores a changed value of switches 1 and up,
// then re-derives the dependent switches, also when nothing was stored.
void xswitch_on_whiteboard_change(const char *group, const char *name, u8 value);
// Changes a switch here; false when the name names none. A change to the
// value the switch has is neither published nor queued.
bool xswitch_set(const char *name, u8 value);
// False, changing nothing, when switch n has no name.
bool xswitch_set_number(int n, u8 value);
// Back to queuing; the listener stays registered.
void xswitch_disconnect_whiteboard(void);
void xswitch_delete_client(XSwitchClient **slot);

#endif
