// The rules that read a stamp text or the word table, apart from the stamps
// the build wrote, so that any stamp can be read by them.
#ifndef VSTAMP_READ_H
#define VSTAMP_READ_H

#include <stdint.h>

// Every stamp begins with this four-character marker.
#define VSTAMP_MARKER_LENGTH 4
// The product name field after the marker of the product stamp.
#define VSTAMP_PRODUCT_FIELD_LENGTH 22
// The version a build without a version number carries.
#define VSTAMP_PLACEHOLDER_VERSION "0.0.0"
// The customer stamp's value until a customer is set.
#define VSTAMP_PLACEHOLDER_CUSTOMER "unregistered"

const char *vstamp_read_product(const char *stamp, int index);
// placeholder: a value that counts as unset, or NULL.
const char *vstamp_read_labelled(const char *stamp, int index, const char *placeholder);
// Word index of a table of count words, the words counted from the end of
// the table backwards, each read as big-endian.
uint32_t vstamp_read_word(const unsigned char *table, int count, int index);

#endif
