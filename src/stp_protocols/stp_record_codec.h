// The field operations that generated record codecs share: the 64-bit,
// entity-id and target-address fields, string arrays and log texts.
#ifndef STP_RECORD_CODEC_H
#define STP_RECORD_CODEC_H

#include "gadr.h"
#include "gen_types.h"
#include "stp_log.h"
#include "stp_message.h"
#include "tcs_id.h"

inline void stp_put_u64(STPMessage *message, u32 id, u64 value) {
  message->binPutU64(id, (u32)value, (u32)(value >> 32));
}

// A struct holding the id's four raw words.
void stp_put_tcs_id(STPMessage *message, u32 id, const TCS_ID &value);
// An absent field gives the null id.
void stp_get_tcs_id(STPMessage *message, i32 id, TCS_ID *value);
// A struct holding the low word, then the high word, whatever the byte order.
void stp_put_gadr(STPMessage *message, u32 id, const gadr &value);
void stp_get_gadr(STPMessage *message, i32 id, gadr *value);

// The element count (id 22) and one string (id 23) each.
void stp_put_string_array(STPMessage *message, char *const *strings, u32 count);
// The array whose count field is at the offset at (binGetNamedCount); NULL
// and count 0 when there are none; the caller frees the array with
// stp_free_string_array.
char **stp_get_string_array(STPMessage *message, u32 at, u32 *count);
void stp_free_string_array(char **strings, u32 count);

// A string in double quotes, NULL shown as empty.
void stp_print_string(STPLog *log, const char *text);
void stp_print_string_array(STPLog *log, char *const *strings, u32 count);
void stp_print_tcs_id(STPLog *log, const TCS_ID &value);

#endif
