/*
 * Takes the router options out of a command line in place and turns them into fields that the
 * proxy reads later. The parser walks the arguments once, asks a fixed table whether an entry is
 * an option and whether a value follows, applies each match to the fields and closes the gap it
 * leaves. Texts kept in the fields are owned here, released when replaced and in the destructor.
 * Combinations are judged only after the walk, so those checks do not depend on the order of the
 * options.
 */
#include "servicerouter_options.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_cwd.h"
#include "gen_number.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "stp_log.h"
#include "ut_system.h"

namespace {

struct OptionSpec {
  const char *name;
  // The value is the next argument, so an option with 1 here takes two entries out of the line.
  u8 hasValue;
};

// In the order they are compared.
const OptionSpec options[] = {
    {"-connect_servicerouter", 1}, {"-sr_connect_servicerouter_host", 1}, {"-sr_connect_servicerouter_port", 1},
    {"-sr_log", 1},                {"-sr_log_router", 1},                 {"-sr_log_all", 1},
    {"-sr_log_router_internal", 1}, {"-sr_zone", 1},                      {"-sr_client_start_cookie", 1},
    {"-sr_shared", 0},             {"-sr_private", 0},                    {"-sr_reuse", 0},
    {"-sr_new", 0},                {"-sr_debug", 1},                      {"-sr_stop_debug", 1},
    {"-sr_debugger", 1},           {"-sr_debugger_opts", 1},              {"-sr_debug_startup", 0},
    {"-sr_debug_debugger", 1},     {"-sr_debug_debugger_opts", 1},        {"-sr_dir", 1},
    {"-sr_debug_format", 1},
};

// Compares whole names, so "-sr_log" does not catch "-sr_log_all". An option that needs a value
// but stands last gives NULL like an unknown word, and the parser leaves it in the line.
const OptionSpec *find_option(int argc, char **argv, int index) {
  for (const OptionSpec &option : options) {
    if (strcmp(argv[index], option.name) != 0) continue;
    if (option.hasValue && index + 1 >= argc) return NULL;
    return &option;
  }
  return NULL;
}

// A relative name joined to the working directory, an absolute one made
// full.
char *made_absolute(const char *value) {
  if (value[0] == '/') return gen_fullpathname(value);
  return gen_combinepath(gen_getcwd(), value);
}

// Takes ownership of value and frees what the field held, so an option given twice keeps its last
// text without a leak. value must not point into the old text, which is gone by the time it is
// stored.
void replace(char **field, char *value) {
  gen_free_hook(*field);
  *field = value;
}

}  // namespace

ServiceRouterOptions::ServiceRouterOptions(u8 privateRouter, u8 newRouter)
    : privateRouter(privateRouter), newRouter(newRouter) {}

ServiceRouterOptions::~ServiceRouterOptions() {
  char *fields[] = {routerHost,     logFile,       routerLogFile,   routerInternalLogFile, zone,
                    pluginToDebug,  debugger,      debuggerOptions, startupDebugger,       startupDebuggerOptions,
                    routerDirectory, invalidRouterPort};
  for (char *field : fields) gen_free_hook(field);
  // The later entries point into the same copy, so only entry 0 and the array itself are freed.
  if (debugFormats != NULL) gen_free_hook(debugFormats[0]);
  gen_free_hook(debugFormats);
  // Owned here whether -sr_log opened it or the proxy's StartLogging put it in place; StartLogging
  // keeps the former log itself.
  delete log;
}

// The index is tested before argv is read, so one out of range is simply no option. *count is
// written only when the result is true.
bool ServiceRouterOptions::isServiceRouterOption(int argc, char **argv, int index, int *count) {
  if (index > argc - 1 || index < 0) return false;
  const OptionSpec *option = find_option(argc, argv, index);
  if (option == NULL) return false;
  *count = option->hasValue ? 2 : 1;
  return true;
}

