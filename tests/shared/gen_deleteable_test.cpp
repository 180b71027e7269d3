/*
 * Checks the order in which registered objects are deleted at process exit: lower ranks first,
 * equal ranks in the order of registration. Each scenario runs in a child that really exits, and
 * the destructors write names to its output, so the order can be read from the text.
 */
#include "gen_deleteable.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

namespace {

// Writes its name when it is deleted; optionally registers a further object
// from its destructor.
class Named : public DeleteAble {
 public:
  explicit Named(const char *name, Named *late = nullptr, float late_rank = 0)
      : name_(name), late_(late), late_rank_(late_rank) {}
  ~Named() override {
    // write() bypasses the stdio buffers, so text written during exit handling keeps its place in
    // the output.
    write(1, name_, strlen(name_));
    write(1, " ", 1);
    if (late_ != nullptr) deleteAtExit(late_, late_rank_);
  }

 private:
  const char *name_;
  Named *late_;
  float late_rank_;
};

TEST(DeleteAbleTest, DeletesByRankAtExitEqualRanksInRegistrationOrder) {
  ChildResult child = run_in_child([] {
    DeleteAble::deleteAtExit(new Named("a99"), 99.0f);
    DeleteAble::deleteAtExit(new Named("b1"), 1.0f);
    DeleteAble::deleteAtExit(nullptr, 50.0f);
    DeleteAble::deleteAtExit(new Named("c99"), 99.0f);
    DeleteAble::deleteAtExit(new Named("d-5"), -5.0f);
    write(1, "exit ", 5);
    exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "exit d-5 b1 a99 c99 ");
}

TEST(DeleteAbleTest, ObjectsRegisteredDuringTheRunAreDeletedInTheSameRun) {
  ChildResult child = run_in_child([] {
    // "earlier" has rank 0.5, below the rank 1 of the object whose destructor registers it, yet it
    // must still be deleted next, ahead of "second" at rank 2.
    DeleteAble::deleteAtExit(new Named("first", new Named("earlier"), 0.5f), 1.0f);
    DeleteAble::deleteAtExit(new Named("second", new Named("last"), 100.0f), 2.0f);
    DeleteAble::deleteAtExit(new Named("middle"), 50.0f);
    exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);  // leak checking would fail the exit
  EXPECT_EQ(child.out, "first earlier second middle last ");
}

void register_late() {
  DeleteAble::deleteAtExit(new Named("late"), 1.0f);
  write(1, "registered ", 11);
}

TEST(DeleteAbleTest, RegistrationAfterTheExitRunIsHarmless) {
  ChildResult child = run_in_child([] {
    // atexit handlers run in reverse order of registration, so this one has to be registered
    // before the first deleteAtExit call.
    atexit(register_late);  // runs after the registry's handler
    DeleteAble::deleteAtExit(new Named("one"), 1.0f);
    exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
  EXPECT_EQ(child.out, "one registered ");
}

}  // namespace
