/*
 * Turns a fault or an error text into the XML of the crash report. The troubleinfo_write functions
 * push their pieces through one TroubleWriter, whose fixed buffer goes out by plain descriptor
 * writes. They must run in document order: the fault or error part opens the root element and
 * troubleinfo_write_end closes it. The program part is built with std::string and so uses the
 * heap; it is escaped while being built and later copied out as it stands.
 */
#include "troubleinfo_document.h"

#include <csignal>
#include <errno.h>
#include <string.h>

#include "gen_cwd.h"
#include "gen_version.h"
#include "genout.h"
#include "plat_io.h"
#include "vstamp.h"

namespace {

struct NamedCode {
  u32 code;
  const char *name;
};

// Every nonzero code in kind_codes has an entry here, which is what lets a fault be reported by
// name. A kind added there needs its name here, or the report shows a decimal number.
const NamedCode exception_names[] = {
    {0x80000001u, "EXCEPTION_GUARD_PAGE"},
    {0x80000002u, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003u, "EXCEPTION_BREAKPOINT"},
    {0x80000004u, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005u, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006u, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008u, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001Du, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025u, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026u, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008Cu, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008Du, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008Eu, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008Fu, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090u, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091u, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092u, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093u, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094u, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095u, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096u, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FDu, "EXCEPTION_STACK_OVERFLOW"},
};

struct NamedSignal {
  int number;
  const char *name;
};

const NamedSignal signal_names[] = {
    {SIGINT, "SIGINT"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
};

// The exception code each kind of fault is reported as, by kind.
const u32 kind_codes[] = {
    0,            // PLAT_FAULT_SIGNAL: named by its signal instead
    0xC0000005u,  // PLAT_FAULT_ACCESS
    0xC00000FDu,  // PLAT_FAULT_STACK_OVERFLOW
    0xC0000006u,  // PLAT_FAULT_IN_PAGE
    0x80000002u,  // PLAT_FAULT_MISALIGNED
    0xC000001Du,  // PLAT_FAULT_ILLEGAL_INSTRUCTION
    0xC0000096u,  // PLAT_FAULT_PRIVILEGED_INSTRUCTION
    0xC0000094u,  // PLAT_FAULT_INT_DIVIDE_BY_ZERO
    0xC0000095u,  // PLAT_FAULT_INT_OVERFLOW
    0xC000008Eu,  // PLAT_FAULT_FLT_DIVIDE_BY_ZERO
    0xC0000091u,  // PLAT_FAULT_FLT_OVERFLOW
    0xC0000093u,  // PLAT_FAULT_FLT_UNDERFLOW
    0xC000008Fu,  // PLAT_FAULT_FLT_INEXACT
    0xC0000090u,  // PLAT_FAULT_FLT_INVALID
    0xC000008Cu,  // PLAT_FAULT_FLT_SUBSCRIPT
};

const u32 ACCESS_VIOLATION = 0xC0000005u;
const int HOST_NUMBER = 55;
const int STAMP_WORDS = 9;

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Applies the same replacements as TroubleWriter::content, but builds a string on the heap. Keep
// the two in step so that all parts of the document are escaped alike.
std::string escaped(const std::string &text) {
  std::string result;
  for (char c : text) {
    if (c == '&')
      result += "&amp;";
    else if (c == '<')
      result += "&lt;";
    else if (c == '>')
      result += "&gt;";
    else if ((unsigned char)c < 0x20 && c != '\t' && c != '\n' && c != '\r')
      result += '?';
    else
      result += c;
  }
  return result;
}

std::string text_or_empty(const char *text) { return text != NULL ? text : ""; }

// The build-directory stamp's value: after its bracketed label.
std::string build_directory() {
  std::string stamp = troubleinfo_trimmed(vstamp_directory(1));
  if (stamp.empty() || stamp[0] != '[') return stamp;
  // For "[dir] /a" the bracket is at 4, the search starts at 5 and the value at 6 is "/a". Without
  // a bracket npos + 1 wraps to 0, a valid start, and the next line returns an empty string.
  size_t value = stamp.find_first_not_of(' ', stamp.find(']') + 1);
  return stamp.find(']') == std::string::npos || value == std::string::npos ? std::string() : stamp.substr(value);
}

}  // namespace

const char *exceptionName(u32 code) {
  for (const NamedCode &entry : exception_names)
    if (entry.code == code) return entry.name;
  return NULL;
}

const char *signalName(int number) {
  for (const NamedSignal &entry : signal_names)
    if (entry.number == number) return entry.name;
  return NULL;
}

u32 troubleinfo_exception_code(const plat_fault *fault) {
  // A kind outside the table gives 0, so the fault is then named by its signal number.
  if (fault->kind < 0 || fault->kind >= (int)(sizeof kind_codes / sizeof kind_codes[0])) return 0;
  return kind_codes[fault->kind];
}

void TroubleWriter::put(char c) {
  // Flushing before the store keeps used_ within the buffer; a full buffer waits for the next
  // character or an explicit flush.
  if (used_ == sizeof buffer_) flush();
  buffer_[used_++] = c;
}

void TroubleWriter::flush() {
  size_t done = 0;
  while (done < used_) {
    // A write may take only part of the bytes, so the loop goes on from where it stopped.
    long written = plat_write(fd_, buffer_ + done, used_ - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // Stays set for the life of the writer, so a later successful flush cannot make a report
      // with a gap look whole.
      lost_ = true;
      break;
    }
    done += (size_t)written;
  }
  // Emptied after a failure too, since put needs the room; the unwritten bytes are dropped.
  used_ = 0;
}

void TroubleWriter::text(const char *text) {
  while (*text != '\0') put(*text++);
}

void TroubleWriter::content(const char *text) {
  for (; *text != '\0'; ++text) {
    if (*text == '&')
      this->text("&amp;");
    else if (*text == '<')
      this->text("&lt;");
    else if (*text == '>')
      this->text("&gt;");
    else if ((unsigned char)*text < 0x20 && *text != '\t' && *text != '\n' && *text != '\r')
      put('?');
    else
      put(*text);
  }
}

void TroubleWriter::decimal(i64 value) {
  char digits[24];
  int count = 0;
  // Negating in unsigned arithmetic also covers the lowest i64, whose magnitude 2^63 does not fit
  // in an i64.
  u64 magnitude = value < 0 ? 0 - (u64)value : (u64)value;
  // Digits come out lowest first, so 120 is stored as "021" and printed backwards. The body runs
  // once even for 0, which gives "0".
  do digits[count++] = (char)('0' + magnitude % 10);
  while ((magnitude /= 10) != 0);
  if (value < 0) put('-');
  while (count > 0) put(digits[--count]);
}

void TroubleWriter::address(u64 value) {
  text("0x");
  for (int shift = 60; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 15]);
}

