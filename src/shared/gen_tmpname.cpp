/*
 * Finds a directory for temporary files and builds names in it that nothing uses yet. The
 * gen_tmpname family and gen_mktmpnames end in generate, which forms a base from the process id,
 * or from a fixed name in the environment, adds counter and extension, and steps the counter until
 * taken reports a name free. The counter is shared by the whole process and only rises. These
 * calls return names without creating anything; gen_mktmpdir and gen_mkstemp also create what they
 * name.
 */
#include "gen_tmpname.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "gen_dir.h"
#include "gen_env.h"
#include "gen_file.h"
#include "gen_format.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "plat_file.h"
#include "plat_thread.h"

gen_tmpdir_fn gen_tmpdir_hook = gen_gettmpdir;

namespace {

const char DIGITS32[] = "0123456789abcdefghijklmnopqrstuv";
const char TEMPLATE[] = "tq_XXXXXXXxxxx.yyy";
// Seven places of five bits hold 35 bits, enough for a 32-bit id; the first place carries just the
// top two bits.
const int PID_PLACES = 7;
const int COUNTER_MAX = 0xFFFFF;

const char *tmp_dir_cache;
int name_counter;

// Every answer of gen_gettmpdir stays valid for the life of the process,
// since callers keep it: each directory is kept once, in a list that only
// grows by the few directories ever answered.
struct KeptDir {
  KeptDir *next;
  char *text;
};
KeptDir *kept_dirs;

const char *kept_answer(const char *dir) {
  for (KeptDir *kept = kept_dirs; kept != NULL; kept = kept->next)
    if (strcmp(kept->text, dir) == 0) return kept->text;
  KeptDir *kept = (KeptDir *)gen_calloc_hook(1, sizeof(KeptDir));
  kept->text = gen_strdup(dir);
  kept->next = kept_dirs;
  kept_dirs = kept;
  return kept->text;
}

// V_accessnowrite strips the write bit from 3, so this asks for entry alone, or for reading while
// view paths are active, and says nothing about write access.
bool counts_as_tmpdir(const char *dir) { return dir != NULL && V_accessnowrite(dir, 3) == 0 && gen_isdir(dir) == 1; }

// A base: the directory part, then the name part that the counter may
// overwrite from counter_at on.
struct Base {
  std::string text;
  size_t counter_at;
};

// Id 1000 is 31 * 32 + 8 and gives "tq_00000v8". What follows the id is still template text until
// write_counter replaces it.
Base template_base(const char *dir) {
  char *joined = gen_joinpath(dir, TEMPLATE);
  Base base = {joined, 0};
  gen_free_hook(joined);
  size_t name_at = base.text.size() - (sizeof TEMPLATE - 1);
  u32 pid = plat_process_id();
  for (int i = 0; i < PID_PLACES; i++) base.text[name_at + 3 + (size_t)i] = DIGITS32[(pid >> (30 - 5 * i)) & 31];
  base.counter_at = name_at + 3 + PID_PLACES;
  return base;
}

// The first try uses the fixed name as it is. The counter starts at the file name itself, so a
// collision on "build." leads to names such as "1." in the same directory.
Base fixed_base(const char *dir, const char *fixed) {
  char *joined = gen_joinpath(dir, fixed);
  Base base = {joined, 0};
  gen_free_hook(joined);
  if (base.text.empty() || base.text.back() != '.') base.text += '.';
  base.counter_at = (size_t)(gen_basename(base.text.c_str()) - base.text.c_str());
  return base;
}

// Drops leading zeros but keeps the last digit, so 33 becomes "11.". Everything from counter_at on
// is replaced, so a longer or shorter number leaves no remains.
void write_counter(Base &base, int counter) {
  std::string digits;
  for (int shift = 15; shift >= 0; shift -= 5) {
    int digit = (counter >> shift) & 31;
    if (digit != 0 || !digits.empty() || shift == 0) digits += DIGITS32[digit];
  }
  base.text.replace(base.counter_at, std::string::npos, digits + ".");
}

// Steps the counter into both bases; false once it is used up.
bool retry(Base &first, Base &second) {
  if (name_counter >= COUNTER_MAX) return false;
  name_counter++;
  write_counter(first, name_counter);
  write_counter(second, name_counter);
  return true;
}

bool fits(const std::string &name) { return name.size() < GEN_TMPNAME_MAX; }

// Writes a candidate name into a slot; a caller's buffer takes at most
// GEN_TMPNAME_MAX bytes.
bool store(char *&slot, bool allocate, const std::string &name) {
  if (!fits(name)) return false;
  if (slot == NULL && allocate) {
    // One byte is for the terminator and four are for growth: the buffer is kept over later tries,
    // in which the counter can go from one digit to four.
    slot = (char *)malloc(name.size() + 5);
    if (slot == NULL) return false;
  }
  memcpy(slot, name.c_str(), name.size() + 1);
  return true;
}

// A name is taken when anything has it: a link that leads nowhere has it
// too, and an exclusive create under that name would fail, or a plain one
// would write where the link leads.
bool taken(const char *path) {
  plat_stat_info named;
  return gen_exists(path) || plat_lstat(path, &named) == 0;
}

// With a second directory the two names must share their base, so a taken
// second name moves the first one on too.
char *generate(const char *dir, const char *second_dir, char *name1, const char *ext1, char *name2,
               const char *ext2, char *name3, const char *ext3) {
  if (dir == NULL) return NULL;
  ext1 = gen_ext_without_dot(ext1);
  ext2 = gen_ext_without_dot(ext2);
  ext3 = gen_ext_without_dot(ext3);
  const char *fixed = gen_getenv("BUILDER_TEMPORARY_NAME", NULL);
  const char *other_dir = second_dir != NULL ? second_dir : dir;
  Base first = fixed != NULL ? fixed_base(dir, fixed) : template_base(dir);
  Base second = fixed != NULL ? fixed_base(other_dir, fixed) : template_base(other_dir);
  // A template base still holds placeholder characters, so it needs a counter before its first
  // use; a fixed base is tried bare.
  if (fixed == NULL && !retry(first, second)) return NULL;

  const bool allocated = name1 == NULL;
  bool settled1 = false, settled2 = false;
  for (;;) {
    if (!settled1) {
      std::string name = first.text + (ext1 != NULL ? ext1 : "");
      if (!store(name1, allocated, name)) break;
      if (taken(name1)) {
        if (!retry(first, second)) break;
        continue;
      }
      settled1 = true;
    }
    if (name2 != NULL && !settled2) {
      std::string name = second.text + (ext2 != NULL ? ext2 : "");
      if (!store(name2, false, name)) break;
      if (taken(name2)) {
        if (!retry(first, second)) break;
        // Without a second directory name1 keeps its older counter and only name2 moves on; with
        // one, name1 has to be tested again under the new counter.
        if (second_dir != NULL) settled1 = false;
        continue;
      }
      settled2 = true;
    }
    if (name3 != NULL) {
      // name3 follows the first directory and whatever counter is current, so after collisions its
      // number can be higher than that of name1.
      std::string name = first.text + (ext3 != NULL ? ext3 : "");
      if (!store(name3, false, name)) break;
      if (taken(name3)) {
        if (!retry(first, second)) break;
        continue;
      }
    }
    return name1;
  }
  // A settled name1 is still handed back when a later name finds no room or no counter left,
  // unless a second directory demands a pair.
  if (settled1 && second_dir == NULL) return name1;
  if (allocated) free(name1);
  return NULL;
}

// Steps one character of a short directory name; false when it wraps.
bool step(char &c) {
  if (c >= 'a' && c <= 'y') {
    c++;
  } else if (c == 'z') {
    c = '0';
  } else if (c >= '0' && c <= '8') {
    c++;
  } else {
    c = 'a';
    return false;
  }
  return true;
}

}  // namespace