void ServiceRouterOptions::parseOptions(int *argc, char **argv) {
  if (argc == NULL || argv == NULL) return;
  int index = 1;
  while (index < *argc) {
    int count = 0;
    if (!isServiceRouterOption(*argc, argv, index, &count)) {
      index++;
      continue;
    }
    take(index, count, argv);
    // Moves the rest down over the taken entries, the closing NULL included. For {"prog",
    // "-sr_zone", "a", "x", NULL} with *argc 4, index 1 and count 2 move "x" to 1 and NULL to 2,
    // and *argc becomes 2. index stays, because the next argument now stands there.
    for (int i = index; i + count <= *argc; i++) argv[i] = argv[i + count];
    *argc -= count;
    argv[*argc] = NULL;
  }
  checkOptions();
}

bool ServiceRouterOptions::take(int index, int count, char **argv) {
  const char *option = argv[index];
  // NULL only for options the table lists without a value; the branches that read value rely on
  // the table and this chain agreeing.
  const char *value = count == 2 ? argv[index + 1] : NULL;
  if (strcmp(option, "-connect_servicerouter") == 0 || strcmp(option, "-sr_connect_servicerouter_port") == 0) {
    // Makes the proxy's startup connect at once, whatever its caller asked for.
    launchedByRouter = 1;
    takeRouterPort(value);
  } else if (strcmp(option, "-sr_connect_servicerouter_host") == 0) {
    launchedByRouter = 1;
    replace(&routerHost, gen_strdup(value));
  } else if (strcmp(option, "-sr_log") == 0 || strcmp(option, "-sr_log_router") == 0 ||
             strcmp(option, "-sr_log_all") == 0) {
    return takeLogging(option, value);
  } else if (strcmp(option, "-sr_log_router_internal") == 0) {
    replace(&routerInternalLogFile, made_absolute(value));
    privateRouter = 1;
  } else if (strcmp(option, "-sr_zone") == 0) {
    replace(&zone, gen_strdup(value));
  } else if (strcmp(option, "-sr_client_start_cookie") == 0) {
    clientStartCookie = gen_strtoul(value, NULL, 0);
    // Zero can be a given cookie, so a flag of its own records that there was one.
    hasClientStartCookie = 1;
  } else if (strcmp(option, "-sr_shared") == 0) {
    // The last word on the line wins: -sr_private, -sr_debug or a router log after -sr_shared
    // makes the router private again.
    privateRouter = 0;
  } else if (strcmp(option, "-sr_private") == 0) {
    privateRouter = 1;
  } else if (strcmp(option, "-sr_reuse") == 0) {
    newRouter = 0;
  } else if (strcmp(option, "-sr_new") == 0) {
    newRouter = 1;
  } else if (strcmp(option, "-sr_debug") == 0) {
    replace(&pluginToDebug, gen_strdup(value));
    privateRouter = 1;
  } else if (strcmp(option, "-sr_stop_debug") == 0) {
    replace(&pluginToDebug, gen_strdup(value));
    stopDebug = 1;
  } else if (strcmp(option, "-sr_debugger") == 0) {
    replace(&debugger, gen_strdup(value));
  } else if (strcmp(option, "-sr_debugger_opts") == 0) {
    replace(&debuggerOptions, gen_strdup(value));
  } else if (strcmp(option, "-sr_debug_startup") == 0) {
    debugStartup = 1;
  } else if (strcmp(option, "-sr_debug_debugger") == 0) {
    replace(&startupDebugger, gen_strdup(value));
  } else if (strcmp(option, "-sr_debug_debugger_opts") == 0) {
    replace(&startupDebuggerOptions, gen_strdup(value));
  } else if (strcmp(option, "-sr_dir") == 0) {
    replace(&routerDirectory, gen_fullpathname(value));
  } else if (strcmp(option, "-sr_debug_format") == 0) {
    setDebugFormat(value);
  } else {
    return false;
  }
  return true;
}

// Ports are typed and written in decimal: "010" is port 10, and "0x10" no
// port at all. A text that is no port is kept to be named at the connect.
void ServiceRouterOptions::takeRouterPort(const char *value) {
  u32 port = 0;
  const char *c = value;
  // The bound is tested before each digit, so the largest value formed is 65535 * 10 + 9 = 655359
  // and a long run of digits cannot wrap. "99999999" stops after five digits with text left over.
  for (; *c >= '0' && *c <= '9' && port <= 65535; c++) port = port * 10 + (u32)(*c - '0');
  // c != value refuses an empty text, and the test for the end refuses "80x".
  bool usable = c != value && *c == '\0' && port >= 1 && port <= 65535;
  routerPort = usable ? port : 0;
  // A usable port also clears the bad text of an earlier option, so the last one given decides.
  replace(&invalidRouterPort, usable ? NULL : gen_strdup(value));
}