void troubleinfo_write_fault(TroubleWriter &out, const plat_fault *fault) {
  out.text("<troubleinfo version=\"1\">\n<signal><signo>");
  u32 code = troubleinfo_exception_code(fault);
  // Code 0 selects the signal's name; a signal missing from the table is printed as its number.
  const char *name = code != 0 ? exceptionName(code) : signalName(fault->signal_number);
  if (name != NULL)
    out.text(name);
  else
    out.decimal(code != 0 ? (i64)(i32)code : fault->signal_number);
  out.text("</signo><addr>");
  out.address(fault->instruction_address);
  out.text("</addr>");
  // The data address is written only when the direction of the access is known, since the access
  // element comes with it.
  if (code == ACCESS_VIOLATION && fault->access != PLAT_ACCESS_UNKNOWN) {
    out.text(fault->access == PLAT_ACCESS_WRITE ? "<access>write</access><addr>" : "<access>read</access><addr>");
    out.address(fault->data_address);
    out.text("</addr>");
  }
  out.text("</signal>\n");
}

void troubleinfo_write_error(TroubleWriter &out, const char *error) {
  out.text("<troubleinfo version=\"1\">\n<error>");
  out.content(error != NULL ? error : "");
  out.text("</error>\n");
}

void troubleinfo_write_rnepath(TroubleWriter &out, const char *dir) {
  if (dir == NULL) return;
  out.text("<rnepath>");
  out.content(dir);
  out.text("</rnepath>\n");
}

void troubleinfo_write_stack(TroubleWriter &out, const u64 *frames, int count, u64 start) {
  if (count <= 0) {
    out.text("<nostacktrace/>\n");
    return;
  }
  int first = 0;
  while (first < count && frames[first] != start) ++first;
  // The frames before start belong to the reporting code. With 114 frames and start at index 12,
  // frames 12 to 61 are listed; if start is not found, frames 0 to 49 are.
  if (first == count) first = 0;
  int end = count - first > TROUBLEINFO_MAX_FRAMES ? first + TROUBLEINFO_MAX_FRAMES : count;
  out.text("<stacktrace>\n");
  for (int i = first; i < end; ++i) {
    out.text("<frame><addr>");
    out.address(frames[i]);
    out.text("</addr></frame>\n");
  }
  out.text("</stacktrace>\n");
}

void troubleinfo_write_end(TroubleWriter &out, const char *program_text) {
  if (program_text != NULL) out.text(program_text);
  out.text("</troubleinfo>\n");
  // The caller asks whole() before the writer is destroyed, so the last bytes must go out here for
  // their failure to count.
  out.flush();
}

std::string troubleinfo_trimmed(const char *text) {
  if (text == NULL) return std::string();
  size_t length = strlen(text);
  while (length > 0 && is_trailing_space(text[length - 1])) --length;
  return std::string(text, length);
}

std::string troubleinfo_program_text(int feature) {
  std::string text = "<prog>" + escaped(text_or_empty(gen_getprogname())) + "</prog>";
  if (feature != TROUBLEINFO_NO_FEATURE) text += "<feature>" + std::to_string(feature) + "</feature>";
  text += "<host>" + std::to_string(HOST_NUMBER) + "</host><version>" + std::to_string(gen_getmajorversion()) +
          "</version>\n";
  text += "<rundir>" + escaped(text_or_empty(gen_getprogdir())) + "</rundir>\n";
  text += "<builddir>" + escaped(build_directory()) + "</builddir>\n";
  text += "<what>" + escaped(troubleinfo_trimmed(vstamp_product(1))) + "</what>\n";
  for (int slot = 0; slot < STAMP_WORDS; ++slot) {
    u32 word = vstamp_word(slot);
    // Zero words are left out; the slot attribute keeps each remaining word's index. Words print
    // as signed, so 0xFFFFFFFF appears as -1.
    if (word != 0)
      text += "<timeslot slot=\"" + std::to_string(slot) + "\">" + std::to_string((i32)word) + "</timeslot>\n";
  }
  return text;
}
