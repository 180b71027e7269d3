/*
 * Drives the main loop of a program that has a global router proxy. Each pass runs actions and
 * callbacks, then idlers and timers, then waits, after which the exit conditions are asked. Their
 * consent does not end the loop itself: it makes the proxy disconnect, and the loop ends when the
 * proxy is gone or no longer alive. Objects can register themselves process-wide; a loop copies
 * the registered conditions when constructed, but looks up registered actions and the sleep time
 * on each pass.
 */
#include "svc_event_loop.h"

#include <algorithm>

#include "servicerouter_proxy.h"
#include "ut_idle.h"
#include "ut_time.h"

namespace {

const i32 DEFAULT_SLEEP_MS = 1000;
// A router that has not answered a disconnect request within this time is
// asked again.
const i32 DISCONNECT_REPEAT_MS = 30000;

std::vector<ExitCondition *> &registered_exit_conditions() {
  // Allocated and never deleted, so that conditions with static lifetime can still remove
  // themselves while the program ends, whatever the order of destruction.
  static std::vector<ExitCondition *> *conditions = new std::vector<ExitCondition *>();
  return *conditions;
}

std::vector<LoopAction *> &registered_loop_actions() {
  static std::vector<LoopAction *> *actions = new std::vector<LoopAction *>();
  return *actions;
}

SleepTime *registered_sleep_time;

template <typename T>
bool remove_entry(std::vector<T> *list, T entry) {
  auto found = std::find(list->begin(), list->end(), entry);
  if (found == list->end()) return false;
  // Removes the first match only, so an entry added twice has to be removed twice.
  list->erase(found);
  return true;
}

}  // namespace

ExitCondition::ExitCondition(u8 registerIt) {
  if (registerIt) registered_exit_conditions().push_back(this);
}

// A destroyed condition must not reach the loops constructed later.
ExitCondition::~ExitCondition() { remove_entry(&registered_exit_conditions(), this); }

LoopAction::LoopAction(u8 registerIt) : registered_(registerIt) {
  if (registered_) registered_loop_actions().push_back(this);
}

LoopAction::~LoopAction() {
  if (registered_) remove_entry(&registered_loop_actions(), this);
}

SleepTime::SleepTime(u8 registerIt) : registered_(registerIt) {
  // The latest registration replaces the one before. Destroying the current one leaves none; the
  // earlier one does not come back.
  if (registered_) registered_sleep_time = this;
}

SleepTime::~SleepTime() {
  if (registered_sleep_time == this) registered_sleep_time = nullptr;
}

Svc_EventLoop::Svc_EventLoop() : exitConditions_(registered_exit_conditions()) {}

Svc_EventLoop::~Svc_EventLoop() {
  for (CleanupAction *action : cleanupActions_) action->run();
  for (CleanupCallback callback : cleanupCallbacks_) callback();
}

bool Svc_EventLoop::run() {
  bool disconnectAsked = false;
  u32 askedAt = 0;
  ServiceRouter_Proxy *proxy;
  while ((proxy = ServiceRouter_Proxy::global()) != nullptr && proxy->isAlive()) {
    runOnce();
    if (!shouldExit()) {
      // A withdrawn consent forgets the earlier request, so the next consent asks for a disconnect
      // at once.
      disconnectAsked = false;
      continue;
    }
    u32 now = ut_get_tick_count();
    // The unsigned difference stays right when the tick counter wraps: asked at 0xFFFFFF00 and now
    // at 0x00000100 gives 512 ms, which is below the limit, so the loop goes on without asking
    // again.
    if (disconnectAsked && (i32)(now - askedAt) < DISCONNECT_REPEAT_MS) continue;
    ServiceRouter_Proxy::global()->disconnect(nullptr);
    disconnectAsked = true;
    askedAt = now;
  }
  return true;
}

// Each list is walked over a copy, so that an action may remove itself.
void Svc_EventLoop::runOnce() {
  std::vector<LoopAction *> own = loopActions_;
  for (LoopAction *action : own) action->run();
  std::vector<LoopCallback> callbacks = loopCallbacks_;
  for (LoopCallback callback : callbacks) callback();
  std::vector<LoopAction *> shared = registered_loop_actions();
  for (LoopAction *action : shared) action->run();
  IdleNotifier *notifier = IdleNotifier::instance();
  notifier->notifyIdlers(false);
  notifier->runTimers(false);
  notifier->wait(getSleepTime(), true, true);
}

i32 Svc_EventLoop::getSleepTime() {
  // The loop's own object comes first, then its callback, then the registered object, then the
  // default. Setting either of the first two to null lets the next in line decide.
  if (sleepTime_ != nullptr) return sleepTime_->getSleepTime();
  if (sleepTimeCallback_ != nullptr) return sleepTimeCallback_();
  if (registered_sleep_time != nullptr) return registered_sleep_time->getSleepTime();
  return DEFAULT_SLEEP_MS;
}

// Every condition is asked before the callbacks.
bool Svc_EventLoop::shouldExit() {
  // One forced exit outweighs any refusal, so this pass is completed before okToExit is asked.
  // Without conditions and callbacks the answer is true, and run asks for the disconnect after its
  // first pass.
  for (ExitCondition *condition : exitConditions_)
    if (condition->forceExit()) return true;
  for (ExitCondition *condition : exitConditions_)
    if (!condition->okToExit()) return false;
  for (ExitCallback callback : exitCallbacks_)
    if (!callback()) return false;
  return true;
}

bool Svc_EventLoop::addExitCondition(ExitCondition *condition) {
  exitConditions_.push_back(condition);
  return true;
}

bool Svc_EventLoop::removeExitCondition(ExitCondition *condition) { return remove_entry(&exitConditions_, condition); }

bool Svc_EventLoop::addExitCallback(ExitCallback callback) {
  exitCallbacks_.push_back(callback);
  return true;
}

bool Svc_EventLoop::removeExitCallback(ExitCallback callback) { return remove_entry(&exitCallbacks_, callback); }

bool Svc_EventLoop::addCleanupAction(CleanupAction *action) {
  cleanupActions_.push_back(action);
  return true;
}

bool Svc_EventLoop::addCleanupCallback(CleanupCallback callback) {
  cleanupCallbacks_.push_back(callback);
  return true;
}

bool Svc_EventLoop::addLoopAction(LoopAction *action) {
  // The loop keeps only the pointer and does not delete the action, which must stay valid until it
  // is removed.
  loopActions_.push_back(action);
  return true;
}

bool Svc_EventLoop::removeLoopAction(LoopAction *action) { return remove_entry(&loopActions_, action); }

bool Svc_EventLoop::addLoopCallback(LoopCallback callback) {
  loopCallbacks_.push_back(callback);
  return true;
}

bool Svc_EventLoop::removeLoopCallback(LoopCallback callback) { return remove_entry(&loopCallbacks_, callback); }

bool Svc_EventLoop::setSleepTime(SleepTime *sleepTime) {
  sleepTime_ = sleepTime;
  return true;
}

bool Svc_EventLoop::setSleepTimeCallback(SleepTimeCallback callback) {
  sleepTimeCallback_ = callback;
  return true;
}
