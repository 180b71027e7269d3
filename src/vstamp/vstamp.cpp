/*
 * Binds each stamp's static data to a shared reader, passing the caller's index on unchecked.
 */
#include "vstamp.h"

#include <stddef.h>

#include "vstamp_data.h"
#include "vstamp_read.h"

const char *vstamp_product(int index) { return vstamp_read_product(vstamp_product_text, index); }

// Unlike the two labelled stamps below, this one passes a placeholder text, not NULL.
const char *vstamp_customer(int index) {
  return vstamp_read_labelled(vstamp_customer_text, index, VSTAMP_PLACEHOLDER_CUSTOMER);
}

const char *vstamp_directory(int index) { return vstamp_read_labelled(vstamp_directory_text, index, NULL); }

const char *vstamp_vcinfo(int index) { return vstamp_read_labelled(vstamp_vcinfo_text, index, NULL); }

// The count lets the reader answer 0xFFFFFFFF for an index outside the table.
uint32_t vstamp_word(int index) { return vstamp_read_word(vstamp_word_table, VSTAMP_WORD_COUNT, index); }
