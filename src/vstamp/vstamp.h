// The program's build stamps. Every text is static: the caller neither frees
// nor changes it, and it ends in blank padding.
#ifndef VSTAMP_H
#define VSTAMP_H

#include <stdint.h>

// Product stamp: index 0 the whole stamp, 1 the stamp without its marker, 2
// the version text ("major.minor.patch", a blank and the product's
// description), 3 the same or NULL when the version is still the
// placeholder; any other index the whole stamp.
const char *vstamp_product(int index);
// Customer, build-directory and version-control stamps: index 1 the stamp
// without its marker ("[label] value"), 3 the same or NULL when no value was
// set; any other index the whole stamp.
const char *vstamp_customer(int index);
const char *vstamp_directory(int index);
const char *vstamp_vcinfo(int index);
// Word index (0 to 9) of the stamp table; 0xFFFFFFFF for any other index.
uint32_t vstamp_word(int index);

#endif
