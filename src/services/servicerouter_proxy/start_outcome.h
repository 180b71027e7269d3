// How a step of the router start-up ended: done; failed, with what is to be
// said of the failure; or stopped, because the program was asked to end (the
// router ordered the end, or a request to end came), which is no failure of
// its own. A step keeps what is to be said of its failure in its outcome and
// the start-up says it once, when it has ended, or, where it goes on past a
// failure (a found router that cannot be joined is replaced), before it goes
// on.
#ifndef START_OUTCOME_H
#define START_OUTCOME_H

#include <string>
#include <utility>
#include <vector>

#include "gen_format.h"
#include "gen_types.h"

class StartOutcome {
 public:
  static StartOutcome done() { return StartOutcome(DONE); }
  static StartOutcome failed() { return StartOutcome(FAILED); }
  static StartOutcome stopped() { return StartOutcome(STOPPED); }

  bool isDone() const { return kind_ == DONE; }
  bool isStopped() const { return kind_ == STOPPED; }
  // Adds a message of the failure at a level of genout.h, said after those
  // added before it; only a failure's messages are said. The format ends in
  // a line feed, as the start-up's messages do.
  StartOutcome &say(int level, const char *format, ...) GEN_PRINTF(3, 4);
  // Says the failure's messages, in order, and forgets them.
  void sayFailure();

 private:
  enum Kind : u8 { DONE, FAILED, STOPPED };
  explicit StartOutcome(Kind kind) : kind_(kind) {}

  Kind kind_;
  // The level and the text without its final line feed.
  std::vector<std::pair<int, std::string>> messages_;
};

#endif
