"""The TracePlugin protocol: its records, its messages and their fields.

stp_protocol_gen.py turns this table into the protocol class and the record
codecs. Field ids are not written here: a field's id is the position of its
name in the sorted list of every name below, which the generator builds and
checks against FIELD_COUNT.

Field types:
  u8        a flag: any non-zero byte is read as 1
  u8v       a byte kept as received
  u16 u32 u64 str
  u32d      a u32 that logs print in decimal
  tcs_id    a struct of the four raw words of a TCS_ID
  gadr      a struct of the two raw words of a target address, low first
  rec:R     a struct holding record R
  arr:E:N   an array of E (str or a record) as an element count with id 22
            and one element with id 23 each; N is the named count field,
            written just before it
  dar:E:N   a counted array of u8, u32 or u64 under its own id; N is the
            named count field
"""

SERVICE = "TracePlugin"
ROLE = "plugin"
VSTAMP = "1"
CLASS = "TracePlugin_plugin_Impl"
PREFIX = "TracePlugin"
FIELD_COUNT = 215
INCLUDES = ["trace_plugin.h", "trace_app_info.h", "trace_config_items.h", "trace_trigger_caps.h"]
# Names that the in-memory types leave anonymous.
TYPEDEFS = [
    ("TraceTargetState", "decltype(DecodeArgs::target_state)"),
    ("TraceEventCode", "decltype(EventAddr::event)"),
]

