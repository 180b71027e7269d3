/*
 * Keeps this process's copy of named groups of typed values in step with a state manager reached
 * through the service router. Local setters write to a GroupClient, whose listeners run, and then
 * send a change message if asked; incoming messages write to the same clients but send nothing
 * back. Requests for changes block in waitForChanges() until Changes() raises gotChanges_, the
 * connection ends or the retry handler gives up. Defaults sit in process-wide tables and are
 * copied in when the board is constructed, so they have to be set before the board is made.
 */
#include "whiteboard.h"

#include <string.h>

#include <tuple>

#include "gen_alloc.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_signal.h"
#include "servicerouter_proxy.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "ut_retryhandler.h"

namespace {

WhiteBoard *singleton = nullptr;
char *save_dir = nullptr;

// The default values, one group of them per group name.
std::map<std::string, Group> &default_values() {
  static std::map<std::string, Group> values;
  return values;
}

Group &defaults_of(const char *group) { return default_values().try_emplace(group, group).first->second; }

// (group, has a name, name) -> callback.
typedef std::tuple<std::string, bool, std::string> NameListenerKey;
std::map<NameListenerKey, WhiteBoardNameCallback> &default_name_listeners() {
  // The bool in the key keeps a null name apart from an empty one: for group g they are (g, false,
  // "") and (g, true, ""). Without it one would overwrite the other.
  static std::map<NameListenerKey, WhiteBoardNameCallback> listeners;
  return listeners;
}

// One service round of the transport when the wait has no handler.
const i32 kServiceRoundMs = 4000;

// The state manager itself waits for its peers silently.
bool waits_silently() {
  const char *program = gen_getprogname();
  return program != nullptr && gen_safe_strcasecmp(program, "svc_statemgr") == 0;
}

bool sent_without_error(const STPError &error) { return error.code == STP_ERR_NONE; }

}  // namespace

// While instance() is constructing the board, singleton is still null, so code reached from here
// must not call instance(): that would start building another board.
WhiteBoard::WhiteBoard() {
  whiteboard_service = this;
  replayDefaults();
}

// Each type in turn over every group, as the tables are kept per type.
void WhiteBoard::replayDefaults() {
  // The last argument, quiet, is 1 because a new GroupClient already carries the default name
  // listeners: without it they would run while the board is still being constructed. Listeners for
  // a value type are not held back by it, but a client made here has none yet.
  for (auto &group : default_values())
    for (const auto &entry : group.second.bools())
      findOrCreateGroup(group.first.c_str())->setBool(entry.first.c_str(), entry.second, 1);
  for (auto &group : default_values())
    for (const auto &entry : group.second.int32s())
      findOrCreateGroup(group.first.c_str())->setInt32(entry.first.c_str(), entry.second, 1);
  for (auto &group : default_values())
    for (const auto &entry : group.second.strings())
      findOrCreateGroup(group.first.c_str())->setString(entry.first.c_str(), entry.second.text(), 1);
  for (auto &group : default_values())
    for (const auto &entry : group.second.stringLists())
      findOrCreateGroup(group.first.c_str())->setStringList(entry.first.c_str(), &entry.second, 1);
}

void WhiteBoard::setDefaultBool(const char *group, const char *name, u8 value) {
  defaults_of(group).setBool(name, value, 1);
}

void WhiteBoard::setDefaultInt32(const char *group, const char *name, i32 value) {
  defaults_of(group).setInt32(name, value, 1);
}

void WhiteBoard::setDefaultString(const char *group, const char *name, const char *value) {
  defaults_of(group).setString(name, value, 1);
}

void WhiteBoard::setDefaultStringList(const char *group, const char *name, const UTStringList *value) {
  defaults_of(group).setStringList(name, value, 1);
}

// Keeps one callback per group and name, so a second registration under the same key replaces the
// first, unlike GroupClient::addNameListener(), which appends. Clients already built do not get
// it.
void WhiteBoard::addDefaultNameListener(const char *group, const char *name, WhiteBoardNameCallback callback) {
  if (callback == nullptr) return;
  default_name_listeners()[NameListenerKey(group, name != nullptr, name != nullptr ? name : "")] = callback;
}

void WhiteBoard::addDefaultNameListenersTo(GroupClient *client) {
  for (const auto &entry : default_name_listeners()) {
    if (std::get<0>(entry.first) != client->getName()) continue;
    client->addNameListener(std::get<1>(entry.first) ? std::get<2>(entry.first).c_str() : nullptr, entry.second);
  }
}