// Only the first logging option counts; a later router log still asks for a
// private router.
bool ServiceRouterOptions::takeLogging(const char *option, const char *value) {
  // -sr_log_router and -sr_log_all both end up in routerLogFile; only -sr_log opens a log in this
  // process.
  bool routerKind = strcmp(option, "-sr_log") != 0;
  if (routerKind) privateRouter = 1;
  if (loggingKind_) {
    gen_warning("Not legal to specify multiple types of servicerouter logging. Ignoring %s\n", option);
    return true;
  }
  loggingKind_ = 1;
  if (routerKind) {
    replace(&routerLogFile, made_absolute(value));
    return true;
  }
  if (strcmp(value, "-") == 0) {
    log = new TimestampedSTPStdErrLog();
    return true;
  }
  char *path = gen_abspath(value);
  // Falls back to the text as typed when no absolute path results, so the open and the warning
  // below have a name.
  replace(&logFile, path != NULL ? path : gen_strdup(value));
  FILE *file = gen_vfopen(logFile, "wt");
  if (file != NULL)
    log = new TimestampedSTPFileLog(file, false);
  else
    gen_warning("The message log %s given with -sr_log cannot be written (%s); the program goes on without it.\n",
                logFile, strerror(errno));
  return true;
}

// Every white-space character ends one entry, so that two in a row give an
// empty one.
void ServiceRouterOptions::setDebugFormat(const char *value) {
  if (debugFormats != NULL) gen_free_hook(debugFormats[0]);
  gen_free_hook(debugFormats);
  char *copy = gen_strdup(value);
  debugFormatCount = 1;
  // Counts first, so that the array is allocated once: "a  b" with two blanks has 3 entries, "a",
  // "" and "b", and an empty text has one.
  for (const char *c = copy; *c != '\0'; c++)
    if (gen_isspace((unsigned char)*c)) debugFormatCount++;
  debugFormats = (char **)gen_calloc_hook(debugFormatCount, sizeof(char *));
  u32 entry = 0;
  debugFormats[entry++] = copy;
  for (char *c = copy; *c != '\0'; c++) {
    if (!gen_isspace((unsigned char)*c)) continue;
    *c = '\0';
    // The new entry starts right behind the blank just overwritten, still inside copy; a blank at
    // the end therefore gives a last, empty entry.
    debugFormats[entry++] = c + 1;
  }
}

// Goes on after a failed check, so one run shows every warning that applies.
bool ServiceRouterOptions::checkOptions() {
  bool ok = true;
  if (debugger != NULL && pluginToDebug == NULL) {
    gen_warning("Must specify -sr_debug for -sr_debugger to have meaning.");
    ok = false;
  }
  if (debuggerOptions != NULL && pluginToDebug == NULL) {
    gen_warning("Must specify -sr_debug for -sr_debugger_opts to have meaning.");
    ok = false;
  }
  // Two different tests are needed: with -sr_debug_startup both settings must be there, without it
  // a single one is already too many.
  bool startupGiven = startupDebugger != NULL || startupDebuggerOptions != NULL;
  bool startupComplete = startupDebugger != NULL && startupDebuggerOptions != NULL;
  if (debugStartup && !startupComplete) {
    gen_warning("Must specify both -sr_debug_debugger and -sr_debug_debugger_opts when -sr_debug_startup is passed.");
    ok = false;
  }
  if (!debugStartup && startupGiven) {
    gen_warning("Must specify -sr_debug_startup with -sr_debug_debugger and -sr_debug_debugger_opts.");
    ok = false;
  }
  return ok;
}

void ServiceRouterOptions::startDebuggerForStartup() {
  // Tests the settings again, because a failed check only warns and parsing goes on.
  if (debugStartup && startupDebugger != NULL && startupDebuggerOptions != NULL)
    ut_launch_ide_for_self(startupDebugger, startupDebuggerOptions);
}
