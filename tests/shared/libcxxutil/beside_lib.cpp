// The library of beside_child: it lies in the child's directory, where the
// loader looks only when LD_LIBRARY_PATH names that directory.
#include "beside_lib.h"

const char *beside_greeting() { return "found beside the program"; }
