// How many processors this process may run on: the one question the programs ask the system
// about its processors, to size the work they spread over threads.
#ifndef KESTRUNE_TOOL_USABLE_PROCESSORS_H
#define KESTRUNE_TOOL_USABLE_PROCESSORS_H

// The processors in the process's CPU affinity (on Windows, those of its processor group), or,
// where the system does not tell, those the C++ library counts. At least 1.
unsigned UsableProcessors();

#endif
