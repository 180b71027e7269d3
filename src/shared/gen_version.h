// The program's version, read out of its build stamp.
#ifndef GEN_VERSION_H
#define GEN_VERSION_H

// The major number; minor and patch (either may be NULL) receive the
// others. A stamp without a version number counts as 7.0.
int gen_getversion(int *minor, int *patch);
int gen_getmajorversion(void);

// The long form is the stamp text itself, or "Version 3.1.2"; the short form
// "V3.1.2" ("V3.1" when the patch is 0). Static text, not to be freed.
const char *gen_getversionstring(bool short_form);

#endif
