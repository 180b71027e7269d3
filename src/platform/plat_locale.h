// Platform layer: what the current locale says about number formats.
#ifndef PLAT_LOCALE_H
#define PLAT_LOCALE_H

// The decimal point of the calling thread's current locale ("." in the C
// locale), as a text of one or more bytes. The text stays valid until the
// locale changes.
const char *plat_decimal_point(void);

#endif
