// The peak of the bytes held through malloc between a start and a stop;
// blocks taken before the start and freed meanwhile lower the count.
#ifndef DOUBLING_MEMORY_H
#define DOUBLING_MEMORY_H

void doubling_memory_start();
long long doubling_memory_stop();

#endif