# Records: (name, C++ type, options, fields). Options:
#   alloc     how an array of them is made: "new" (constructed, freed with
#             delete[]) or "calloc" (value-initialised blocks of the
#             allocation hook)
#   plain     the record is a plain struct: it has clear and release
#   capacity  {array member: capacity member} set to the decoded count
RECORDS = [
    ("cpu_type", "TraceCpuType", {"plain": True}, [
        ("cpuMajorType", "u32"), ("cpuMinorType", "u32"), ("cpuCoprocType", "u32")]),
    ("init_data", "TraceInitData", {"plain": True}, [
        ("version", "u32"), ("core_num", "u32"), ("arch", "u32d"), ("cpu_type", "rec:cpu_type"),
        ("bigendian", "u8"), ("bigendian_code", "u8"), ("os", "u32d"), ("has_address_spaces", "u8"),
        ("dotsyscall_addr", "u64"), ("dotsyscall_inst_size", "u32"), ("rom_syscall_addr", "u64"),
        ("ASP_SockEmuCall_addr", "u64"), ("is_PALISADOR_version_10_or_later", "u8"),
        ("scheduler_start_addr", "u64"), ("scheduler_end_addr", "u64")]),
    ("plugin_info", "TracePluginInfo", {"plain": True}, [
        ("has_pcs", "u8"), ("functions_only", "u8"), ("has_access_types", "u8"), ("has_data_addrs", "u8"),
        ("has_data_values", "u8"), ("has_unexecuted", "u8"), ("has_cycle_counts", "u8"),
        ("has_timestamps", "u8"), ("timestamps_embedded_in_packets", "u8"),
        ("use_timestamp_buffer_for_cycle_counts", "u8"), ("has_64bit_addrs", "u8"), ("has_64bit_regs", "u8"),
        ("has_cache_misses", "u8"), ("has_gaps", "u8"), ("has_variable_length_instructions", "u8"),
        ("has_synchronize_timetag", "u8"), ("has_tids", "u8"), ("has_guessed_tids", "u8"),
        ("has_history_support", "u8"), ("disabled", "u8"), ("use_tid_write_address", "u8"),
        ("needs_aid_tid_address", "u8"), ("needs_pid_aid_map", "u8"), ("needs_task_list", "u8"),
        ("needs_exception_info", "u8"), ("supports_raw_display", "u8"), ("decode_empty_buffers", "u8"),
        ("can_append", "u8"), ("can_decode_in_parallel", "u8"), ("delta_timestamps", "u8"),
        ("timestamp_is_instruction_start", "u8"), ("dont_delay_timestamps", "u8"),
        ("timestamps_from_cycle_counts", "u8"), ("cycle_period", "u32"), ("output_buffer_size", "u32")]),
    ("target_state", "TraceTargetState", {"plain": True}, [
        ("start_halted", "u8"), ("start_address", "u64"), ("start_user", "u8"), ("start_tid", "tcs_id"),
        ("stop_halted", "u8"), ("stop_address", "u64")]),
    ("config_item", "TraceConfigItem", {"alloc": "calloc"}, [
        ("type", "u32d"), ("hidden", "u8"), ("temporary", "u8"), ("disabled", "u8"), ("name", "str"),
        ("config_name", "str"), ("help_key", "str"), ("parent", "str"), ("requires_name", "str"),
        ("requires_value", "str"), ("default_value", "str"), ("value", "str"), ("num_choices", "u32"),
        ("choices", "arr:str:num_choices"), ("num_choice_ints", "u32"),
        ("choice_ints", "dar:u32:num_choice_ints")]),
    ("config_items", "TraceConfigItems", {"capacity": {"items": "capacity"}}, [
        ("num", "u32"), ("items", "arr:config_item:num"), ("gui_label", "str"),
        ("config_file_child_tree_name", "str"), ("help_key", "str")]),
    ("trigger_event", "TraceTriggerEvent", {"alloc": "calloc"}, [
        ("name", "str"), ("internal_name", "str"), ("default_value", "str"), ("edge_event", "u8"),
        ("simple_trigger_mask", "u32d"), ("resource_mask", "u32d")]),
    ("trigger_exception", "TraceTriggerException", {"alloc": "calloc"}, [
        ("name", "str"), ("address", "u64")]),
    ("trigger_caps", "TraceTriggerCaps", {}, [
        ("events_num", "u32"), ("events", "arr:trigger_event:events_num"), ("exceptions_num", "u32"),
        ("exceptions", "arr:trigger_exception:exceptions_num"), ("supports_triggering", "u8"),
        ("supports_filtering", "u8"), ("supports_pc_range_filtering", "u8"), ("has_counter", "u8"),
        ("has_sequencer", "u8"), ("supports_address_bitmasks", "u8"), ("supports_data_values", "u8"),
        ("supports_access_sizes", "u8"), ("supports_limited_access_sizes", "u8"),
        ("supports_data_bitmasks", "u8"), ("external_input_num", "u32"), ("mmd_num", "u32"),
        ("function_plus_callees_needs_delay", "u8"), ("use_custom_utdl", "u8")]),
    ("pv_map_item", "PvMapItem", {"alloc": "new"}, [
        ("_aid_tcs_id", "tcs_id"), ("region_size", "u32"), ("phys_start", "u64"), ("virt_start", "u64"),
        ("page_size", "u32"), ("is_reverse", "u8v")]),
    ("task", "Task", {"alloc": "new"}, [
        ("_tid_tcs_id", "tcs_id"), ("_aid_tcs_id", "tcs_id"), ("lifeCycle", "u32"), ("deadInLifeCycle", "u32"),
        ("name", "str")]),
    ("mem_range", "MemRangeInfo", {"alloc": "calloc", "plain": True}, [
        ("addr", "u64"), ("size", "u64"), ("flags", "u32"), ("file_offset", "u32"), ("file_offset_64", "u64"),
        ("host_exec_name", "str")]),
    ("hidden_range", "HiddenRange", {"alloc": "calloc", "plain": True}, [
        ("start", "u64"), ("end", "u64")]),
    ("event", "TraceEventCode", {"plain": True}, [
        ("type", "u16"), ("subtype", "u16")]),
    ("event_addr", "EventAddr", {"alloc": "calloc", "plain": True}, [
        ("address", "u64"), ("event", "rec:event")]),
    ("reloc_info", "decltype(AddressSpace::reloc_info)", {"plain": True}, [
        ("text", "gadr"), ("data", "gadr"), ("bss", "gadr"), ("rodata", "gadr"), ("extra", "gadr")]),
    ("address_space", "AddressSpace", {"alloc": "new", "capacity": {"mem_range_info": "mem_range_capacity"}}, [
        ("_aid_tcs_id", "tcs_id"), ("hw_pid", "u32"), ("name", "str"), ("host_exec_name", "str"),
        ("is_virtual", "u8"), ("flags", "u32"), ("num_mem_ranges", "u32"),
        ("mem_range_info", "arr:mem_range:num_mem_ranges"), ("num_hidden_ranges", "u32"),
        ("hidden_ranges", "arr:hidden_range:num_hidden_ranges"), ("num_event_addrs", "u32"),
        ("event_addrs", "arr:event_addr:num_event_addrs"), ("has_reloc_info", "u8"),
        ("reloc_info", "rec:reloc_info")]),
    ("exception", "ExceptionInfo", {"alloc": "calloc", "plain": True}, [
        ("address", "u64"), ("event", "u32d")]),
    ("osa_command", "OsaCommand", {"alloc": "new"}, [
        ("command", "str"), ("response", "str")]),
    ("register", "RegisterValue", {"alloc": "calloc", "plain": True}, [
        ("regnum", "u32"), ("value", "u32")]),
    ("app_info", "TraceAppInfo", {}, [
        ("aid_write_address", "u64"), ("tid_write_address", "u64"), ("num_map_items", "u32"),
        ("pv_map", "arr:pv_map_item:num_map_items"), ("num_tasks", "u32"), ("task_info", "arr:task:num_tasks"),
        ("num_address_spaces", "u32"), ("as_info", "arr:address_space:num_address_spaces"),
        ("num_exceptions", "u32"), ("exceptions", "arr:exception:num_exceptions"),
        ("trace_taskcontext_instrumentation", "u32"), ("num_osa_commands", "u32"),
        ("osa_commands", "arr:osa_command:num_osa_commands"), ("num_registers", "u32"),
        ("registers", "arr:register:num_registers"), ("first_kernel_address", "u64")]),
]

