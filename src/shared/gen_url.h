// Texts of the form scheme "://" host path. Results point into the text,
// except the dup forms, which return new strings from gen_calloc_hook.
#ifndef GEN_URL_H
#define GEN_URL_H

bool gen_is_url(const char *text);
// The part after the first "://" and in *length its length up to the next
// '/'; NULL (and 0) without "://".
char *gen_url_host(const char *text, int *length);
char *gen_url_hostdup(const char *text);
char *gen_url_path(const char *text);
char *gen_url_scheme(const char *text);

#endif
