// The program's build stamp.
#ifndef VSTAMP_H
#define VSTAMP_H

// Kind 2: the stamp from its version number on, "major.minor.patch", a
// blank and the product's description, padded with blanks. Static text: the
// caller neither frees nor changes it. Other kinds: NULL.
const char *vstamp_product(int kind);

#endif
