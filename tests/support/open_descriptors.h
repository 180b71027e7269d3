// The descriptors this process holds open, for tests and benchmarks that
// bound what a peer can make it hold.
#ifndef OPEN_DESCRIPTORS_H
#define OPEN_DESCRIPTORS_H

// The number of open descriptors, -1 when /proc cannot be read.
int open_descriptors();

#endif
