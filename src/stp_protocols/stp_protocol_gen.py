#!/usr/bin/env python3
"""Writes a protocol class and its record codecs from a protocol table.

    stp_protocol_gen.py <table.py> <output directory> <base name>

writes <base>_records.h/.cpp (the clear, release, print, encode and decode
operations of every record) and <base>_protocol.h/.cpp (the STPSpecClass
subclass: tables, dispatcher, one pure handler per incoming message, one
send operation per outgoing message). trace_plugin_table.py describes the
table format; a table whose ENCODING is "ascii" is written by
stp_ascii_protocol_gen.py.
"""
import importlib.util
import os
import sys

from stp_ascii_protocol_gen import AsciiGenerator

SCALARS = {
    "u8": ("u8", "binPutU8", "binGetU8", "%u1%"),
    "u8v": ("u8", "binPutU8", "binGetU8", "%u1%"),
    "u16": ("u16", "binPutU16", "binGetU16", "%u2%"),
    "u32": ("u32", "binPutU32", "binGetU32", "%u4%"),
    "u32d": ("u32", "binPutU32", "binGetU32", "%u4%"),
    "u64": ("u64", None, "binGetU64", "%u8%"),
}
ELEMENT_SIZES = {"u8": 1, "u32": 4, "u64": 8}
TEXTS = ("str", "fn")
ENTRY_FLAGS = {1: "STP_ENTRY_REPLY", 2: "STP_ENTRY_ONE_WAY",
               6: "STP_ENTRY_ONE_WAY | STP_ENTRY_HOLD_IN_NESTED_WAIT",
               0x12: "STP_ENTRY_ONE_WAY | STP_ENTRY_DELIVER_IN_NESTED_WAIT"}


def load_table(path):
    spec = importlib.util.spec_from_file_location("table", path)
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    return table


class Field:
    def __init__(self, name, kind):
        self.name = name
        parts = kind.split(":")
        self.kind = parts[0]
        self.element = parts[1] if len(parts) > 1 else None
        self.count = parts[2] if len(parts) > 2 else None
        if self.kind == "rec":
            self.record = parts[1]


