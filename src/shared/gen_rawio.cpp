/*
 * Passes descriptor calls on with int counts, and copies stdio streams through a stack buffer,
 * where the sign of the count decides whether running out of input is success or failure.
 */
#include "gen_rawio.h"

#include "plat_io.h"

int gen_read(int fd, void *buffer, int count) { return (int)plat_read(fd, buffer, (size_t)count); }

int gen_write(int fd, const void *buffer, int count) { return (int)plat_write(fd, buffer, (size_t)count); }

void gen_write_stderr(const char *bytes, int length) { plat_write_stderr(bytes, (size_t)length); }

int gen_copystream(FILE *in, FILE *out, i64 count) {
  char chunk[1024];
  i64 left = count;
  while (count < 0 || left > 0) {
    // A count of 2500 is requested as 1024, 1024 and 452 when reads come back full.
    size_t want = (count < 0 || left > (i64)sizeof chunk) ? sizeof chunk : (size_t)left;
    size_t got = fread(chunk, 1, want, in);
    if (got == 0) {
      if (count < 0) break;
      return -1;
    }
    if (fwrite(chunk, 1, got, out) != got) return -2;
    left -= (i64)got;
  }
  // Archive members of odd length carry one byte of padding.
  if (count > 0 && (count & 1)) fgetc(in);
  return 0;
}