const char *gen_gettmpdir(const char *fallback) {
  // A call with a fallback searches again, since the fallback may change the answer, and its
  // result becomes the cached one.
  if (tmp_dir_cache != NULL && fallback == NULL) return tmp_dir_cache;
  const char *candidates[] = {gen_getenv("TMP", NULL), gen_getenv("TEMP", NULL), gen_getenv("TMPDIR", NULL),
                              fallback, "/tmp"};
  const char *found = gen_curdirname();
  for (const char *candidate : candidates) {
    if (counts_as_tmpdir(candidate)) {
      found = candidate;
      break;
    }
  }
  tmp_dir_cache = kept_answer(found);
  return tmp_dir_cache;
}

char *gen_mktmpnames(const char *dir, char *name1, const char *ext1, char *name2, const char *ext2, char *name3,
                     const char *ext3) {
  return generate(dir, NULL, name1, ext1, name2, ext2, name3, ext3);
}

char *gen_tmpname_ex(const char *fallback, char *name1, const char *ext1, char *name2, const char *ext2,
                     char *name3, const char *ext3) {
  return gen_mktmpnames(gen_tmpdir_hook(fallback), name1, ext1, name2, ext2, name3, ext3);
}

char *gen_tmpname(const char *fallback, char *name, const char *ext) {
  return gen_tmpname_ex(fallback, name, ext, NULL, NULL, NULL, NULL);
}