WhiteBoard::~WhiteBoard() {
  for (auto &entry : groups_) delete entry.second;
  if (singleton == this) singleton = nullptr;
  if (whiteboard_service == this) whiteboard_service = nullptr;
}

WhiteBoard *WhiteBoard::instance() {
  if (singleton == nullptr) singleton = new WhiteBoard();
  return singleton;
}

// A refused connection keeps no singleton.
WhiteBoard *WhiteBoard::connect(RetryHandler *retry) {
  if (singleton != nullptr && singleton->isConnected()) return singleton;
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  if (proxy == nullptr) return nullptr;
  WhiteBoard *board = instance();
  if (proxy->requestServiceConnection("WhiteBoard", board, nullptr, nullptr, retry, nullptr, 0, 0, 0, 0, nullptr)) {
    board->connected_ = 1;
    return board;
  }
  // Cleared here and not left to the destructor: if another reference keeps the board alive past
  // the release, instance() must still build a new one.
  singleton = nullptr;
  board->release();
  return nullptr;
}

void WhiteBoard::disconnect() {
  if (singleton == nullptr) return;
  WhiteBoard *board = singleton;
  singleton = nullptr;
  ServiceRouter_Proxy *proxy = ServiceRouter_Proxy::global();
  // The drop has to come before markDown(): isConnected() is false for a board that is down, and
  // the router would then not be told.
  if (proxy != nullptr && board->isConnected()) proxy->dropServiceConnection(board, nullptr, 1);
  board->markDown();
  board->release();
}

const char *WhiteBoard::getSaveDir() {
  if (save_dir != nullptr) return save_dir;
  const char *config = gen_getuserconfigdir(true, nullptr);
  if (config == nullptr) return nullptr;
  save_dir = gen_combinepath(config, "WhiteBoard");
  gen_mkdir(save_dir, 0755);
  return save_dir;
}

char *WhiteBoard::groupFileName(const char *group) { return gen_concat2(group, ".wbd"); }

// A group name with a path separator would place its file elsewhere.
char *WhiteBoard::groupFilePath(const char *group) {
  // Null, an empty name and a/b give null; net gives net.wbd in the save directory. loadGroup()
  // passes the null on to loadFromFile(), which reports it as a failure.
  if (group == nullptr || *group == '\0' || strchr(group, '/') != nullptr) return nullptr;
  char *name = groupFileName(group);
  const char *dir = getSaveDir();
  if (dir == nullptr) return name;
  char *path = gen_combinepath(dir, name);
  gen_free_hook(name);
  return path;
}

// The clients, their values and their listeners stay as they are, so the getters go on answering
// from the last known state.
void WhiteBoard::onDisconnect() {}

GroupClient *WhiteBoard::findGroup(const char *group) {
  auto found = groups_.find(group);
  return found != groups_.end() ? found->second : nullptr;
}

GroupClient *WhiteBoard::findOrCreateGroup(const char *group) {
  GroupClient *client = findGroup(group);
  if (client == nullptr) {
    client = new GroupClient(group, this);
    groups_[group] = client;
  }
  return client;
}

bool WhiteBoard::sendsUnchanged(const char *group) const {
  auto found = sendUnchanged_.find(group);
  return found != sendUnchanged_.end() && found->second != 0;
}

void WhiteBoard::setSendUnchanged(const char *group, u8 flag) { sendUnchanged_[group] = flag; }

// ---- groups

// A group client that was already stored stays, whatever the load does:
// the map still points at it.
bool WhiteBoard::registerGroup(const char *group, u8 broadcastChanges, u8 useDisk, const char *fileName,
                               u8 requestChanges, u8 quiet) {
  // A client may exist before registration, since adding a listener or setting a value creates it.
  // It is reused here so that its listeners and values are kept.
  GroupClient *found = findGroup(group);
  GroupClient *client = found != nullptr ? found : new GroupClient(group, this);
  RegisterGroup(group, broadcastChanges, useDisk, fileName, 1, nullptr, nullptr);
  // With neither useDisk nor a file name there is nothing to load. A new client is loaded before
  // it enters groups_, so after a failure it can be deleted with no entry pointing at it.
  if ((useDisk || fileName != nullptr) && !loadGroup(client, fileName)) {
    if (!quiet) gen_warning("Unable to load configuration from file %s\n", fileName);
    if (found == nullptr) delete client;
    return false;
  }
  groups_[group] = client;
  if (!requestChanges) return true;
  return requestChangesInGroup(group, nullptr, quiet);
}

// From the file, or from the group's own file without one.
bool WhiteBoard::loadGroup(Group *group, const char *file) {
  if (file != nullptr) return group->loadFromFile(file);
  char *path = groupFilePath(group->getName());
  bool loaded = group->loadFromFile(path);
  gen_free_hook(path);
  return loaded;
}

