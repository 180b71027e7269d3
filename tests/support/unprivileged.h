// Giving up root's rights in a child process, so that a test of what a user
// may not do also runs as root.
#ifndef UNPRIVILEGED_H
#define UNPRIVILEGED_H

// The id of the user and group "nobody".
const unsigned UNPRIVILEGED_ID = 65534;

// For the rest of the calling process (a forked child, as it cannot be
// undone): root's supplementary groups, then its group, then its user give
// way to UNPRIVILEGED_ID. A process that is not root keeps its own rights.
// False when a step fails.
bool become_unprivileged();

// As become_unprivileged, but to the user and group id given, which need no
// entry in the user database. False when a step fails, or when the caller
// is not root.
bool become_user(unsigned id);

#endif