# Messages the peer sends us: (name, kind, request fields, reply fields),
# sorted by name; the position is the incoming id. Kind 1 is a call, 2 a
# one-way message.
INCOMING = [
    ("AddMemoryRanges", 2, [("aid", "u64"), ("num", "u32"), ("mem_ranges", "arr:mem_range:num")], []),
    ("AppInfoUpdated", 1, [("app_info", "rec:app_info")],
     [("plugin_info", "rec:plugin_info"), ("have_plugin_info", "u8")]),
    ("CheckConfigItemChange", 1, [("changed_item_name", "str"), ("items_in", "rec:config_items")],
     [("items_out", "rec:config_items"), ("error_string", "str"), ("result", "u32")]),
    ("Configure", 1, [
        ("reconstruct_gaps", "u8"), ("reconstruction_aggressiveness", "u8v"), ("read_target_opcodes", "u8"),
        ("abort_on_opcode_failure", "u8"), ("in_random_decompression", "u8"), ("display_raw_packets", "u8"),
        ("set_max_gap", "u8"), ("max_gap", "u32"), ("tgt_options_in", "rec:config_items"),
        ("utdl_string_in", "str")], [
        ("tgt_options_out", "rec:config_items"), ("utdl_string_out", "str"), ("trigger_caps", "rec:trigger_caps"),
        ("plugin_info", "rec:plugin_info"), ("info_string", "str"), ("raw_packet_size", "u32"), ("result", "u32"),
        ("num_osa_commands", "u32"), ("osa_commands", "arr:str:num_osa_commands"), ("num_registers", "u32"),
        ("registers", "dar:u32:num_registers")]),
    ("Decode", 2, [
        ("shm_key", "u32"), ("packet_offset", "u32"), ("num_packets", "u32"), ("max_packets", "u32"),
        ("trigger_packet", "u32"), ("target_state", "rec:target_state"), ("first_chunk", "u8"),
        ("last_chunk", "u8"), ("start_cookie", "str"), ("end_cookie", "str"), ("secondary_sync_cookie", "str"),
        ("last_timestamp", "u64"), ("last_timestamp_set", "u8")], []),
    ("Initialize", 1, [("init_data", "rec:init_data")], [
        ("version", "u32"), ("arch_name", "str"), ("num_symbols_to_lookup", "u32"),
        ("symbols_to_lookup", "arr:str:num_symbols_to_lookup"), ("result", "u32")]),
    ("LoadRawHeader", 1, [("bytes", "u32"), ("header", "dar:u8:bytes"), ("has_timestamps", "u8")],
     [("tgt_options_out", "rec:config_items"), ("result", "u32")]),
    ("ShmDone", 2, [("shm_key", "u32")], []),
    ("SymbolLookupResult", 2, [
        ("num_address_pairs", "u32"), ("start_addresses", "dar:u64:num_address_pairs"),
        ("end_addresses", "dar:u64:num_address_pairs")], []),
    ("ValidateReconstructorSetup", 2, [
        ("seed", "u32"), ("num_device_ranges", "u32"), ("device_range_start_addrs", "dar:u64:num_device_ranges"),
        ("device_range_end_addrs", "dar:u64:num_device_ranges")], []),
]

# The order of the handler operations, which is not the order of the table.
HANDLER_ORDER = ["Initialize", "SymbolLookupResult", "Configure", "AppInfoUpdated", "AddMemoryRanges", "Decode",
                 "ShmDone", "LoadRawHeader", "ValidateReconstructorSetup", "CheckConfigItemChange"]

# Messages we send: (name, kind, header flags, fields), sorted by name. Kind
# 6 is a one-way message held in nested waits; its header flags are the
# peer's, not derived from the kind.
OUTGOING = [
    ("DecodeResponse", 6, 0xA, [
        ("shm_key", "u32"), ("num_packets", "u32"), ("start_offset", "u32"), ("start_cookie", "str"),
        ("end_offset", "u32"), ("end_cookie", "str"), ("end_cookie_not_valid", "u8"), ("stop_reason", "u32d"),
        ("opcode_miss_addr", "u64"), ("opcode_miss_aid", "u64"), ("error_description", "str"),
        ("have_secondary_sync", "u8"), ("need_secondary_sync", "u8")]),
    ("NotifyUserOfTraceProblem", 2, 0x2, [("message", "str"), ("help_key", "str")]),
    ("PrintToCommandPane", 2, 0x2, [("error", "u8"), ("message", "str")]),
]
