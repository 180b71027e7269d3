/*
 * Decides whether a bounded wait may take another step. The timeout code becomes a limit in
 * milliseconds, start notes the tick at which the wait begins, and shouldRetry asks the installed
 * conditions first, then the process deadline, then the elapsed time, which is only meaningful
 * after start. Installed conditions are borrowed; the owned list names those that the destructor
 * deletes as well.
 */
#include "ut_retryhandler.h"

#include "gen_alloc.h"
#include "genout.h"
#include "ut_list.h"
#include "ut_time.h"

namespace {

const u32 STEP_MS = 15000;
const int MS_CODE_BASE = 1000000;
// The longest time limit that still reads as positive when compared as i32.
const u32 LONGEST_TIMEOUT_MS = 0x7FFFFFFFu;

u32 timeout_of_code(int code) {
  if (code == -1) return STEP_MS;
  // Code 1000250 means 250 ms; 1000000 itself still counts steps and ends at the cap below.
  if (code > MS_CODE_BASE) return (u32)(code - MS_CODE_BASE);
  if (code < 1) return 0;
  // Beyond about 24.8 days the product would read as negative and fail the
  // wait at once; such a code means as long as possible.
  u64 ms = (u64)code * STEP_MS;
  // 143165 steps make 2147475000 ms and still fit; from 143166 on the cap applies.
  return ms > LONGEST_TIMEOUT_MS ? LONGEST_TIMEOUT_MS : (u32)ms;
}

uintptr_t key(RetryCondition *condition) { return (uintptr_t)condition; }

}  // namespace

RetryCondition::~RetryCondition() {}

void *RetryCondition::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void RetryCondition::operator delete(void *object) { gen_free_hook(object); }

RetryHandler::RetryHandler()
    : timeoutMs_(NO_TIMEOUT), conditions_(new UTList()), ownedConditions_(new UTList()) {}

RetryHandler::RetryHandler(int timeoutCode)
    : timeoutMs_(timeout_of_code(timeoutCode)), conditions_(new UTList()), ownedConditions_(new UTList()) {}

RetryHandler::~RetryHandler() {
  // Each owned condition leaves the installed list before it is deleted, so that no dangling
  // pointer stays there and the count below covers just the borrowed ones. The list nodes outlive
  // the loop, which still needs node->next.
  for (UTListNode *node = ownedConditions_->head; node != nullptr; node = node->next) {
    RetryCondition *condition = (RetryCondition *)((UTListValueNode *)node)->value;
    removeCondition(condition);
    delete condition;
  }
  ownedConditions_->deleteAll();
  delete ownedConditions_;
  if (conditions_->count != 0)
    gen_warning("Deleting RetryHandler, but it still has %d RetryConditions installed on it.\n", conditions_->count);
  conditions_->deleteAll();
  delete conditions_;
}

void *RetryHandler::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void RetryHandler::operator delete(void *object) { gen_free_hook(object); }

void RetryHandler::start() {
  if (timeoutMs_ != NO_TIMEOUT) startTick_ = ut_get_tick_count();
}

// The qualified call runs this class's start even when a derived class overrides it.
void RetryHandler::restart() { RetryHandler::start(); }

void RetryHandler::finish() {}

bool RetryHandler::isNestable() { return false; }

bool RetryHandler::shouldRetry() {
  for (UTListNode *node = conditions_->head; node != nullptr; node = node->next)
    if (!((RetryCondition *)((UTListValueNode *)node)->value)->check()) return false;
  // Without a time limit the process deadline is not consulted either.
  if (timeoutMs_ == NO_TIMEOUT) return true;
  if (ut_process_deadline_passed()) return false;
  // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFF00 to 0x100 is 512
  // ms.
  i32 elapsed = (i32)(ut_get_tick_count() - startTick_);
  return elapsed < (i32)timeoutMs_;
}

bool RetryHandler::installCondition(RetryCondition *condition) {
  if (conditions_->findValue(key(condition)) != nullptr) {
    gen_warning("Attempting to install a RetryCondition that is already installed.\n");
    return false;
  }
  conditions_->pushFront(UTList::newValueNode(key(condition)));
  return true;
}

bool RetryHandler::removeCondition(RetryCondition *condition) {
  bool found = false;
  while (UTListValueNode *node = conditions_->findValue(key(condition))) {
    if (found) gen_warning("The same RetryCondition is installed multiple times in a RetryHandler.\n");
    conditions_->erase(node);
    found = true;
  }
  return found;
}

bool RetryHandler::installOwnedCondition(RetryCondition *condition) {
  if (!installCondition(condition)) return false;
  if (ownedConditions_->findValue(key(condition)) != nullptr) {
    gen_warning("Attempting to install a RetryCondition that is already installed into the owned list.\n");
    return false;
  }
  ownedConditions_->pushBack(UTList::newValueNode(key(condition)));
  return true;
}