bool WhiteBoard::saveGroupChangesToFile(const char *group, const char *file) {
  if (findGroup(group) != nullptr) SaveGroupChangesToFile(group, file, 1, nullptr, nullptr);
  return true;
}

bool WhiteBoard::loadGroupValues(const char *group, const char *file) {
  // The file goes into a temporary Group first, so a failed load neither creates nor alters the
  // client. mergeFrom() then overwrites the names found in the file and leaves the others.
  Group loaded(group);
  if (!loadGroup(&loaded, file)) return false;
  findOrCreateGroup(group)->mergeFrom(loaded);
  return true;
}

bool WhiteBoard::replaceGroupFromFile(const char *group, const char *file) {
  // The new client gets the default name listeners from its constructor, but not the default
  // values, which are replayed just for a new board.
  GroupClient *replacement = new GroupClient(group, this);
  if (!loadGroup(replacement, file)) {
    delete replacement;
    return false;
  }
  // Until the next line the map may hold a dangling pointer, so no lookup of the group belongs in
  // between. Pointers obtained from findGroup() earlier are invalid from now on. For an unknown
  // group the pointer is null and the delete does nothing.
  delete findGroup(group);
  groups_[group] = replacement;
  return true;
}

bool WhiteBoard::requestChangesInGroup(const char *group, RetryHandler *retry, u8 quiet) {
  STPError error;
  RequestChangesInGroup(group, 1, nullptr, &error);
  if (!sent_without_error(error)) {
    if (!quiet) gen_warning("Unable to request changes for group %s.\n\tReason: %s\n", group, error.message);
    return false;
  }
  return waitForChanges(retry);
}

bool WhiteBoard::requestAllChanges(RetryHandler *retry) {
  STPError error;
  RequestAllChanges(1, nullptr, &error);
  if (!sent_without_error(error)) return false;
  return waitForChanges(retry);
}

// Any incoming message, Changes among them, is handled in the nested rounds
// of this wait, so listeners run inside it.
bool WhiteBoard::waitForChanges(RetryHandler *retry) {
  STPDepthGuard depth(true);
  // The condition stays installed for the length of the loop and is removed from the handler
  // before it is deleted below, or the handler would be left with a dangling pointer.
  STP_RetryCondition *condition = new STP_RetryCondition(this);
  RetryHandler *waiter = retry != nullptr ? retry : getRetryHandler();
  if (waiter != nullptr) {
    waiter->start();
    waiter->installCondition(condition);
  }
  STPTransport *transport = getTransport();
  // A message handled in the loop may end the connection; the extra reference keeps the transport
  // valid until isDisconnected() has been read after the loop.
  transport->addRef();
  // Cleared so that the answer to an earlier request does not end this wait. Any Changes message
  // sets it, whichever group its records are for.
  gotChanges_ = 0;
  bool retryExhausted = false;
  while (true) {
    if (waiter != nullptr) {
      waiter->waitOnce();
    } else {
      // Without a handler the number of rounds has no limit: an unanswered wait goes on in rounds
      // of 4000 ms until the transport disconnects or the board is down.
      STPTransport::serviceOnce(transport, kServiceRoundMs, nullptr);
    }
    // Tested before shouldRetry(), so an answer that arrives in the last permitted round still
    // counts as success.
    if (gotChanges_ || transport->isDisconnected() || isDown()) break;
    if (waiter != nullptr && !waiter->shouldRetry()) {
      retryExhausted = true;
      break;
    }
  }
  bool disconnected = transport->isDisconnected();
  transport->release();
  if (waiter != nullptr) {
    waiter->removeCondition(condition);
    waiter->finish();
  }
  delete condition;
  if (gotChanges_) return true;
  // A request to end the process cut the wait short: nothing failed.
  if (!waits_silently() && plat_termination_signal() == 0) {
    // Whole texts: a format ending in a placeholder would gain a line feed
    // of its own after the reason's.
    gen_warning(isDown() || disconnected ? "Did not get changes in group.\nWhiteboard connection is down.\n"
                : retryExhausted ? "Did not get changes in group.\nWhiteboard timeout expired while waiting for group "
                                   "changes.\n"
                                 : "Did not get changes in group.\nDidn't get group changes, don't know why.\n");
  }
  return false;
}

// ---- listeners

bool WhiteBoard::addBoolListener(const char *group, WhiteBoardBoolCallback callback) {
  // Creates the client if need be, so listeners can be installed before the group is registered;
  // registerGroup() then takes over that client. The other adders work the same way.
  findOrCreateGroup(group)->addBoolListener(callback);
  return true;
}

