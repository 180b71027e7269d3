// The stamp texts and words as the build wrote them.
#ifndef VSTAMP_DATA_H
#define VSTAMP_DATA_H

enum { VSTAMP_WORD_COUNT = 10, VSTAMP_WORD_BYTES = 4 * VSTAMP_WORD_COUNT };

extern const char vstamp_product_text[];
extern const char vstamp_customer_text[];
extern const char vstamp_directory_text[];
extern const char vstamp_vcinfo_text[];
extern const unsigned char vstamp_word_table[VSTAMP_WORD_BYTES];

#endif
