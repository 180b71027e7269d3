/*
 * Declares the one function that beside_lib offers to beside_child.
 */
#ifndef BESIDE_LIB_H
#define BESIDE_LIB_H

const char *beside_greeting();

#endif
