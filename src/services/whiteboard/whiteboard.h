// WhiteBoard: the process-wide client of the state manager. It keeps a local
// copy of every group it registered, applies the changes the state manager
// sends, runs the listeners the program installed and sends local changes
// back. It is also the state-manager service the feature switches use.
#ifndef WHITEBOARD_H
#define WHITEBOARD_H

#include <map>
#include <string>

#include "tcs_services.h"
#include "whiteboard_group.h"
#include "whiteboard_protocol.h"

class RetryHandler;

class WhiteBoard : public WhiteBoard_client_Impl, public WhiteBoardService {
 public:
  // The singleton, created unconnected on first use.
  static WhiteBoard *instance();
  // The singleton connected to the state manager through the router's
  // service "WhiteBoard"; NULL without a router proxy or when the router
  // refused or did not answer in time (no singleton is kept then).
  static WhiteBoard *connect(RetryHandler *retry);
  // Drops the connection through the router and releases the singleton.
  static void disconnect();

  // Values every new client starts with, replayed quietly when it is made;
  // a later call for the same value replaces the earlier one.
  static void setDefaultBool(const char *group, const char *name, u8 value);
  static void setDefaultInt32(const char *group, const char *name, i32 value);
  static void setDefaultString(const char *group, const char *name, const char *value);
  static void setDefaultStringList(const char *group, const char *name, const UTStringList *value);
  // A name listener every new client of the group gets (a NULL name: every
  // name); a NULL callback is ignored.
  static void addDefaultNameListener(const char *group, const char *name, WhiteBoardNameCallback callback);
  static void addDefaultNameListenersTo(GroupClient *client);

  // The directory of the group files, made on first use below the user
  // configuration directory; NULL without one.
  static const char *getSaveDir();
  // group + ".wbd"; the caller frees it.
  static char *groupFileName(const char *group);
  // The group file in the save directory (the bare file name without one);
  // NULL when the group name cannot name a file. The caller frees it.
  static char *groupFilePath(const char *group);

  void onDisconnect() override;

  // Connected and not yet dropped.
  bool isConnected() const { return connected_ != 0 && !isDown(); }

  bool registerGroup(const char *group, u8 broadcastChanges, u8 useDisk, const char *fileName, u8 requestChanges,
                     u8 quiet) override;
  // Asks the state manager to save the group; true.
  bool saveGroupChangesToFile(const char *group, const char *file);
  // Applies a group file to the group's local copy (listeners run).
  bool loadGroupValues(const char *group, const char *file);
  // Replaces the group's local copy, listeners included, by one built from
  // the file; on failure the old one stays.
  bool replaceGroupFromFile(const char *group, const char *file);
  bool requestChangesInGroup(const char *group, RetryHandler *retry, u8 quiet) override;
  bool requestAllChanges(RetryHandler *retry);

  bool addBoolListener(const char *group, WhiteBoardBoolCallback callback) override;
  bool addInt32Listener(const char *group, WhiteBoardInt32Callback callback);
  bool addStringListener(const char *group, WhiteBoardStringCallback callback);
  bool addStringListListener(const char *group, WhiteBoardStringListCallback callback);
  bool addDeleteListener(const char *group, WhiteBoardDeleteCallback callback);

  // False when the group or the value is unknown, leaving *value as it is.
  bool getBool(const char *group, const char *name, u8 *value);
  bool getInt32(const char *group, const char *name, i32 *value);
  // The text stays valid until the value changes.
  bool getString(const char *group, const char *name, const char **value);
  bool getStringList(const char *group, const char *name, UTStringList *value);

  // Stores locally (listeners run) and, with send, tells the state manager;
  // a value equal to the stored one does nothing unless the group sends
  // unchanged values. False only when the send fails.
  bool setBool(const char *group, const char *name, u8 value, u8 send) override;
  bool setInt32(const char *group, const char *name, i32 value, u8 send);
  bool setString(const char *group, const char *name, const char *value, u8 send);
  bool setStringList(const char *group, const char *name, const UTStringList *value, u8 send);
  bool deleteName(const char *group, const char *name, i32 type, u8 send);

  // The names of one type in name order (all types: Bools, Int32s, Strings,
  // then StringLists); false for an unknown group.
  bool getNames(const char *group, i32 type, UTStringList *out);
  void setSendUnchanged(const char *group, u8 flag);

  // The change messages alone; false on a send error.
  bool sendBool(const char *group, const char *name, u8 value);
  bool sendInt32(const char *group, const char *name, i32 value);
  bool sendString(const char *group, const char *name, const char *value);
  bool sendStringList(const char *group, const char *name, const UTStringList *value);

  // The group's client, or NULL.
  GroupClient *findGroup(const char *group);

  // Incoming messages.
  void SetBoolValue(BoolInfo *info) override;
  void SetInt32Value(Int32Info *info) override;
  void SetStringValue(StringInfo *info) override;
  void SetStringListValue(StringListInfo *info) override;
  void DeleteEvent(const char *group, const char *name, u32 type) override;
  void Changes(BoolInfoArray *bool_info_array, Int32InfoArray *int32_info_array, StringInfoArray *string_info_array,
               StringListInfoArray *stringlist_info_array) override;

 private:
  WhiteBoard();
  ~WhiteBoard() override;

  GroupClient *findOrCreateGroup(const char *group);
  void replayDefaults();
  bool sendsUnchanged(const char *group) const;
  bool waitForChanges(RetryHandler *retry);
  bool loadGroup(Group *group, const char *file);
  void warnNoChanges(RetryHandler *waiter);

  u8 connected_ = 0;
  u8 gotChanges_ = 0;
  std::map<std::string, u8> sendUnchanged_;
  std::map<std::string, GroupClient *> groups_;
};

#endif