class Generator:
    def __init__(self, table):
        self.t = table
        self.records = {}
        self.record_order = []
        for name, ctype, options, fields in table.RECORDS:
            self.records[name] = (ctype, options, [Field(*f) for f in fields])
            self.record_order.append(name)
        self.incoming = [(n, k, [Field(*f) for f in req], [Field(*f) for f in rep])
                         for n, k, req, rep in table.INCOMING]
        # An outgoing entry with a fifth element is a call that waits for those reply fields.
        self.outgoing = [(m[0], m[1], m[2], [Field(*f) for f in m[3]],
                          [Field(*f) for f in (m[4] if len(m) > 4 else [])]) for m in table.OUTGOING]
        names = set()
        for _, _, fields in self.records.values():
            names.update(f.name for f in fields)
        for _, _, req, rep in self.incoming:
            names.update(f.name for f in req + rep)
        for _, _, _, fields, reply in self.outgoing:
            names.update(f.name for f in fields + reply)
        self.field_names = sorted(names, key=lambda n: n.encode())
        if len(self.field_names) != table.FIELD_COUNT:
            sys.exit("%d field names, the table says %d" % (len(self.field_names), table.FIELD_COUNT))
        for ordered in (table.INCOMING, table.OUTGOING):
            if [m[0] for m in ordered] != sorted((m[0] for m in ordered), key=lambda n: n.encode()):
                sys.exit("message tables must be sorted by name")
        self.arrayed = set()
        for _, _, fields in self.records.values():
            self.arrayed.update(f.element for f in fields if f.kind == "arr" and f.element != "str")
        for _, _, req, rep in self.incoming:
            self.arrayed.update(f.element for f in req + rep if f.kind == "arr" and f.element != "str")

    # ---- names

    def fid(self, name):
        return "%s_field_%s" % (self.t.PREFIX, name)

    def fn(self, op, record):
        return "%s_%s_%s" % (self.t.PREFIX, op, record)

    def ctype(self, record):
        return self.records[record][0]

    def plain(self, record):
        return self.records[record][1].get("plain", False)

    def by_value(self, field):
        return field.kind == "rec" and self.records[field.record][1].get("by_value", False)

    # ---- the format strings of the message tables

    def format_of(self, field):
        k = field.kind
        if k in SCALARS:
            return SCALARS[k][3]
        if k in TEXTS:
            return "%" + k + "%"
        if k in ("tcs_id", "gadr"):
            return "{}"
        if k == "rec":
            return "{ " + "".join("%s:%s " % (f.name, self.format_of(f)) for f in self.records[field.record][2]) + "}"
        if k == "arr":
            element = "%str%" if field.element == "str" else self.format_of(Field("", "rec:" + field.element))
            return "*(%s)[%s]" % (field.count, element)
        return "%%dar%%(%s)[%s]" % (field.count, SCALARS[field.element][3])

    def message_format(self, request, reply):
        text = "".join("%s:%s " % (f.name, self.format_of(f)) for f in request)
        if reply:
            text += "| " + "".join("%s:%s " % (f.name, self.format_of(f)) for f in reply)
        return text

    # ---- code pieces; ref is the C++ expression of a field's storage

    @staticmethod
    def arrays_by_count(fields):
        """The string and struct arrays of a field list by their named count,
        each of which must come right before its array, as on the wire."""
        arrays = {}
        for before, f in zip([None] + fields, fields):
            if f.kind == "arr":
                if before is None or before.name != f.count or before.kind != "u32":
                    sys.exit("array %s must follow its named count %s" % (f.name, f.count))
                arrays[f.count] = f
        return arrays

    @staticmethod
    def array_at(field):
        return "at_" + field.name

    def decode_stmt(self, field, ref, count_ref, out, array=None):
        """array: the string or struct array whose named count field is read
        (the value goes to ref, or nowhere when ref is None)."""
        k = field.kind
        get = "map[%s]" % self.fid(field.name)
        if array is not None:
            out.append("u32 %s;" % self.array_at(array))
            out.append("%smessage->binGetNamedCount(%s, &%s);" %
                       ("" if ref is None else ref + " = ", get, self.array_at(array)))
        elif k == "u8":
            out.append("%s = message->binGetU8(%s) != 0;" % (ref, get))
        elif k in SCALARS:
            out.append("%s = (%s)message->%s(%s);" % (ref, SCALARS[k][0], SCALARS[k][2], get))
        elif k in TEXTS:
            out.append("%s = message->binGetString(%s);" % (ref, get))
        elif k == "tcs_id":
            out.append("stp_get_tcs_id(message, %s, &%s);" % (get, ref))
        elif k == "gadr":
            out.append("stp_get_gadr(message, %s, &%s);" % (get, ref))
        elif k == "rec":
            out.append("message->binEnterField(saved, %s);" % get)
            out.append("%s(&%s, message, map);" % (self.fn("decode", field.record), ref))
            out.append("message->binLeaveField(saved);")
        elif k == "arr" and field.element == "str":
            out.append("%s = stp_get_string_array(message, %s, &%s);" % (ref, self.array_at(field), count_ref))
        elif k == "arr":
            out.append("%s = %s(message, map, %s, &%s);" %
                       (ref, self.fn("decode_array", field.element), self.array_at(field), count_ref))
        else:
            out.append("%s = (%s *)message->binGetArray(%s, &%s, %d);" %
                       (ref, field.element, get, count_ref, ELEMENT_SIZES[field.element]))

    def encode_stmt(self, field, ref, count_expr, out, msg="message"):
        k = field.kind
        fid = self.fid(field.name)
        if k == "u64":
            out.append("stp_put_u64(%s, %s, %s);" % (msg, fid, ref))
        elif k in SCALARS:
            out.append(msg + "->%s(%s, %s);" % (SCALARS[k][1], fid, ref))
        elif k == "str":
            out.append(msg + "->binPutString(%s, %s);" % (fid, ref))
        elif k == "fn":
            out.append("char *path_%s = gen_abspath(%s);" % (field.name, ref))
            out.append(msg + "->binPutString(%s, path_%s);" % (fid, field.name))
            out.append("gen_free_hook(path_%s);" % field.name)
        elif k == "tcs_id":
            out.append("stp_put_tcs_id(%s, %s, %s);" % (msg, fid, ref))
        elif k == "gadr":
            out.append("stp_put_gadr(%s, %s, %s);" % (msg, fid, ref))
        elif k == "rec":
            out.append(msg + "->binBeginStruct(%s, &mark);" % fid)
            out.append("%s(&%s, %s);" % (self.fn("encode", field.record), ref, msg))
            out.append(msg + "->binEndStruct(&mark);")
        elif k == "arr" and field.element == "str":
            out.append("stp_put_string_array(%s, %s, %s);" % (msg, ref, count_expr))
        elif k == "arr":
            out.append("%s(%s, %s, %s);" % (self.fn("encode_array", field.element), ref, count_expr, msg))
        else:
            out.append(msg + "->binPutCountedArray(%s, %s, %s, %d);" %
                       (fid, ref, count_expr, ELEMENT_SIZES[field.element]))

    def print_stmt(self, field, ref, count_expr, out):
        k = field.kind
        if k == "u32d":
            out.append("log->printf(\"%%d\", (int)%s);" % ref)
        elif k == "u64":
            out.append("log->appendHex64(%s, false);" % ref)
        elif k in SCALARS:
            out.append("log->appendHex(%s, false);" % ref)
        elif k in TEXTS:
            out.append("stp_print_string(log, %s);" % ref)
        elif k == "tcs_id":
            out.append("stp_print_tcs_id(log, %s);" % ref)
        elif k == "gadr":
            out.append("log->printf(\"%%.8x%%.8x\", %s.hi, %s.lo);" % (ref, ref))
        elif k == "rec":
            out.append("%s(&%s, log);" % (self.fn("print", field.record), ref))
        elif k == "arr" and field.element == "str":
            out.append("stp_print_string_array(log, %s, %s);" % (ref, count_expr))
        elif k == "arr":
            out.append("%s(%s, %s, log);" % (self.fn("print_array", field.element), ref, count_expr))
        else:
            hex_writer = "appendHex64" if ELEMENT_SIZES[field.element] == 8 else "appendHex"
            out.append("for (u32 i = 0; %s != NULL && i < %s; i++) log->%s(%s[i], true);" %
                       (ref, count_expr, hex_writer, ref))

    @staticmethod
    def needs(fields, kind):
        return any(f.kind == kind for f in fields)

    # ---- records

    def records_header(self, base):
        guard = base.upper() + "_RECORDS_H"
        out = ["// Generated by stp_protocol_gen.py from %s_table.py; do not edit." % base,
               "// The records of the %s protocol: clear, release, print, encode and" % self.t.SERVICE,
               "// decode of each, over the in-memory types that the decoder uses.",
               "#ifndef " + guard, "#define " + guard, ""]
        out += ['#include "%s"' % h for h in ["gen_types.h", "stp_log.h", "stp_message.h"] + self.t.INCLUDES]
        out.append("")
        for name, expr in getattr(self.t, "TYPEDEFS", []):
            out.append("typedef %s %s;" % (expr, name))
        out += ["", "// Field ids: the position of each name in the sorted field-name table.",
                "enum %sField {" % self.t.PREFIX]
        out += ["  %s = %d," % (self.fid(n), i) for i, n in enumerate(self.field_names)]
        out += ["  %s_FIELD_COUNT = %d" % (self.t.PREFIX.upper(), len(self.field_names)), "};", "",
                "extern const char *const %s_field_names[%d];" % (self.t.PREFIX, len(self.field_names)), ""]
        for r in self.record_order:
            ct = self.ctype(r)
            if self.plain(r):
                out.append("void %s(%s *record);" % (self.fn("clear", r), ct))
                out.append("void %s(%s *record);" % (self.fn("release", r), ct))
            out.append("void %s(const %s *record, STPLog *log);" % (self.fn("print", r), ct))
            out.append("void %s(const %s *record, STPMessage *message);" % (self.fn("encode", r), ct))
            out.append("void %s(%s *record, STPMessage *message, const i32 *map);" % (self.fn("decode", r), ct))
            if r in self.arrayed:
                out.append("// Arrays: the element count (id 22), then one struct (id 23) each.")
                out.append("// Decodes the array whose count field is at the offset at (binGetNamedCount).")
                out.append("%s *%s(STPMessage *message, const i32 *map, u32 at, u32 *count);" %
                           (ct, self.fn("decode_array", r)))
                out.append("void %s(const %s *elements, u32 count, STPMessage *message);" %
                           (self.fn("encode_array", r), ct))
                out.append("void %s(const %s *elements, u32 count, STPLog *log);" % (self.fn("print_array", r), ct))
                if self.freeable(r):
                    out.append("void %s(%s *elements, u32 count);" % (self.fn("free_array", r), ct))
            out.append("")
        out += ["#endif", ""]
        return "\n".join(out)

    def freeable(self, r):
        alloc = self.records[r][1].get("alloc")
        return alloc == "new" or (alloc == "calloc" and self.plain(r))

    def records_source(self, base):
        out = ["// Generated by stp_protocol_gen.py from %s_table.py; do not edit." % base,
               '#include "%s_records.h"' % base, "", '#include "gen_alloc.h"', '#include "stp_binary_codec.h"',
               '#include "stp_record_codec.h"', "",
               "const char *const %s_field_names[%d] = {" % (self.t.PREFIX, len(self.field_names))]
        out += ['    "%s",' % n for n in self.field_names]
        out += ["};", ""]
        for r in self.record_order:
            out += self.record_functions(r)
        return "\n".join(out)

    def record_functions(self, r):
        ct, options, fields = self.records[r]
        out = []
        counts = {f.count for f in fields if f.count}

        def count_ref(f):
            return "n_" + f.name

        if self.plain(r):
            out.append("void %s(%s *record) {" % (self.fn("clear", r), ct))
            for f in fields:
                if f.kind == "tcs_id":
                    out.append("  TCS_ID::stpInit(&record->%s);" % f.name)
                elif f.kind == "rec":
                    out.append("  %s(&record->%s);" % (self.fn("clear", f.record), f.name))
                elif f.kind == "gadr":
                    out.append("  gadr_set(&record->%s, 0, 0);" % f.name)
                elif f.kind in TEXTS + ("arr", "dar"):
                    out.append("  record->%s = NULL;" % f.name)
                else:
                    out.append("  record->%s = 0;" % f.name)
            out += ["}", ""]
            out.append("void %s(%s *record) {" % (self.fn("release", r), ct))
            for f in fields:
                if f.kind in TEXTS + ("dar",):
                    out.append("  gen_free_hook(record->%s);" % f.name)
                    out.append("  record->%s = NULL;" % f.name)
                    if f.count:
                        out.append("  record->%s = 0;" % f.count)
                elif f.kind == "rec" and self.plain(f.record):
                    out.append("  %s(&record->%s);" % (self.fn("release", f.record), f.name))
                elif f.kind == "arr":
                    # The decoder made the named count the number of elements decoded.
                    free = "stp_free_string_array" if f.element == "str" else self.fn("free_array", f.element)
                    out.append("  %s(record->%s, record->%s);" % (free, f.name, f.count))
                    out.append("  record->%s = NULL;" % f.name)
                    out.append("  record->%s = 0;" % f.count)
            if not any(f.kind in TEXTS + ("rec", "arr", "dar") for f in fields):
                out.append("  (void)record;")
            out += ["}", ""]

        out.append("void %s(const %s *record, STPLog *log) {" % (self.fn("print", r), ct))
        out.append('  log->append("{");')
        for i, f in enumerate(fields):
            out.append('  log->append("%s%s:");' % ("" if i == 0 else " ", f.name))
            body = []
            self.print_stmt(f, "record->" + f.name, "(u32)record->%s" % f.count if f.count else None, body)
            out += ["  " + s for s in body]
        out += ['  log->append("}");', "}", ""]

        out.append("void %s(const %s *record, STPMessage *message) {" % (self.fn("encode", r), ct))
        if self.needs(fields, "rec"):
            out.append("  u32 mark;")
        for f in fields:
            body = []
            if f.name in counts:
                # The named count always equals the number of elements written.
                arrays = [a for a in fields if a.count == f.name]
                self.encode_stmt(f, self.count_of(arrays[0], "record->"), None, body)
            else:
                self.encode_stmt(f, "record->" + f.name, self.count_of(f, "record->") if f.count else None, body)
            out += ["  " + s for s in body]
        out += ["}", ""]

        out.append("void %s(%s *record, STPMessage *message, const i32 *map) {" % (self.fn("decode", r), ct))
        if counts:
            out.append("  // A named count is read in turn; the record keeps the number of elements decoded.")
        if self.needs(fields, "rec"):
            out.append("  u32 saved[2];")
        arrays = self.arrays_by_count(fields)
        for f in fields:
            body = []
            if f.name in arrays:
                # Read in turn, then replaced by the number of elements decoded.
                self.decode_stmt(f, None, None, body, arrays[f.name])
            elif f.name in counts:
                body.append("message->binGetU32(map[%s]);" % self.fid(f.name))
            elif f.count:
                body.append("u32 %s = 0;" % count_ref(f))
                self.decode_stmt(f, "record->" + f.name, count_ref(f), body)
                body.append("record->%s = %s;" % (f.count, count_ref(f)))
                capacity = options.get("capacity", {}).get(f.name)
                if capacity:
                    body.append("record->%s = %s;" % (capacity, count_ref(f)))
            else:
                self.decode_stmt(f, "record->" + f.name, None, body)
            out += ["  " + s for s in body]
        out += ["}", ""]

        if r in self.arrayed:
            out += self.array_functions(r, ct, options)
        return out

    def count_of(self, field, prefix):
        return "(%s%s != NULL ? (u32)%s%s : 0)" % (prefix, field.name, prefix, field.count)

    def array_functions(self, r, ct, options):
        alloc = options.get("alloc")
        out = ["%s *%s(STPMessage *message, const i32 *map, u32 at, u32 *count) {" % (ct, self.fn("decode_array", r)),
               "  u32 next;",
               "  u32 n = message->binGetElementCountAt(at, &next);",
               "  *count = n;",
               "  if (n == 0) return NULL;"]
        if alloc == "new":
            out.append("  %s *elements = new %s[n];" % (ct, ct))
        else:
            out.append("  %s *elements = (%s *)gen_calloc_hook(n, sizeof(%s));" % (ct, ct, ct))
        out += ["  u32 saved[2];", "  for (u32 i = 0; i < n; i++) {"]
        if alloc != "new":
            out.append("    elements[i] = %s();" % ct)
        out += ["    message->binEnterElement(saved, &next);",
                "    %s(&elements[i], message, map);" % self.fn("decode", r),
                "    message->binLeaveField(saved);", "  }", "  return elements;", "}", "",
                "void %s(const %s *elements, u32 count, STPMessage *message) {" % (self.fn("encode_array", r), ct),
                "  message->binPutU32(STP_ARRAY_COUNT_ID, count);",
                "  u32 mark;",
                "  for (u32 i = 0; i < count; i++) {",
                "    message->binBeginStruct(STP_ARRAY_ELEMENT_ID, &mark);",
                "    %s(&elements[i], message);" % self.fn("encode", r),
                "    message->binEndStruct(&mark);", "  }", "}", "",
                "void %s(const %s *elements, u32 count, STPLog *log) {" % (self.fn("print_array", r), ct),
                "  for (u32 i = 0; i < count; i++) {",
                "    %s(&elements[i], log);" % self.fn("print", r),
                '    log->append(", ");', "  }", "}", ""]
        if self.freeable(r):
            out.append("void %s(%s *elements, u32 count) {" % (self.fn("free_array", r), ct))
            if alloc == "new":
                out += ["  (void)count;", "  delete[] elements;"]
            else:
                out += ["  for (u32 i = 0; elements != NULL && i < count; i++) %s(&elements[i]);" %
                        self.fn("release", r), "  gen_free_hook(elements);"]
            out += ["}", ""]
        return out

    # ---- the protocol class

    def param_type(self, field, out_param):
        k = field.kind
        if k in SCALARS:
            base = SCALARS[k][0]
            return base + " *" if out_param else base + " "
        if k in TEXTS:
            return "char **" if out_param else "const char *"
        if k == "rec" and self.by_value(field) and not out_param:
            return self.ctype(field.record) + " "
        if k == "rec":
            return self.ctype(field.record) + " *"
        if k == "arr" and field.element == "str":
            return "char ***" if out_param else "char **"
        if k == "arr":
            return self.ctype(field.element) + (" **" if out_param else " *")
        if k == "dar":
            return field.element + (" **" if out_param else " *")
        if k == "tcs_id":
            return "TCS_ID *" if out_param else "TCS_ID "
        return "gadr *" if out_param else "gadr "

    def handler_params(self, request, reply):
        params = [self.param_type(f, False) + f.name for f in request]
        params += [self.param_type(f, True) + f.name for f in reply]
        return ", ".join(params)

    def send_params(self, fields):
        params = []
        for f in fields:
            t = self.param_type(f, False)
            params.append(("const char *" if f.kind in TEXTS else t) + f.name)
        return ", ".join(params + ["u8 sync", "RetryHandler *rt", "STPError *err"])

    def call_params(self, reply):
        return ", ".join([self.param_type(f, True) + f.name for f in reply] + ["RetryHandler *rt", "STPError *err"])

    def protocol_header(self, base):
        cls = self.t.CLASS
        guard = base.upper() + "_PROTOCOL_H"
        out = ["// Generated by stp_protocol_gen.py from %s_table.py; do not edit." % base,
               "// %s: the %s protocol as role \"%s\" speaks it. The dispatcher decodes" %
               (cls, self.t.SERVICE, self.t.ROLE),
               "// each received message through the negotiated field map, logs it, calls",
               "// its handler and encodes the reply; counts that name more elements than",
               "// were decoded are cut to the decoded number before a handler sees them.",
               "// Decoded data belongs to the dispatcher: a handler copies what it keeps.",
               "// Reply strings and arrays are given back in blocks of the allocation",
               "// hooks, which the dispatcher frees.",
               "#ifndef " + guard, "#define " + guard, "",
               '#include "%s_records.h"' % base, '#include "stp_specclass.h"', "",
               "class %s : public STPSpecClass {" % cls, " public:",
               "  static const STPSpec spec;", "",
               "  %s();" % cls, "  ~%s() override;" % cls, "",
               "  void onDisconnect() override;", "  u32 getDefaultLocalRN() override;",
               "  u32 getDefaultRemoteRN() override;",
               "  void handleBinaryMessage(STPMessage *message, STPMessage *reply, i32 id) override;", ""]
        by_name = {m[0]: m for m in self.incoming}
        for name in self.t.HANDLER_ORDER:
            _, _, req, rep = by_name[name]
            out.append("  virtual void %s(%s) = 0;" % (name, self.handler_params(req, rep)))
        out.append("")
        for name, _, _, fields, reply in self.outgoing:
            params = self.call_params(reply) if reply else self.send_params(fields)
            out.append("  void %s(%s);" % (name, params))
        members = getattr(self.t, "MEMBERS", [])
        if members:
            out.append("")
            out += ["  %s;" % declaration for declaration, _ in members]
        out += ["", " private:"]
        for name, _, _, _ in self.incoming:
            out.append("  void receive%s(STPMessage *message, STPMessage *reply);" % name)
        out += ["};", "", "#endif", ""]
        return "\n".join(out)

    def sends_file_names(self):
        return any(f.kind == "fn" for _, _, _, fields, _ in self.outgoing for f in fields)

    def protocol_source(self, base):
        cls = self.t.CLASS
        p = self.t.PREFIX
        out = ["// Generated by stp_protocol_gen.py from %s_table.py; do not edit." % base,
               '#include "%s_protocol.h"' % base, "", '#include "gen_alloc.h"'] + \
              (['#include "gen_cwd.h"'] if self.sends_file_names() else []) + \
              ['#include "stp_binary_codec.h"', '#include "stp_record_codec.h"', "", "namespace {", "",
               "const STPMessageEntry incoming_messages[] = {"]
        kinds = ENTRY_FLAGS
        for i, (name, kind, req, rep) in enumerate(self.incoming):
            out.append('    {"%s", "%s", %d, %s},' % (name, self.message_format(req, rep), i, kinds[kind]))
        out += ["};", "", "const STPMessageEntry outgoing_messages[] = {"]
        for i, (name, kind, _, fields, reply) in enumerate(self.outgoing):
            out.append('    {"%s", "%s", %d, %s},' % (name, self.message_format(fields, reply), i, kinds[kind]))
        out += ["};", "", "enum {"]
        out += ["  OUT_%s = %d," % (m[0], i) for i, m in enumerate(self.outgoing)]
        out += ["};", "", "}  // namespace", "",
                "const STPSpec %s::spec = {\"%s\", \"%s\", \"%s\", 0, %d, %s_field_names, %d, incoming_messages, %d,"
                % (cls, self.t.SERVICE, self.t.ROLE, self.t.VSTAMP, len(self.field_names), p, len(self.incoming),
                   len(self.outgoing)),
                "    outgoing_messages};", "",
                "%s::%s() : STPSpecClass(spec) {}" % (cls, cls), "", "%s::~%s() {}" % (cls, cls), "",
                "void %s::onDisconnect() {}" % cls, "", "u32 %s::getDefaultLocalRN() { return 1; }" % cls, "",
                "u32 %s::getDefaultRemoteRN() { return 2; }" % cls, "",
                "void %s::handleBinaryMessage(STPMessage *message, STPMessage *reply, i32 id) {" % cls,
                "  switch (id) {"]
        for i, (name, _, _, _) in enumerate(self.incoming):
            out += ["    case %d:" % i, "      receive%s(message, reply);" % name, "      return;"]
        out += ["    default:",
                "      STPLog::logStart(receiveLog(), this);",
                "      if (receiveLog() != NULL)",
                '        receiveLog()->printf("RECV: %s: Received unknown message ID: %%d\\n", id);' % cls,
                "      STPLog::logEnd(receiveLog(), getName());", "      return;", "  }", "}", ""]
        for name, _, req, rep in self.incoming:
            out += self.receiver(name, req, rep)
        for name, _, flags, fields, reply in self.outgoing:
            out += self.caller(name, flags, reply) if reply else self.sender(name, flags, fields)
        for _, definition in getattr(self.t, "MEMBERS", []):
            out += [definition % cls, ""]
        return "\n".join(out)

    def log_fields(self, fields, refs, counts, out, indent):
        for i, f in enumerate(fields):
            out.append(indent + 'log->append("%s%s:");' % ("" if i == 0 else ", ", f.name))
            body = []
            self.print_stmt(f, refs[f.name], counts.get(f.name), body)
            out += [indent + s for s in body]

    def receiver(self, name, req, rep):
        cls = self.t.CLASS
        reply_param = "STPMessage *reply" if rep else "STPMessage *"
        if not req:
            return ["void %s::receive%s(STPMessage *, %s) {" % (cls, name, reply_param),
                    "  if (receiveLog() != NULL) {", "    STPLog::logStart(receiveLog(), this);",
                    '    receiveLog()->append("RECV: %s: \\n");' % name,
                    "    STPLog::logEnd(receiveLog(), getName());", "  }",
                    "  %s();" % name, "}", ""]
        out = ["void %s::receive%s(STPMessage *message, %s) {" % (cls, name, reply_param),
               "  const i32 *map = fieldMap();"]
        if any(f.kind == "rec" for f in req):
            out.append("  u32 saved[2];")
        refs, counts, decoded = {}, {}, {}
        arrays = self.arrays_by_count(req)
        for f in req:
            refs[f.name] = f.name
            body = []
            if f.name in arrays:
                self.decode_stmt(f, "u32 " + f.name, None, body, arrays[f.name])
            elif f.kind == "rec":
                out.append("  %s %s;" % (self.ctype(f.record), f.name))
                if self.plain(f.record):
                    out.append("  %s(&%s);" % (self.fn("clear", f.record), f.name))
                self.decode_stmt(f, f.name, None, body)
            elif f.count:
                decoded[f.name] = "n_" + f.name
                counts[f.name] = f.count
                body.append("u32 n_%s = 0;" % f.name)
                t = self.param_type(f, False)
                body.append("%s%s = NULL;" % (t, f.name))
                self.decode_stmt(f, f.name, "n_" + f.name, body)
            else:
                t = "char *" if f.kind in TEXTS else self.param_type(f, False)
                self.decode_stmt(f, f.name, None, body)
                if body[0].startswith(f.name + " = "):
                    body[0] = t + body[0]
                else:
                    body.insert(0, "%s%s;" % (t, f.name))
            out += ["  " + s for s in body]
        for f in req:
            if f.count:
                out.append("  // A named count never reaches past the elements decoded.")
                out.append("  if (%s > n_%s) %s = n_%s;" % (f.count, f.name, f.count, f.name))
        out += ["  if (receiveLog() != NULL) {", "    STPLog *log = receiveLog();",
                "    STPLog::logStart(log, this);", '    log->append("RECV: %s: ");' % name]
        self.log_fields(req, refs, counts, out, "    ")
        out += ['    log->append("\\n");', "    STPLog::logEnd(log, getName());", "  }"]
        reply_refs, reply_counts = {}, {}
        for f in rep:
            if f.kind == "rec":
                out.append("  %s %s;" % (self.ctype(f.record), f.name))
                if self.plain(f.record):
                    out.append("  %s(&%s);" % (self.fn("clear", f.record), f.name))
            else:
                t = self.param_type(f, True)[:-1]
                out.append("  %s%s%s = %s;" % (t, "" if t.endswith("*") else " ", f.name,
                                              "0" if f.kind in SCALARS else "NULL"))
            reply_refs[f.name] = f.name
            if f.count:
                reply_counts[f.name] = f.count
        args = [("&" if f.kind == "rec" and not self.by_value(f) else "") + f.name for f in req]
        args += ["&" + f.name for f in rep]
        out.append("  %s(%s);" % (name, ", ".join(args)))
        if rep:
            out += ["  if (reply != NULL) {"]
            if any(f.kind == "rec" for f in rep):
                out.append("    u32 mark;")
            for f in rep:
                body = []
                self.encode_stmt(f, f.name, "(%s != NULL ? %s : 0)" % (f.name, f.count) if f.count else None, body,
                                 "reply")
                out += ["    " + s for s in body]
            out += ["    if (sendLog() != NULL) {", "      STPLog *log = sendLog();",
                    "      STPLog::logStart(log, this);", '      log->append("REPLY: %s: ");' % name]
            counted = {k: "(%s != NULL ? %s : 0)" % (k, v) for k, v in reply_counts.items()}
            self.log_fields(rep, reply_refs, counted, out, "      ")
            out += ['      log->append("\\n");', "      STPLog::logEnd(log, getName());", "    }", "  }"]
        for f in req:
            out += self.release_stmt(f, decoded.get(f.name))
        for f in rep:
            out += self.release_stmt(f, f.count)
        out += ["}", ""]
        return out

    def release_stmt(self, f, count):
        k = f.kind
        if k in TEXTS + ("dar",):
            return ["  gen_free_hook(%s);" % f.name]
        if k == "rec" and self.plain(f.record):
            return ["  %s(&%s);" % (self.fn("release", f.record), f.name)]
        if k == "arr" and f.element == "str":
            return ["  stp_free_string_array(%s, %s);" % (f.name, count)]
        if k == "arr":
            if not self.freeable(f.element):
                sys.exit("array of %s in a message needs a free operation" % f.element)
            return ["  %s(%s, %s);" % (self.fn("free_array", f.element), f.name, count)]
        return []

    def sender(self, name, flags, fields):
        cls = self.t.CLASS
        out = ["void %s::%s(%s) {" % (cls, name, self.send_params(fields)),
               "  const STPMessageEntry *entry = &outgoing()[OUT_%s];" % name,
               "  addRef();",
               "  STP_RetryCondition *condition = new STP_RetryCondition(this);",
               "  RetryHandler *handler = rt;",
               "  if (send(entry, sync != 0, &handler, condition, err)) {",
               "    if (sendLog() != NULL && !(entry->flags & STP_ENTRY_NOT_LOGGED)) {",
               "      STPLog *log = sendLog();"]
        refs = {f.name: f.name if f.kind != "rec" or self.by_value(f) else "(*%s)" % f.name for f in fields}
        self.log_fields(fields, refs, {}, out, "      ")
        out += ['      log->append("\\n");', "      STPLog::logEnd(log, getName());", "    }",
                "    STPMessage *sent = getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), "
                "STP_MSG_BINARY, (u32)entry->id, 0x%X);" % flags]
        if any(f.kind == "rec" for f in fields):
            out.append("    u32 mark;")
        for f in fields:
            body = []
            self.encode_stmt(f, refs[f.name], f.count, body, "sent")
            out += ["    " + s for s in body]
        out += ["    u32 sequence = sync ? getTransport()->sendMessage(sent, handler, err)"
                " : getTransport()->enqueueMessage(sent);",
                "    delete sent;", "    endSend(entry, sync != 0, handler, condition, sequence);", "  }",
                "  delete condition;", "  release();", "}", ""]
        return out


    def caller(self, name, flags, reply):
        """A call without request fields that waits for its reply fields."""
        cls = self.t.CLASS
        out = ["void %s::%s(%s) {" % (cls, name, self.call_params(reply))]
        for f in reply:
            if f.kind == "rec":
                out.append("  %s(%s);" % (self.fn("clear", f.record), f.name))
            else:
                out.append("  *%s = %s;" % (f.name, "0" if f.kind in SCALARS else "NULL"))
        out += ["  const STPMessageEntry *entry = &outgoing()[OUT_%s];" % name,
                "  addRef();",
                "  STP_RetryCondition *condition = new STP_RetryCondition(this);",
                "  RetryHandler *handler = rt;",
                "  if (send(entry, true, &handler, condition, err)) {",
                "    if (sendLog() != NULL && !(entry->flags & STP_ENTRY_NOT_LOGGED)) {",
                '      sendLog()->append("\\n");',
                "      STPLog::logEnd(sendLog(), getName());", "    }",
                "    STPMessage *sent = getTransport()->newBinaryMessage(getLocalRN(), getRemoteRN(), "
                "STP_MSG_BINARY, (u32)entry->id, 0x%X);" % flags,
                "    u32 sequence = getTransport()->sendMessage(sent, handler, err);",
                "    delete sent;",
                "    endSend(entry, true, handler, condition, sequence);",
                "    STPMessage *message = NULL;",
                "    if (sequence != 0) {",
                "      enterBusy();",
                "      message = getTransport()->awaitResponse(sequence, handler, condition, err);",
                "      leaveBusy();", "    }",
                "    if (message != NULL) {",
                "      const i32 *map = fieldMap();"]
        if any(f.kind == "rec" for f in reply):
            out.append("      u32 saved[2];")
        refs = {}
        if self.arrays_by_count(reply):
            sys.exit("%s: arrays in a reply are decoded inside records only" % name)
        for f in reply:
            body = []
            refs[f.name] = "(*%s)" % f.name
            self.decode_stmt(f, refs[f.name], None, body)
            out += ["      " + b for b in body]
        out += ["      if (receiveLog() != NULL) {", "        STPLog *log = receiveLog();",
                "        STPLog::logStart(log, this);", '        log->append("RECV: %s: ");' % name]
        self.log_fields(reply, refs, {}, out, "        ")
        out += ['        log->append("\\n");', "        STPLog::logEnd(log, getName());", "      }",
                "      delete message;", "    }", "  }", "  delete condition;", "  release();", "}", ""]
        return out


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    table_path, out_dir, base = sys.argv[1:]
    table = load_table(table_path)
    g = AsciiGenerator(table) if getattr(table, "ENCODING", "binary") == "ascii" else Generator(table)
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, base + "_records.h"), g.records_header(base))
    write_if_changed(os.path.join(out_dir, base + "_records.cpp"), g.records_source(base))
    write_if_changed(os.path.join(out_dir, base + "_protocol.h"), g.protocol_header(base))
    write_if_changed(os.path.join(out_dir, base + "_protocol.cpp"), g.protocol_source(base))


if __name__ == "__main__":
    main()
