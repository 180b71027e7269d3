/*
 * Applies switch changes from both sides to xswitch_values. The state manager's changes enter
 * through xswitch_on_whiteboard_change, which stores them and applies the implications. Local
 * changes enter through xswitch_set, which stores them and then publishes them through
 * xswitch_client or, while that is null, queues them in xswitch_pending.
 * xswitch_connect_whiteboard creates the client and drains the queue; disconnecting deletes the
 * client, so that later changes queue again.
 */
#include "xswitch_sync.h"

#include "gen_alloc.h"
#include "gen_string.h"
#include "tcs_services.h"
#include "xswitch.h"

XSwitchClient *xswitch_client = nullptr;
UTList xswitch_pending;

namespace {

const char group_name[] = "XSwitch";

// The list stores plain integers, so the pointer that xswitch_set cast to uintptr_t is cast back
// here.
XSwitchChange *change_of(UTListNode *node) {
  return reinterpret_cast<XSwitchChange *>(static_cast<UTListValueNode *>(node)->value);
}

// At exit the queue gives back its nodes and the changes they still hold.
struct PendingRelease {
  // Defined after xswitch_pending, this object is destroyed before it, so the list still exists
  // here.
  ~PendingRelease() {
    for (UTListNode *node = xswitch_pending.head; node != nullptr; node = node->next) delete change_of(node);
    xswitch_pending.deleteAll();
  }
} pending_release;

// Any non-zero value counts as on, so 5 is stored like 1.
void store(int n, u8 value) { xswitch_values[n] = value != 0; }

}  // namespace

void XSwitchClient::publish(const char *name, u8 value) {
  if (whiteboard_ != nullptr) whiteboard_->setBool(group_name, name, value, 1);
}

void XSwitchClient::publishNumber(int n, u8 value) {
  const char *name = xswitch_name(n);
  if (name != nullptr) publish(name, value);
}

XSwitchChange::XSwitchChange(const char *name, u8 value) : name_(gen_strdup(name)), value_(value) {}

XSwitchChange::XSwitchChange(const XSwitchChange &other) : name_(gen_strdup(other.name_)), value_(other.value_) {}

XSwitchChange &XSwitchChange::operator=(const XSwitchChange &other) {
  // Without this test a self-assignment would free the name and then copy from the freed string.
  if (this != &other) {
    gen_free_hook(name_);
    name_ = gen_strdup(other.name_);
    value_ = other.value_;
  }
  return *this;
}

XSwitchChange::~XSwitchChange() { gen_free_hook(name_); }

// The current values are asked for under the caller's retry handler: a
// state manager that takes the connection and never answers would otherwise
// hold the start-up for ever.
XSwitchClient *xswitch_subscribe(RetryHandler *retry, u8 broadcastChanges, u8 quiet) {
  WhiteBoardService *whiteboard = whiteboard_service;
  if (router_proxy_service == nullptr || whiteboard == nullptr) return nullptr;
  u8 requestChanges = router_proxy_service->isLaunchedByServiceRouter();
  // The listener goes in before the request, so the values that arrive while it waits are already
  // applied.
  whiteboard->addBoolListener(group_name, xswitch_on_whiteboard_change);
  if (!whiteboard->registerGroup(group_name, broadcastChanges, 0, nullptr, 0, quiet)) return nullptr;
  if (requestChanges && !whiteboard->requestChangesInGroup(group_name, retry, quiet)) return nullptr;
  return new XSwitchClient(whiteboard);
}

bool xswitch_connect_whiteboard(RetryHandler *retry, u8 broadcastChanges, u8 quiet) {
  xswitch_client = xswitch_subscribe(retry, broadcastChanges, quiet);
  if (xswitch_client == nullptr) return false;
  while (xswitch_pending.head != nullptr) {
    UTListNode *node = xswitch_pending.head;
    XSwitchChange *change = change_of(node);
    int n = xswitch_lookup(change->getName());
    // The state manager's values may have overwritten this switch during the subscription, so the
    // queued change is stored again and wins.
    if (n >= 0) store(n, change->getValue());
    xswitch_client->publish(change->getName(), change->getValue());
    delete change;
    xswitch_pending.erase(node);
  }
  return true;
}

void xswitch_on_whiteboard_change(const char *, const char *name, u8 value) {
  int n = xswitch_lookup(name);
  // Switch 0 and unknown names store nothing; comparing with value != 0 makes 2 equal to a stored
  // 1.
  if (n >= 1 && xswitch_values[n] != (value != 0)) store(n, value);
  xswitch_apply_implications();
}

bool xswitch_set(const char *name, u8 value) {
  int n = xswitch_lookup(name);
  if (n < 0) return false;
  if (xswitch_values[n] == (value != 0)) return true;
  store(n, value);
  if (xswitch_client == nullptr)
    xswitch_pending.pushBack(UTList::newValueNode(reinterpret_cast<uintptr_t>(new XSwitchChange(name, value))));
  else
    xswitch_client->publish(name, value);
  return true;
}

bool xswitch_set_number(int n, u8 value) {
  const char *name = xswitch_name(n);
  return name != nullptr && xswitch_set(name, value);
}

void xswitch_delete_client(XSwitchClient **slot) {
  delete *slot;
  *slot = nullptr;
}

void xswitch_disconnect_whiteboard(void) {
  if (xswitch_client != nullptr) xswitch_delete_client(&xswitch_client);
}
