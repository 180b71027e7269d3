// The -sr_ options of every program that joins the service router (and the
// connect options with which a router starts it): recognised and taken out
// of the command line before the program reads its own arguments, checked,
// and kept for the router proxy.
#ifndef SERVICEROUTER_OPTIONS_H
#define SERVICEROUTER_OPTIONS_H

#include "gen_types.h"

class STPLog;

class ServiceRouterOptions {
 public:
  // private and new start as the proxy's start-up asks.
  ServiceRouterOptions(u8 privateRouter, u8 newRouter);
  ~ServiceRouterOptions();
  ServiceRouterOptions(const ServiceRouterOptions &) = delete;
  ServiceRouterOptions &operator=(const ServiceRouterOptions &) = delete;

  // Takes the options out of argc/argv (argv[argc] stays NULL, the other
  // arguments keep their order), then checks them. Nothing when either is
  // NULL.
  void parseOptions(int *argc, char **argv);
  // Warns about incomplete debugger options; false when a check failed.
  bool checkOptions();
  // Whether argv[index] is an option and how many entries it takes (1 or
  // 2); an option with a value only counts when the value follows.
  static bool isServiceRouterOption(int argc, char **argv, int index, int *count);
  // Starts the start-up debugger on this process when asked for with both
  // of its settings.
  void startDebuggerForStartup();

  u8 launchedByRouter = 0;
  u32 routerPort = 0;                  // 1 to 65535, or 0 when none was given or usable
  char *invalidRouterPort = nullptr;   // the text given when it was no decimal port
  char *routerHost = nullptr;
  STPLog *log = nullptr;  // of the router connection and every service connection
  char *logFile = nullptr;
  char *routerLogFile = nullptr;
  char *routerInternalLogFile = nullptr;
  char *zone = nullptr;
  u32 clientStartCookie = 0;
  u8 hasClientStartCookie = 0;
  u8 privateRouter;
  u8 newRouter;
  char *pluginToDebug = nullptr;
  u8 stopDebug = 0;
  char *debugger = nullptr;
  char *debuggerOptions = nullptr;
  u8 debugStartup = 0;
  char *startupDebugger = nullptr;
  char *startupDebuggerOptions = nullptr;
  char *routerDirectory = nullptr;
  u32 debugFormatCount = 0;
  char **debugFormats = nullptr;  // pieces of one owned copy, debugFormats[0]

 private:
  // Handles argv[index] (count entries); false when it is not an option.
  bool take(int index, int count, char **argv);
  bool takeLogging(const char *option, const char *value);
  void takeRouterPort(const char *value);
  void setDebugFormat(const char *value);
  u8 loggingKind_ = 0;
};

#endif
