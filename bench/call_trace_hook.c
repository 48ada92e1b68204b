/* The hooks that -finstrument-functions calls on every entry to and exit from a function of the
 * project: each event is appended to the file named by CALL_TRACE_FILE as one record of three
 * little-endian 64-bit words, (kind, thread, address), kind 1 for an entry and 2 for an exit.
 * The first record, kind 0, holds the program's load base in its address word, so that the
 * addresses of a position-independent program can be turned back into its file's addresses.
 * Compiled without -finstrument-functions, and linked into the program by bench/call_trace.sh.
 * Without CALL_TRACE_FILE the hooks do nothing. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define NO_TRACE __attribute__((no_instrument_function))

void __cyg_profile_func_enter(void* function, void* call_site) NO_TRACE;
void __cyg_profile_func_exit(void* function, void* call_site) NO_TRACE;

static FILE* trace_out;
static int trace_state; /* 0 not opened yet, 1 open, 2 nothing to write to */

/* The start of the mapping of the program's own file at offset 0: the address the linker's
 * address 0 was loaded at. */
NO_TRACE static uint64_t load_base(void) {
  const uintptr_t inside = (uintptr_t)&__cyg_profile_func_enter;
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) {
    return 0;
  }
  char line[4096];
  char own_path[4096] = "";
  uint64_t base = 0;
  /* First the file that holds this code, then that file's first mapping. */
  while (fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    unsigned long end = 0;
    char path[4096] = "";
    if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %4095s", &start, &end, path) == 3 &&
        inside >= start && inside < end) {
      strcpy(own_path, path);
      break;
    }
  }
  rewind(maps);
  while (own_path[0] != '\0' && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    unsigned long offset = 0;
    char path[4096] = "";
    if (sscanf(line, "%lx-%*x %*s %lx %*s %*s %4095s", &start, &offset, path) == 3 &&
        offset == 0 && strcmp(path, own_path) == 0) {
      base = start;
      break;
    }
  }
  fclose(maps);
  return base;
}

NO_TRACE static void write_record(uint64_t kind, uint64_t address) {
  const uint64_t record[3] = {kind, (uint64_t)syscall(SYS_gettid), address};
  fwrite(record, sizeof record, 1, trace_out); /* one locked write: threads do not interleave */
}

NO_TRACE static int trace_open(void) {
  if (trace_state == 0) {
    const char* name = getenv("CALL_TRACE_FILE");
    trace_out = name != NULL ? fopen(name, "ab") : NULL;
    trace_state = trace_out != NULL ? 1 : 2;
    if (trace_state == 1) {
      write_record(0, load_base());
    }
  }
  return trace_state == 1;
}

void __cyg_profile_func_enter(void* function, void* call_site) {
  (void)call_site;
  if (trace_open()) {
    write_record(1, (uint64_t)(uintptr_t)function);
  }
}

void __cyg_profile_func_exit(void* function, void* call_site) {
  (void)call_site;
  if (trace_open()) {
    write_record(2, (uint64_t)(uintptr_t)function);
  }
}
