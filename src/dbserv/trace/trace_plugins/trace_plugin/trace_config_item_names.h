// Names of the configuration items that the trace server and the decoders
// both know. The trace server sends them spelt exactly so; lookups ignore
// ASCII case. A decoder reads the ones it needs and ignores the rest.
#ifndef TRACE_CONFIG_ITEM_NAMES_H
#define TRACE_CONFIG_ITEM_NAMES_H

// Gives each configuration item's text key one compile-time constant, with no code or state behind
// it. Being inline, each constant is a single object shared by all sources that include it.
// TraceConfigItems_Populate compares entry names with the buffer size key to hide that item. Names
// for a single core, such as "Timestamps (Core 2)", are not listed here; coreItemName builds them
// from a base name.
inline constexpr char TCI_NAME_BUFFER_SIZE[] = "Buffer Size";
inline constexpr char TCI_NAME_MINIMUM_BUFFER_SIZE[] = "Minimum Buffer Size";
inline constexpr char TCI_NAME_TIMESTAMPS[] = "Timestamps";
inline constexpr char TCI_NAME_CYCLE_ACCURATE[] = "Cycle Accurate";
inline constexpr char TCI_NAME_NUM_DECODERS[] = "Num Decoders";
inline constexpr char TCI_NAME_PLUGIN_REFORMAT[] = "Plugin Reformat";
// Begins with the text of the item above but is a separate key, since lookups compare whole names
// and not prefixes.
inline constexpr char TCI_NAME_PLUGIN_REFORMAT_PACKET_VERIFY[] = "Plugin Reformat Packet Verify";
inline constexpr char TCI_NAME_TARGET_CAPABILITIES_NOT_READ[] = "Target Capabilities Not Read";
inline constexpr char TCI_NAME_TARGET_BYTES_PER_1000_PACKETS[] = "Target Bytes per 1000 Packets";
inline constexpr char TCI_NAME_INSTRUCTION_PACKETS_PER_1000_PACKETS[] = "Instruction Packets per 1000 Packets";
inline constexpr char TCI_NAME_RETRIEVE_ON_BUFFER_FILL_UNSUPPORTED[] = "Retrieve on Buffer Fill Unsupported";
// Written without spaces, unlike its neighbours. Lookups forgive case but not spacing, so a
// spaced-out spelling would be a different item.
inline constexpr char TCI_NAME_TRACE_CAPABILITIES_CHANGED_OK[] = "TraceCapabilitiesChangedOK";
inline constexpr char TCI_NAME_PLUGIN_CAN_REFORMAT[] = "Plugin Can Reformat";
inline constexpr char TCI_NAME_KORVO_35614[] = "KORVO-35614";
inline constexpr char TCI_NAME_WALL_CLOCK_SYNC[] = "Wall Clock Sync";
inline constexpr char TCI_NAME_TIMESTAMP_PERIOD_NUMERATOR[] = "Timestamp Period Numerator";
inline constexpr char TCI_NAME_TIMESTAMP_PERIOD_DENOMINATOR[] = "Timestamp Period Denominator";
inline constexpr char TCI_NAME_TIMESTAMPS_HOST_ENDIAN[] = "Timestamps Host Endian";
inline constexpr char TCI_NAME_PLUGIN_HANDLES_STAT_BEFORE_RUN[] = "Plugin Handles Stat Before Run";
inline constexpr char TCI_NAME_PLUGIN_SUPPORTS_INJECTED_POD_EVENT_MASK[] = "Plugin Supports Injected Pod Event Mask";
inline constexpr char TCI_NAME_HSST[] = "HSST";
inline constexpr char TCI_NAME_MULTICORE_FIRST_CORE[] = "Multicore First Core";
inline constexpr char TCI_NAME_MULTICORE_LAST_CORE[] = "Multicore Last Core";
inline constexpr char TCI_NAME_TRACE_ARCHITECTURE[] = "Trace Architecture";

#endif
