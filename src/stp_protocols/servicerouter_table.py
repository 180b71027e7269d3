"""The ServiceRouter protocol as the plugin side speaks it to the router.

The table format is described in trace_plugin_table.py; this protocol adds

  fn        a file name: sent as the absolute, normalised form of the
            caller's path, received as a plain string

the record option "by_value" (handlers and sends take the record itself,
not a pointer to it), outgoing calls (an outgoing entry with a fifth
element lists the reply fields that the send operation waits for) and
MEMBERS, plain members of the class.
"""

SERVICE = "ServiceRouter"
ROLE = "plugin"
VSTAMP = "1"
CLASS = "ServiceRouter_plugin_Impl"
PREFIX = "ServiceRouter"
FIELD_COUNT = 68
INCLUDES = ["servicerouter_types.h"]

RECORDS = [
    ("string_array", "StringArray", {"plain": True, "by_value": True}, [
        ("count", "u32"), ("data", "arr:str:count")]),
    ("rn_list", "RNList", {"plain": True, "by_value": True}, [
        ("count", "u32"), ("data", "dar:u32:count")]),
    ("connected_plugin_info", "ConnectedPluginInfo", {"alloc": "new"}, [
        ("_persistent", "u8"), ("_exec", "str"), ("_pid", "u32"), ("_pluginID", "u32"),
        ("_onSameHostAsCaller", "u8")]),
    ("connected_plugin_info_list", "ConnectedPluginInfoList", {"plain": True}, [
        ("count", "u32"), ("data", "arr:connected_plugin_info:count")]),
]

# Every message the router sends is one-way and may be delivered inside
# nested waits (kind 0x12).
INCOMING = [
    ("ConnectionDroppedEvent", 0x12, [("serviceRN", "u32"), ("remoteRN", "u32")], []),
    ("ConnectionReplyEvent", 0x12, [
        ("serviceName", "str"), ("localRN", "u32"), ("wasFound", "u8"), ("is_shared_object", "u8"),
        ("wasAccepted", "u8"), ("serviceRN", "u32"), ("plugin_id", "u32"), ("plugin_pid", "u32"),
        ("shared_object_name", "fn"), ("client_cookie", "u32"), ("error_msg", "str")], []),
    ("ConnectionRequestedEvent", 0x12, [
        ("requesting_plugin_id", "u32"), ("requesting_plugin_pid", "u32"), ("serviceRN", "u32"),
        ("remoteRN", "u32"), ("name_value_pairs", "rec:string_array"), ("direct_connect", "u8"),
        ("direct_connect_port", "u32"), ("direct_connect_addr", "str")], []),
    ("ForwardedRequestValueOfNameOnPlugin", 0x12, [
        ("requesting_plugin_id", "u32"), ("my_plugin_id", "u32"), ("name", "str")], []),
    ("LocationEvent", 0x12, [("hostname", "str"), ("port", "u32")], []),
    ("PluginConnectedEvent", 0x12, [("cookie", "u32"), ("pluginID", "u32"), ("errors", "str")], []),
    ("PluginId", 0x12, [("plugin_id", "u32")], []),
    ("PluginIdForServiceReplyEvent", 0x12, [
        ("cookie", "u32"), ("service_name", "str"), ("plugin_id", "u32"), ("found", "u8")], []),
    ("RNBlockReservedEvent", 0x12, [("rn_list", "rec:rn_list")], []),
    ("RequestLogDump", 0x12, [
        ("reason", "str"), ("trace", "u8"), ("trace_filename", "str"), ("history_dir", "str"),
        ("history_buf_size", "u64")], []),
    ("ShutdownNowEvent", 0x12, [("shutdown_message", "str")], []),
    ("StartLogging", 0x12, [], []),
    ("StartPlugin", 0x12, [
        ("args", "rec:string_array"), ("cookie", "u32"), ("working_dir", "fn"), ("envs", "rec:string_array")], []),
    ("ValueOfNameOnPluginEvent", 0x12, [("plugin_id", "u32"), ("name", "str"), ("value", "str")], []),
]