char *gen_tmpname(const char *fallback, const char *ext) { return gen_tmpname(fallback, NULL, ext); }

char *gen_tmpname_pair(const char *fallback, char *name, const char *ext, const char *second_dir,
                       const char *second_ext) {
  char second_name[GEN_TMPNAME_MAX];
  return generate(gen_tmpdir_hook(fallback), second_dir, name, ext, second_name, second_ext, NULL, NULL);
}

char *gen_tmpname_beside(const char *path, const char *ext) {
  if (path == NULL) return gen_mktmpnames(gen_gettmpdir(NULL), NULL, ext, NULL, NULL, NULL, NULL);
  char *dir = gen_dirname(path);
  char *name = gen_mktmpnames(dir != NULL ? dir : "", NULL, ext, NULL, NULL, NULL, NULL);
  gen_free_hook(dir);
  return name;
}

char *gen_tmpdirname(const char *fallback) {
  char short_name[16];
  gen_snprintf(short_name, sizeof short_name, "tq%04Xaa", plat_process_id() & 0xFFFF);
  char *path = gen_joinpath(gen_tmpdir_hook(fallback), short_name);
  // Id 1000 starts at "tq03E8aa". The last character runs from a to z and 0 to 9 and then carries,
  // so "a9" is followed by "ba", and "99" ends the search.
  size_t last = strlen(path) - 1;
  while (taken(path)) {
    if (step(path[last])) continue;
    if (path[last - 1] == '9' || !step(path[last - 1])) {
      gen_free_hook(path);
      return NULL;
    }
  }
  return path;
}

char *gen_mktmpdir(const char *fallback, int mode) {
  char *name = gen_tmpdirname(fallback);
  // gen_mkdir_raw is called directly because gen_mkdir counts a directory that already exists as
  // success, which would hand out one that is not new.
  if (name != NULL && gen_mkdir_raw(name, mode) != 0) gen_free_and_clear((void **)&name);
  return name;
}

int gen_mkstemp(char *name_template) {
  if (name_template == NULL) return -1;
  std::string original = name_template;
  for (int tries = 0; tries < 3; tries++) {
    int fd = plat_mkstemp(name_template);
    if (fd >= 0) return fd;
    // A failed try may have overwritten the X places, and the next one needs them back.
    memcpy(name_template, original.c_str(), original.size() + 1);
  }
  return -1;
}

FILE *gen_mkstemp_fopen(char *name_template, const char *mode) {
  int fd = gen_mkstemp(name_template);
  if (fd < 0) return NULL;
  FILE *stream = plat_fdopen(fd, mode);
  if (stream == NULL) gen_close(fd);
  return stream;
}