bool WhiteBoard::addInt32Listener(const char *group, WhiteBoardInt32Callback callback) {
  findOrCreateGroup(group)->addInt32Listener(callback);
  return true;
}

bool WhiteBoard::addStringListener(const char *group, WhiteBoardStringCallback callback) {
  findOrCreateGroup(group)->addStringListener(callback);
  return true;
}

bool WhiteBoard::addStringListListener(const char *group, WhiteBoardStringListCallback callback) {
  findOrCreateGroup(group)->addStringListListener(callback);
  return true;
}

bool WhiteBoard::addDeleteListener(const char *group, WhiteBoardDeleteCallback callback) {
  findOrCreateGroup(group)->addDeleteListener(callback);
  return true;
}

// ---- typed access

template <class Map, class Value>
static bool lookup(GroupClient *client, const Map &(Group::*values)() const, const char *name, Value *out) {
  // The values argument selects the table, for instance &Group::int32s, so one body serves Bools
  // and Int32s. On a miss out is left untouched.
  if (client == nullptr) return false;
  const Map &map = (client->*values)();
  auto found = map.find(name);
  if (found == map.end()) return false;
  *out = found->second;
  return true;
}

bool WhiteBoard::getBool(const char *group, const char *name, u8 *value) {
  return lookup(findGroup(group), &Group::bools, name, value);
}

bool WhiteBoard::getInt32(const char *group, const char *name, i32 *value) {
  return lookup(findGroup(group), &Group::int32s, name, value);
}

bool WhiteBoard::getString(const char *group, const char *name, const char **value) {
  GroupClient *client = findGroup(group);
  if (client == nullptr) return false;
  auto found = client->strings().find(name);
  if (found == client->strings().end()) return false;
  *value = found->second.text();
  return true;
}

bool WhiteBoard::getStringList(const char *group, const char *name, UTStringList *value) {
  GroupClient *client = findGroup(group);
  if (client == nullptr) return false;
  auto found = client->stringLists().find(name);
  if (found == client->stringLists().end()) return false;
  value->assign(&found->second);
  return true;
}

// Works in three steps: skip, store, send. A first value is stored and sent even when it is 0,
// because getBool() fails for an unknown name and nothing is compared. In a group that sends
// unchanged values, setting 1 over 1 sends the message, though GroupClient::setBool() sees no
// change and runs no listener. The other setters follow the same pattern.
bool WhiteBoard::setBool(const char *group, const char *name, u8 value, u8 send) {
  u8 stored = 0;
  if (!sendsUnchanged(group) && getBool(group, name, &stored) && stored == value) return true;
  findOrCreateGroup(group)->setBool(name, value, 0);
  return !send || sendBool(group, name, value);
}

bool WhiteBoard::setInt32(const char *group, const char *name, i32 value, u8 send) {
  i32 stored = 0;
  if (!sendsUnchanged(group) && getInt32(group, name, &stored) && stored == value) return true;
  findOrCreateGroup(group)->setInt32(name, value, 0);
  return !send || sendInt32(group, name, value);
}

bool WhiteBoard::setString(const char *group, const char *name, const char *value, u8 send) {
  const char *stored = nullptr;
  // A null value compares like an empty text, so null over a stored empty text counts as
  // unchanged.
  if (!sendsUnchanged(group) && getString(group, name, &stored) && strcmp(stored, value != nullptr ? value : "") == 0)
    return true;
  findOrCreateGroup(group)->setString(name, value, 0);
  return !send || sendString(group, name, value);
}

bool WhiteBoard::setStringList(const char *group, const char *name, const UTStringList *value, u8 send) {
  UTStringList stored;
  UTStringList empty;
  const UTStringList &wanted = value != nullptr ? *value : empty;
  if (!sendsUnchanged(group) && getStringList(group, name, &stored) && stored.equals(wanted)) return true;
  findOrCreateGroup(group)->setStringList(name, &wanted, 0);
  return !send || sendStringList(group, name, &wanted);
}

bool WhiteBoard::deleteName(const char *group, const char *name, i32 type, u8 send) {
  GroupClient *client = findGroup(group);
  if (client == nullptr || !client->has(name, type)) return true;
  client->deleteName(name, type, 0);
  if (!send) return true;
  STPError error;
  DeleteName(group, name, (u32)type, 1, nullptr, &error);
  return sent_without_error(error);
}