HANDLER_ORDER = ["RequestLogDump", "LocationEvent", "PluginId", "ConnectionRequestedEvent", "ConnectionDroppedEvent",
                 "ConnectionReplyEvent", "PluginIdForServiceReplyEvent", "RNBlockReservedEvent",
                 "PluginConnectedEvent", "ForwardedRequestValueOfNameOnPlugin", "ValueOfNameOnPluginEvent",
                 "StartPlugin", "StartLogging", "ShutdownNowEvent"]

# Kind 2 one-way, 1 a call that waits for its reply fields, 0x12 one-way
# and deliverable in nested waits.
OUTGOING = [
    ("ConnectionAcceptedEvent", 2, 0x2, [("serviceRN", "u32"), ("remoteRN", "u32"), ("accept", "u8")]),
    ("DebugPlugin", 2, 0x2, [
        ("plugin_name", "str"), ("do_debug", "u8"), ("debugger", "str"), ("debugger_opts", "str"),
        ("debug_format", "rec:string_array")]),
    ("DropServiceConnection", 2, 0x2, [("localRN", "u32"), ("serviceRN", "u32")]),
    ("DumpPluginLog", 0x12, 0x22, [
        ("plugin_id", "u32"), ("reason", "str"), ("trace", "u8"), ("trace_filename", "str"), ("history_dir", "str"),
        ("history_buf_size", "u64")]),
    ("GetConnectedPluginInfo", 1, 0x1, [], [("plugin_info", "rec:connected_plugin_info_list")]),
    ("LogMessageEvent", 2, 0x2, [("message", "str")]),
    ("NumPersistentServices", 1, 0x1, [], [("num_persistent", "u32"), ("num_total", "u32")]),
    ("PersistentService", 2, 0x2, [("persistent", "u8")]),
    ("RegisterServiceList", 2, 0x2, [("name_list", "rec:string_array")]),
    ("ReleaseRN", 2, 0x2, [("rn", "u32")]),
    ("RequestLocation", 2, 0x2, []),
    ("RequestPluginConnect", 2, 0x2, [("host", "str"), ("port", "u32"), ("cookie", "u32")]),
    ("RequestPluginIdForService", 2, 0x2, [
        ("cookie", "u32"), ("serviceName", "str"), ("working_dir", "fn"), ("startup_if_not_running", "u8")]),
    ("RequestPluginLaunch", 2, 0x2, [
        ("argv", "rec:string_array"), ("cookie", "u32"), ("client_start", "u8"), ("working_dir", "fn")]),
    ("RequestServiceConnection", 2, 0x2, [
        ("serviceName", "str"), ("providingPluginID", "u32"), ("name_value_pairs", "rec:string_array"),
        ("working_dir", "fn"), ("local_only", "u8"), ("client_cookie", "u32"), ("no_reuse", "u8"),
        ("client_start", "u8"), ("direct_connect", "u8"), ("direct_connect_port", "u32")]),
    ("RequestServiceRouterDisconnect", 2, 0x2, []),
    ("RequestValueOfNameOnPlugin", 2, 0x2, [("plugin_id", "u32"), ("name", "str")]),
    ("ReserveRNBlock", 2, 0x2, [("count", "u32")]),
    ("SetEnvironmentVariable", 2, 0x2, [("variable", "str"), ("value", "str")]),
    ("SetWorkingDir", 2, 0x2, [("working_dir", "fn")]),
    ("ShutdownNow", 2, 0x2, [("shutdown_message", "str")]),
    ("StartPluginEvent", 2, 0x2, [("cookie", "u32"), ("success", "u8"), ("error_message", "str")]),
    ("ValueOfNameOnPluginResponseEvent", 2, 0x2, [
        ("requesting_plugin_id", "u32"), ("plugin_id", "u32"), ("name", "str"), ("value", "str")]),
]

# Plain members of the class: (declaration, definition with %s for the class).
MEMBERS = [
    # Called by the RequestLogDump handler when tracing is asked for; tracing
    # has nothing to start in this process.
    ("i32 traceHook(const char *reason, const char *trace_filename)",
     "i32 %s::traceHook(const char *, const char *) { return 0; }"),
]
