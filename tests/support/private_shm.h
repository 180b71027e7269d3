// A /dev/shm of a process's own, so that a test may fill the names that
// every process draws its segments from without touching the segments of
// the tests and programs running beside it.
#ifndef PRIVATE_SHM_H
#define PRIVATE_SHM_H

// For the rest of the calling process (a forked child, as it cannot be
// undone) and the processes it starts: /dev/shm is an empty file system of a
// mount namespace of its own, which anybody may write and which is sticky,
// as the real one, of at most `size` bytes when size is not 0. False when
// the process may not make one (it is not root).
bool use_private_shm(unsigned long size = 0);

#endif
