#include "gen_url.h"

#include <string.h>

#include "gen_string.h"

bool gen_is_url(const char *text) {
  if (text == NULL) return false;
  const char *marker = strstr(text, "://");
  return marker != NULL && strchr(text, ':') == marker && strchr(text, '/') == marker + 1;
}

char *gen_url_host(const char *text, int *length) {
  const char *marker = text != NULL ? strstr(text, "://") : NULL;
  if (marker == NULL) {
    *length = 0;
    return NULL;
  }
  const char *host = marker + 3;
  *length = (int)strcspn(host, "/");
  return (char *)host;
}

char *gen_url_hostdup(const char *text) {
  int length;
  const char *host = gen_url_host(text, &length);
  return host != NULL ? gen_strndup(host, length) : NULL;
}

char *gen_url_path(const char *text) {
  int length;
  char *host = gen_url_host(text, &length);
  return host != NULL ? host + length : NULL;
}

char *gen_url_scheme(const char *text) {
  const char *marker = text != NULL ? strstr(text, "://") : NULL;
  return marker != NULL ? gen_strndup(text, (int)(marker - text)) : NULL;
}
