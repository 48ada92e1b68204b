// The system's threads for the parallel deflate: each started with the small stack the deflate
// asks for, where std::thread would give each the system's default (8 MiB of address space on
// Linux), which hundreds of workers cannot all have under an address space limit.
#ifndef KESTRUNE_TOOL_WORKER_THREADS_H
#define KESTRUNE_TOOL_WORKER_THREADS_H

#include "swf/parallel_deflate.h"

// The one starter of the programs' deflate threads, through pthreads or Windows' threads.
const ThreadStarter& SystemThreads();

#endif
