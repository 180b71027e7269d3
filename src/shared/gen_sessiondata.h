// Per-user scratch and data that processes leave in the temporary directory:
// the deletable-data directory "<tmp>/QZTSD_<user>/" and the session-data
// directory "<tmp>/QZTSessionData_<host>_<user>/", <user> being the login
// name or, for a user the system has no entry for, the user id. Every entry
// is named after the process that made it, so that what a dead process left
// behind can be removed, or its data records collected, by any later process
// of the user.
// Both directories change only under their lock files.
#ifndef GEN_SESSIONDATA_H
#define GEN_SESSIONDATA_H

#include "gen_types.h"

// The cached directories, each ending in '/'; NULL without a temporary
// directory.
const char *gen_getdeletabledir(void);
const char *gen_getsessiondatadir(void);

// A new scratch directory "<pid>_[<name>_]<n>" in the deletable-data
// directory (pid -1: this process; n counts up per process), or NULL.
char *gen_make_tempdir(const char *name, int mode, int pid);
char *gen_make_tempdir_self(const char *name, int mode);
// Removes the entries whose owner is gone (dead, or this very process),
// except data files and directories that an owner file names a live other
// process in; then the directory itself when it is empty. True when every
// removal succeeded.
bool gen_clean_deletable(const char *dir);
bool gen_clean_all_deletable(void);
bool gen_isdeletablepath(const char *path);
// Lets process pid keep the scratch directory dir alive.
bool gen_add_alternate_pid(const char *dir, int pid);

// "DATA_PID_<pid>_<name>_", a new string.
char *gen_datapid_filename(const char *name, int pid);
// Appends one record {u32 size, little-endian; data} to the data file of
// name and pid (-1: this process): 0, or -1 with a message.
int gen_set_deletable_data_pid(const char *name, u32 size, const void *data, int pid);
int gen_set_deletable_data(const char *name, u32 size, const void *data);
// Removes the first record equal to (size, data) from this process's data
// file, the file with it when it was the only one: 0, or -1.
int gen_remove_deletable_data(const char *name, u32 size, const void *data);
// The records' data blocks of a data file (each block and the array freed
// through gen_free_hook), the file deleted afterwards when remove is set;
// NULL and 0 when the file cannot be read.
void **gen_read_deletable_data(const char *path, int *count, bool remove);
// Every record that gone owners left for name (letter case ignored), in
// one array; their files are deleted.
void **gen_collect_deletable_data(const char *name, int *count);

// Receives one record; the block is freed when the callback returns.
typedef void (*gen_deletable_data_fn)(const void *data);
// Hands over the gone owners' records for name and deletes their files: the
// number of records.
int gen_foreach_deletable_data(const char *name, gen_deletable_data_fn callback);
int gen_foreach_deletable_data_in(const char *dir, const char *name,
                                  gen_deletable_data_fn callback);

#endif
