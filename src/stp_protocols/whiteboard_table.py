"""The WhiteBoard protocol as the client of the state manager speaks it.

Ascii messages: stp_ascii_protocol_gen.py describes the field types. Records
are (name, C++ type, fields); messages (name, kind, fields) incoming and
(name, kind, header flags, fields) outgoing, sorted by name; kind 2 is a
one-way message.
"""

ENCODING = "ascii"
SERVICE = "WhiteBoard"
ROLE = "client"
VSTAMP = "1"
CLASS = "WhiteBoard_client_Impl"
PREFIX = "WhiteBoard"
INCLUDES = ["whiteboard_types.h"]

RECORDS = [
    ("bool_info", "BoolInfo", [("_group", "str"), ("_name", "str"), ("_value", "num")]),
    ("int32_info", "Int32Info", [("_group", "str"), ("_name", "str"), ("_value", "num")]),
    ("string_info", "StringInfo", [("_group", "str"), ("_name", "str"), ("_value", "str")]),
    ("stringlist_info", "StringListInfo", [("_group", "str"), ("_name", "str"), ("_value", "strlist")]),
    ("bool_info_array", "BoolInfoArray", [("_count", "num"), ("_info", "arr:bool_info:_count")]),
    ("int32_info_array", "Int32InfoArray", [("_count", "num"), ("_info", "arr:int32_info:_count")]),
    ("string_info_array", "StringInfoArray", [("_count", "num"), ("_info", "arr:string_info:_count")]),
    ("stringlist_info_array", "StringListInfoArray", [("_count", "num"), ("_info", "arr:stringlist_info:_count")]),
]

INCOMING = [
    ("Changes", 2, [
        ("bool_info_array", "rec:bool_info_array"), ("int32_info_array", "rec:int32_info_array"),
        ("string_info_array", "rec:string_info_array"), ("stringlist_info_array", "rec:stringlist_info_array")]),
    ("DeleteEvent", 2, [("group", "str"), ("name", "str"), ("type", "num")]),
    ("SetBoolValue", 2, [("info", "rec:bool_info")]),
    ("SetInt32Value", 2, [("info", "rec:int32_info")]),
    ("SetStringListValue", 2, [("info", "rec:stringlist_info")]),
    ("SetStringValue", 2, [("info", "rec:string_info")]),
]

HANDLER_ORDER = ["SetBoolValue", "SetInt32Value", "SetStringValue", "SetStringListValue", "DeleteEvent", "Changes"]

OUTGOING = [
    ("ChangeBoolValue", 2, 0x2, [("info", "rec:bool_info")]),
    ("ChangeInt32Value", 2, 0x2, [("info", "rec:int32_info")]),
    ("ChangeStringListValue", 2, 0x2, [("info", "rec:stringlist_info")]),
    ("ChangeStringValue", 2, 0x2, [("info", "rec:string_info")]),
    ("DeleteName", 2, 0x2, [("group", "str"), ("name", "str"), ("type", "num")]),
    ("RegisterGroup", 2, 0x2, [
        ("groupname", "str"), ("broadcast_changes", "num"), ("use_disk", "num"), ("use_filename", "str")]),
    ("RequestAllChanges", 2, 0x2, []),
    ("RequestChangesInGroup", 2, 0x2, [("groupname", "str")]),
    ("SaveGroupChangesToFile", 2, 0x2, [("groupname", "str"), ("filename", "str")]),
]
