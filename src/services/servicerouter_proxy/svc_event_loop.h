// Svc_EventLoop: a main loop for a service program that lives on the service
// router. It turns the IdleNotifier and runs the registered actions while the
// global ServiceRouter_Proxy is alive, and asks the router to disconnect the
// program once every exit condition agrees.
#ifndef SVC_EVENT_LOOP_H
#define SVC_EVENT_LOOP_H

#include <vector>

#include "gen_types.h"

// Whether the program may end. Registered conditions are copied into every
// loop constructed afterwards.
class ExitCondition {
 public:
  explicit ExitCondition(u8 registerIt);
  virtual ~ExitCondition();
  ExitCondition(const ExitCondition &) = delete;
  ExitCondition &operator=(const ExitCondition &) = delete;
  virtual bool okToExit() = 0;
  virtual bool forceExit() = 0;
};

class CleanupAction {
 public:
  virtual ~CleanupAction() = default;
  virtual void run() = 0;
};

// Work done once per loop turn.
class LoopAction {
 public:
  explicit LoopAction(u8 registerIt);
  virtual ~LoopAction();
  LoopAction(const LoopAction &) = delete;
  LoopAction &operator=(const LoopAction &) = delete;
  virtual void run() = 0;

 private:
  u8 registered_;
};

// How long a loop turn may wait, in milliseconds. A registered one is the
// process-wide provider.
class SleepTime {
 public:
  explicit SleepTime(u8 registerIt);
  virtual ~SleepTime();
  SleepTime(const SleepTime &) = delete;
  SleepTime &operator=(const SleepTime &) = delete;
  virtual i32 getSleepTime() = 0;

 private:
  u8 registered_;
};

class Svc_EventLoop {
 public:
  typedef bool (*ExitCallback)();
  typedef void (*CleanupCallback)();
  typedef void (*LoopCallback)();
  typedef i32 (*SleepTimeCallback)();

  Svc_EventLoop();
  // Runs the cleanup actions, then the cleanup callbacks.
  virtual ~Svc_EventLoop();
  Svc_EventLoop(const Svc_EventLoop &) = delete;
  Svc_EventLoop &operator=(const Svc_EventLoop &) = delete;

  // Turns until the global proxy is no longer alive; true then.
  virtual bool run();
  virtual bool shouldExit();
  virtual void runOnce();
  virtual i32 getSleepTime();

  bool addExitCondition(ExitCondition *condition);
  bool removeExitCondition(ExitCondition *condition);
  bool addExitCallback(ExitCallback callback);
  bool removeExitCallback(ExitCallback callback);
  bool addCleanupAction(CleanupAction *action);
  bool addCleanupCallback(CleanupCallback callback);
  bool addLoopAction(LoopAction *action);
  bool removeLoopAction(LoopAction *action);
  bool addLoopCallback(LoopCallback callback);
  bool removeLoopCallback(LoopCallback callback);
  bool setSleepTime(SleepTime *sleepTime);
  bool setSleepTimeCallback(SleepTimeCallback callback);

 private:
  std::vector<ExitCondition *> exitConditions_;
  std::vector<ExitCallback> exitCallbacks_;
  std::vector<CleanupAction *> cleanupActions_;
  std::vector<CleanupCallback> cleanupCallbacks_;
  std::vector<LoopAction *> loopActions_;
  std::vector<LoopCallback> loopCallbacks_;
  SleepTime *sleepTime_ = nullptr;
  SleepTimeCallback sleepTimeCallback_ = nullptr;
};

#endif
