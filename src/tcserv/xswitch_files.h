// Switch files: at start-up the one groups file "xswitch_groups.udb" found
// first, then the switch files "<program>.xsw", override the compiled
// defaults of the feature switches. The implications are not applied here.
#ifndef XSWITCH_FILES_H
#define XSWITCH_FILES_H

#include <stdio.h>

#include "ut_splay.h"
#include "ut_string.h"

class AttrNode;

// What the entries of one groups file have learned of its groups for one
// user: whether each group looked at names the user. One record serves a
// whole file, so that a large group referred to by many switches has its
// names read once.
class XSwitchGroupsSeen {
 public:
  // Whether the group of that name in the groups block names user; a group
  // the block lacks does not, and one without names is warned about.
  bool holds(AttrNode *groups, const char *user, const char *group);

 private:
  static const u32 kHolds = 1, kLacks = 2;
  UTSplayMap<UTString, u32> known_;
};

// The groups file from the first of the user configuration directory, the
// installation's configuration directory and its site-default directory
// that has one; then "<program>.xsw" from the program's directory, the
// site-default directory, the installation's configuration directory and the
// user configuration directory, each later file overriding the earlier.
void xswitch_load_files(void);
void xswitch_load_groups(void);
// True when path was parsed as an attribute file, well formed or not; a file
// without a "groups" or a "switches" block is warned about. Each child of
// "switches" applies when it names user, directly or through one of its
// groups.
bool xswitch_read_groups_file(const char *path, const char *user);
// Applies one child of the "switches" block when it names user, directly or
// through one of the groups of the "groups" block; an unknown switch is
// warned about only when the entry names user directly. seen (NULL: a
// record of this call alone) carries what is known of the groups from one
// entry to the next of the same file.
void xswitch_apply_group_entry(AttrNode *entry, AttrNode *groups, const char *user, const char *path,
                               XSwitchGroupsSeen *seen = nullptr);
// Applies the "name value" lines of one switch file; a file that does not
// open is skipped.
void xswitch_read_file(const char *path);
// The next line as a new string without its end, NULL at the end of input.
char *xswitch_read_line(FILE *stream);

#endif
