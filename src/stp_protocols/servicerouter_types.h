// The value records of the ServiceRouter protocol. Decoded strings and
// arrays are blocks of the allocation hooks, like every other decoded field,
// so one release operation frees them whoever made them.
#ifndef SERVICEROUTER_TYPES_H
#define SERVICEROUTER_TYPES_H

#include "gen_alloc.h"
#include "gen_types.h"

struct StringArray {
  u32 count;
  char **data;
};

struct RNList {
  u32 count;
  u32 *data;
};

// One plugin the router has connected; ids not yet known are all ones.
class ConnectedPluginInfo {
 public:
  ConnectedPluginInfo() = default;
  ConnectedPluginInfo(const ConnectedPluginInfo &) = delete;
  ConnectedPluginInfo &operator=(const ConnectedPluginInfo &) = delete;
  virtual ~ConnectedPluginInfo() { gen_free_hook(_exec); }

  u8 _persistent = 0;
  char *_exec = nullptr;
  u32 _pid = 0xFFFFFFFFu;
  u32 _pluginID = 0xFFFFFFFFu;
  u8 _onSameHostAsCaller = 0;
};

struct ConnectedPluginInfoList {
  u32 count;
  ConnectedPluginInfo *data;
};

#endif