// One name may exist under several types, since the tables are separate: with x stored as Bool and
// as String, WB_TYPE_ANY lists x twice. For an unknown group out is not cleared.
bool WhiteBoard::getNames(const char *group, i32 type, UTStringList *out) {
  GroupClient *client = findGroup(group);
  if (client == nullptr) return false;
  out->clear();
  bool any = type == WB_TYPE_ANY;
  if (any || type == WB_TYPE_BOOL)
    for (const auto &entry : client->bools()) out->pushBackText(entry.first.c_str());
  if (any || type == WB_TYPE_INT32)
    for (const auto &entry : client->int32s()) out->pushBackText(entry.first.c_str());
  if (any || type == WB_TYPE_STRING)
    for (const auto &entry : client->strings()) out->pushBackText(entry.first.c_str());
  if (any || type == WB_TYPE_STRINGLIST)
    for (const auto &entry : client->stringLists()) out->pushBackText(entry.first.c_str());
  return true;
}

// ---- change messages

bool WhiteBoard::sendBool(const char *group, const char *name, u8 value) {
  BoolInfo info(group, name, value);
  STPError error;
  ChangeBoolValue(&info, 1, nullptr, &error);
  return sent_without_error(error);
}

bool WhiteBoard::sendInt32(const char *group, const char *name, i32 value) {
  Int32Info info(group, name, value);
  STPError error;
  ChangeInt32Value(&info, 1, nullptr, &error);
  return sent_without_error(error);
}

bool WhiteBoard::sendString(const char *group, const char *name, const char *value) {
  StringInfo info(group, name, value);
  STPError error;
  ChangeStringValue(&info, 1, nullptr, &error);
  return sent_without_error(error);
}

bool WhiteBoard::sendStringList(const char *group, const char *name, const UTStringList *value) {
  StringListInfo info(group, name, value);
  STPError error;
  ChangeStringListValue(&info, 1, nullptr, &error);
  return sent_without_error(error);
}

// ---- incoming messages; records without a group or a name are ignored.

void WhiteBoard::SetBoolValue(BoolInfo *info) {
  // Writes to the client and not through WhiteBoard::setBool(), so a change from the state manager
  // runs the listeners but is not sent back to it.
  if (info->getGroup() == nullptr || info->getName() == nullptr) return;
  findOrCreateGroup(info->getGroup())->setBool(info->getName(), info->getValue(), 0);
}

void WhiteBoard::SetInt32Value(Int32Info *info) {
  if (info->getGroup() == nullptr || info->getName() == nullptr) return;
  findOrCreateGroup(info->getGroup())->setInt32(info->getName(), info->getValue(), 0);
}

void WhiteBoard::SetStringValue(StringInfo *info) {
  if (info->getGroup() == nullptr || info->getName() == nullptr) return;
  findOrCreateGroup(info->getGroup())->setString(info->getName(), info->getValue(), 0);
}

void WhiteBoard::SetStringListValue(StringListInfo *info) {
  if (info->getGroup() == nullptr || info->getName() == nullptr) return;
  findOrCreateGroup(info->getGroup())->setStringList(info->getName(), info->getValue(), 0);
}

void WhiteBoard::DeleteEvent(const char *group, const char *name, u32 type) {
  if (group == nullptr || name == nullptr || type > WB_TYPE_STRINGLIST) return;
  GroupClient *client = findGroup(group);
  if (client != nullptr) client->deleteName(name, (i32)type, 0);
}

// Each array is read up to its first null entry. The records go through the single-value handlers,
// so their checks for a missing group or name hold here too.
void WhiteBoard::Changes(BoolInfoArray *bool_info_array, Int32InfoArray *int32_info_array,
                         StringInfoArray *string_info_array, StringListInfoArray *stringlist_info_array) {
  for (i32 i = 0; bool_info_array->getInfo(i) != nullptr; i++)
    SetBoolValue(const_cast<BoolInfo *>(bool_info_array->getInfo(i)));
  for (i32 i = 0; int32_info_array->getInfo(i) != nullptr; i++)
    SetInt32Value(const_cast<Int32Info *>(int32_info_array->getInfo(i)));
  for (i32 i = 0; string_info_array->getInfo(i) != nullptr; i++)
    SetStringValue(const_cast<StringInfo *>(string_info_array->getInfo(i)));
  for (i32 i = 0; stringlist_info_array->getInfo(i) != nullptr; i++)
    SetStringListValue(const_cast<StringListInfo *>(stringlist_info_array->getInfo(i)));
  // Set last, so that waitForChanges() returns with the whole batch applied. Four empty arrays set
  // it too: having nothing to report is also an answer.
  gotChanges_ = 1;
}
