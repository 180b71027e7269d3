// Bounded waits. A RetryHandler holds the time limit and the conditions that
// may cut a wait short; derived classes supply one step of waiting.
//
// The wait protocol of every user: install the conditions that may end this
// wait, start, then repeat waitOnce until the awaited outcome has arrived or
// shouldRetry answers false (the wait failed), then finish and remove the
// conditions again.
#ifndef UT_RETRYHANDLER_H
#define UT_RETRYHANDLER_H

#include <stddef.h>

#include "gen_types.h"

class UTList;

// Something that can end a wait early.
class RetryCondition {
 public:
  virtual ~RetryCondition();
  // True while waiting may go on, false to stop the wait at once.
  virtual bool check() = 0;

  static void *operator new(size_t size);
  static void operator delete(void *object);
};

class RetryHandler {
 public:
  static constexpr u32 NO_TIMEOUT = 0xFFFFFFFFu;

  // Without a time limit.
  RetryHandler();
  // With the time limit of a timeout code: -1 is 15000 ms, 1 to 1000000
  // count steps of 15000 ms, and a larger code is 1000000 plus the number of
  // milliseconds. Any other code allows no time: one step, then the wait
  // fails.
  explicit RetryHandler(int timeoutCode);
  // Deletes the owned conditions; warns when others are still installed.
  virtual ~RetryHandler();

  RetryHandler(const RetryHandler &) = delete;
  RetryHandler &operator=(const RetryHandler &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  // Starts the time limit for a new wait.
  virtual void start();
  // Asked after each step that did not bring the awaited outcome: false when
  // a condition says stop, the process deadline has passed or the time limit
  // is used up.
  virtual bool shouldRetry();
  virtual void finish();
  virtual void restart();
  // One step of waiting.
  virtual void waitOnce() = 0;
  virtual bool isNestable();

  // The newest condition is asked first. Installing a condition twice warns
  // and answers false.
  bool installCondition(RetryCondition *condition);
  // True when the condition was installed.
  bool removeCondition(RetryCondition *condition);
  // Installs a condition that the handler deletes when it is destroyed.
  bool installOwnedCondition(RetryCondition *condition);

  u32 timeout() const { return timeoutMs_; }
  void setTimeout(u32 ms) { timeoutMs_ = ms; }

 private:
  u32 timeoutMs_;
  u32 startTick_ = 0xFFFFFFFFu;
  UTList *conditions_;
  UTList *ownedConditions_;
};

#endif
