/*
 * Encodes, decodes and prints record fields that take more than one message call. An id or address
 * is written as a nested struct: the put side opens it, writes raw words to the message buffer and
 * closes it with the same mark, and the get side enters the field, reads in the same order and
 * leaves it. String arrays travel as a count followed by the strings.
 */
#include "stp_record_codec.h"

#include "gen_alloc.h"
#include "stp_binary_codec.h"

namespace {

// Lets the entity id write its log form into a message log.
class LogSink : public TcsLogSink {
 public:
  explicit LogSink(STPLog *log) : log_(log) {}
  void vprintf(const char *format, va_list args) override { log_->vprintf(format, args); }

 private:
  STPLog *log_;
};

}  // namespace

void stp_put_tcs_id(STPMessage *message, u32 id, const TCS_ID &value) {
  u32 mark;
  message->binBeginStruct(id, &mark);
  TCS_ID::stpEncode(&value, &message->buffer());
  message->binEndStruct(&mark);
}

void stp_get_tcs_id(STPMessage *message, i32 id, TCS_ID *value) {
  u32 saved[2];
  message->binEnterField(saved, id);
  TCS_ID::stpDecode(value, &message->buffer(), NULL);
  message->binLeaveField(saved);
}

void stp_put_gadr(STPMessage *message, u32 id, const gadr &value) {
  u32 mark;
  message->binBeginStruct(id, &mark);
  message->buffer().putU32(value.lo);
  message->buffer().putU32(value.hi);
  message->binEndStruct(&mark);
}

void stp_get_gadr(STPMessage *message, i32 id, gadr *value) {
  u32 saved[2];
  message->binEnterField(saved, id);
  // Two separate statements fix the read order; as arguments of one call, C++ would leave open
  // which word is read first.
  u32 lo = message->buffer().getU32();
  u32 hi = message->buffer().getU32();
  gadr_set(value, lo, hi);
  message->binLeaveField(saved);
}

void stp_put_string_array(STPMessage *message, char *const *strings, u32 count) {
  message->binPutU32(STP_ARRAY_COUNT_ID, count);
  for (u32 i = 0; i < count; i++) message->binPutString(STP_ARRAY_ELEMENT_ID, strings[i]);
}

char **stp_get_string_array(STPMessage *message, u32 at, u32 *count) {
  u32 next;
  u32 n = message->binGetElementCountAt(at, &next);
  *count = n;
  if (n == 0) return NULL;
  char **strings = (char **)gen_calloc_hook(n, sizeof(char *));
  // next is handed on from one read to the following one, so the loop has to run in element order.
  for (u32 i = 0; i < n; i++) strings[i] = message->binGetElementString(&next);
  return strings;
}

void stp_free_string_array(char **strings, u32 count) {
  // A NULL array skips the loop whatever count says. The strings go first, because their pointers
  // are in the array.
  for (u32 i = 0; strings != NULL && i < count; i++) gen_free_hook(strings[i]);
  gen_free_hook(strings);
}

void stp_print_string(STPLog *log, const char *text) { log->printf("\"%s\"", text != NULL ? text : ""); }

void stp_print_string_array(STPLog *log, char *const *strings, u32 count) {
  for (u32 i = 0; strings != NULL && i < count; i++) {
    stp_print_string(log, strings[i]);
    log->append(", ");
  }
}

void stp_print_tcs_id(STPLog *log, const TCS_ID &value) {
  LogSink sink(log);
  TCS_ID::stpPrint(&value, &sink);
}
