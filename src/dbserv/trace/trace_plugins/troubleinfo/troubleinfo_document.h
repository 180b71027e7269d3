// The crash report document, root element "troubleinfo", written element by
// element. The writer needs neither the heap nor stdio, so a fault handler can
// use it; the program part is made beforehand with troubleinfo_program_text.
#ifndef TROUBLEINFO_DOCUMENT_H
#define TROUBLEINFO_DOCUMENT_H

#include <stddef.h>

#include <string>

#include "gen_types.h"
#include "plat_signal.h"

// The feature number that means "none".
enum { TROUBLEINFO_NO_FEATURE = -100 };
// Frames listed at most.
enum { TROUBLEINFO_MAX_FRAMES = 50 };

// The name of an exception code, or NULL.
const char *exceptionName(u32 code);
// The name of a C-library signal number, or NULL.
const char *signalName(int number);
// The exception code a fault stands for; 0 for a signal that was sent.
u32 troubleinfo_exception_code(const plat_fault *fault);

// Collects text and hands it to a descriptor whenever its buffer fills.
class TroubleWriter {
 public:
  explicit TroubleWriter(int fd) : fd_(fd), used_(0), lost_(false) {}
  ~TroubleWriter() { flush(); }
  TroubleWriter(const TroubleWriter &) = delete;
  TroubleWriter &operator=(const TroubleWriter &) = delete;

  void text(const char *text);
  // Text as element content: markup characters become references and
  // control characters that XML does not allow become '?'.
  void content(const char *text);
  void decimal(i64 value);
  // "0x" and 16 hex digits: an address is never cut to 32 bits.
  void address(u64 value);
  void flush();
  // Whether everything handed over so far reached the descriptor: a full
  // disk or a file size limit cuts a report short.
  bool whole() const { return !lost_; }

 private:
  void put(char c);

  int fd_;
  size_t used_;
  bool lost_;
  char buffer_[1024];
};

// 1: the fault, or for a report that does not end the process the error.
void troubleinfo_write_fault(TroubleWriter &out, const plat_fault *fault);
void troubleinfo_write_error(TroubleWriter &out, const char *error);
// 2: the event-log dump directory, when there was one.
void troubleinfo_write_rnepath(TroubleWriter &out, const char *dir);
// 3: the frames from the one at start on (all of them when start is not
// among them), at most TROUBLEINFO_MAX_FRAMES; "<nostacktrace/>" without
// frames.
void troubleinfo_write_stack(TroubleWriter &out, const u64 *frames, int count, u64 start);
// 4 and 5: the program part, made beforehand, and the end of the document.
void troubleinfo_write_end(TroubleWriter &out, const char *program_text);

// The program part: name, feature (unless TROUBLEINFO_NO_FEATURE), host and
// version, program directory, build directory, product and stamp words.
std::string troubleinfo_program_text(int feature);
// text without its trailing white space (blank, tab, line feed, carriage
// return, form feed).
std::string troubleinfo_trimmed(const char *text);

#endif
