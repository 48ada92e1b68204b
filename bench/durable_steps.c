/* The durable steps of one Kestrune run on one uncompressed movie, and nothing else: the floor
 * for one process per movie in bench/folder.sh. Not part of the build or the tests.
 *
 *   durable_steps same FIELDS movie.swf     FIELDS: the new FrameSize and FrameRate, in hex
 *   durable_steps resize FIELDS movie.swf
 *   durable_steps rollback FIELDS movie.swf
 *
 * same: opens the movie for writing, writes FIELDS at offset 8 (as long as the old fields) and
 * syncs it.
 * resize: opens the movie, reads it whole, writes a new file beside it (<name>.new) with FIELDS
 * in place of the old FrameSize and FrameRate and the FileLength moved by the difference, syncs
 * it, renames it over the movie and syncs the folder.
 * rollback: the rewrite of a movie over itself through a rollback journal, as a small C program
 * keeps one: reads the movie whole, writes it to <name>.journal and syncs it and the folder,
 * writes the new movie over the movie from memory, cuts it to its length and syncs it, then
 * removes the journal and syncs the folder.
 *
 * It takes no lock, checks nothing about the movie beyond its length, keeps none of the old
 * file's owner, attributes or flags, and says nothing on success; any failure ends it with
 * status 1 and a message on standard error. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what, const char *name) {
  fprintf(stderr, "durable_steps: %s %s: %s\n", what, name, strerror(errno));
  return 1;
}

static size_t parse_hex(const char *hex, unsigned char *out, size_t room) {
  size_t n = 0;
  for (; hex[0] && hex[1] && n < room; hex += 2) {
    char pair[3] = {hex[0], hex[1], 0};
    out[n++] = (unsigned char)strtoul(pair, NULL, 16);
  }
  return n;
}

static int write_all(int fd, const unsigned char *data, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    data += done;
    length -= (size_t)done;
  }
  return 0;
}

static int same_length(const unsigned char *fields, size_t length, const char *name) {
  int fd = open(name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", name);
  if (pwrite(fd, fields, length, 8) != (ssize_t)length) return fail("pwrite", name);
  if (fsync(fd) != 0) return fail("fsync", name);
  return close(fd) == 0 ? 0 : fail("close", name);
}

static int sync_folder_of(const char *name) {
  char folder_name[4096];
  snprintf(folder_name, sizeof folder_name, "%s", name);
  int folder = open(dirname(folder_name), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail("open the folder of", name);
  if (fsync(folder) != 0) return fail("fsync the folder of", name);
  close(folder);
  return 0;
}

static int resize(const unsigned char *fields, size_t length, const char *name, int rollback) {
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open", name);
  struct stat st;
  if (fstat(fd, &st) != 0) return fail("fstat", name);
  size_t size = (size_t)st.st_size;
  unsigned char *old = malloc(size + 1);
  if (!old) return fail("malloc", name);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, old + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read", name);
    got += (size_t)n;
  }
  close(fd);
  if (size < 9) {
    errno = EINVAL;
    return fail("short movie", name);
  }
  /* The old fields: the RECT (5 bits of Nbits, then four fields of Nbits) and the FrameRate. */
  unsigned nbits = old[8] >> 3;
  size_t old_length = (5 + 4 * nbits + 7) / 8 + 2;
  if (8 + old_length > size) {
    errno = EINVAL;
    return fail("short movie", name);
  }
  uint32_t file_length = (uint32_t)old[4] | (uint32_t)old[5] << 8 | (uint32_t)old[6] << 16 |
                         (uint32_t)old[7] << 24;
  file_length += (uint32_t)length - (uint32_t)old_length;
  unsigned char head[8 + 64];
  memcpy(head, old, 4);
  for (int i = 0; i < 4; ++i) head[4 + i] = (unsigned char)(file_length >> (8 * i));
  memcpy(head + 8, fields, length);

  if (rollback) {
    char journal[4096];
    if (snprintf(journal, sizeof journal, "%s.journal", name) >= (int)sizeof journal) {
      errno = ENAMETOOLONG;
      return fail("name", name);
    }
    int j = open(journal, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (j < 0) return fail("create", journal);
    if (write_all(j, old, size) != 0) return fail("write", journal);
    if (fsync(j) != 0) return fail("fsync", journal);
    if (close(j) != 0) return fail("close", journal);
    if (sync_folder_of(name) != 0) return 1;
    int m = open(name, O_WRONLY | O_CLOEXEC);
    if (m < 0) return fail("open", name);
    size_t new_size = size + length - old_length;
    if (pwrite(m, head, 8 + length, 0) != (ssize_t)(8 + length)) return fail("pwrite", name);
    size_t at = 8 + length;
    const unsigned char *rest = old + 8 + old_length;
    while (at < new_size) {
      ssize_t done = pwrite(m, rest + (at - 8 - length), new_size - at, (off_t)at);
      if (done <= 0) return fail("pwrite", name);
      at += (size_t)done;
    }
    if (ftruncate(m, (off_t)new_size) != 0) return fail("ftruncate", name);
    if (fsync(m) != 0) return fail("fsync", name);
    if (close(m) != 0) return fail("close", name);
    if (unlink(journal) != 0) return fail("unlink", journal);
    if (sync_folder_of(name) != 0) return 1;
    free(old);
    return 0;
  }
  char fresh[4096];
  if (snprintf(fresh, sizeof fresh, "%s.new", name) >= (int)sizeof fresh) {
    errno = ENAMETOOLONG;
    return fail("name", name);
  }
  int out = open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return fail("create", fresh);
  if (write_all(out, head, 8 + length) != 0 ||
      write_all(out, old + 8 + old_length, size - 8 - old_length) != 0)
    return fail("write", fresh);
  if (fsync(out) != 0) return fail("fsync", fresh);
  if (close(out) != 0) return fail("close", fresh);
  if (rename(fresh, name) != 0) return fail("rename", fresh);
  if (sync_folder_of(name) != 0) return 1;
  free(old);
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: durable_steps same|resize|rollback FIELDS movie.swf\n");
    return 2;
  }
  unsigned char fields[64];
  size_t length = parse_hex(argv[2], fields, sizeof fields);
  if (strcmp(argv[1], "same") == 0) return same_length(fields, length, argv[3]);
  if (strcmp(argv[1], "resize") == 0) return resize(fields, length, argv[3], 0);
  if (strcmp(argv[1], "rollback") == 0) return resize(fields, length, argv[3], 1);
  fprintf(stderr, "durable_steps: unknown step %s\n", argv[1]);
  return 2;
}
