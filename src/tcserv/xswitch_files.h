// Switch files: at start-up the one groups file "xswitch_groups.udb" found
// first, then the switch files "<program>.xsw", override the compiled
// defaults of the feature switches. The implications are not applied here.
#ifndef XSWITCH_FILES_H
#define XSWITCH_FILES_H

#include <stdio.h>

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
// Applies the "name value" lines of one switch file; a file that does not
// open is skipped.
void xswitch_read_file(const char *path);
// The next line as a new string without its end, NULL at the end of input.
char *xswitch_read_line(FILE *stream);

#endif
