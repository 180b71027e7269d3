#!/usr/bin/env python3
"""Writes xswitch_table.inc, the compiled-in feature-switch table.

The switches the program reads and those its implication rules use keep their
numbers, names and defaults; the other names and defaults are made up here,
deterministically, so that the table keeps its shape: 4800 numbers, 0 to 4730
in use, 3340 named, 3317 with an explicit default (2749 on, 568 off), and nine
unnamed numbers that default to on. Run it from anywhere:

    python3 src/tcserv/xswitch_table_gen.py
"""
import os
import random

COUNT = 4800
LAST_IN_USE = 4730
NAMED = 3340
ON = 2749
OFF = 568
NAMED_WITHOUT_DEFAULT = 32

FIXED = {  # number: (name, default)
    187: ("dashRunFixes", 0),
    188: ("DashRunStateFixes", 0),
    219: ("UseFaultpostForSignals", 0),
    787: ("IntVal", 0),
    1366: ("AbortReconOnFailedIndirectBranch", 0),
    1558: ("NoCfgHack", 0),
    2438: ("GenericZEPHYNETraceTaskAwareness", 1),
    3085: ("NewTracePluginShm", 1),
    3185: ("ZephTraceDelayTid", 1),
    3186: ("ZephTraceKernelRescheduleTid", 1),
}
RULES_ON = [202, 203, 341, 507, 701, 708, 928, 929, 1528, 1536, 1539, 1781, 2186, 2187, 2188, 2189, 2226, 2321,
            2322, 2508, 2988, 3058, 3264, 3265, 3311, 3312, 3337, 3476, 4363, 4392]
RULES_OFF = [189, 381, 514, 515, 619, 707, 778, 797, 930, 1005, 1020, 1028, 1173, 1271, 1297, 1298, 1299, 1497,
             1782, 2069, 2919, 4364, 4393]
UNNAMED_ON = [111, 161, 198, 266, 325, 330, 349, 417, 429]

WORDS = ["Trace", "Decode", "Cache", "Fast", "Async", "Remote", "Target", "Probe", "Symbol", "Frame", "Watch",
         "Break", "Step", "Reg", "Mem", "Task", "Rtos", "Load", "View", "Sync", "Flash", "Boot", "Core", "Clock",
         "Event", "Filter", "Gap", "Recon", "Packet", "Buffer", "Shm", "Plugin", "Router", "State", "Pane", "Log",
         "Dump", "Fix", "Hack", "Use", "No", "Skip", "Keep", "Allow", "Old", "New", "Debug", "Verbose", "Lazy"]


def make_names(rng, count, taken):
    names = []
    while len(names) < count:
        kind = rng.randrange(20)
        if kind == 0:
            name = rng.choice("QXZ") + str(rng.randrange(10))  # two characters
        else:
            name = "".join(rng.choice(WORDS) for _ in range(rng.randint(1, 4)))
            if rng.randrange(3) == 0:
                name += "_" + str(rng.randrange(1000))
        name = name[:50]
        if name.lower() not in taken:
            taken.add(name.lower())
            names.append(name)
    return names


def build():
    rng = random.Random(4800)
    entries = {}  # number: [name or None, default or None]
    for number, (name, default) in FIXED.items():
        entries[number] = [name, default]
    for number in RULES_ON:
        entries[number] = [None, 1]
    for number in RULES_OFF:
        entries[number] = [None, 0]
    for number in UNNAMED_ON:
        entries[number] = [None, 1]

    free = [n for n in range(LAST_IN_USE + 1) if n not in entries]
    rule_numbers = RULES_ON + RULES_OFF
    named_count = len(FIXED) + len(rule_numbers)
    chosen = {0, LAST_IN_USE}
    while len(chosen) < NAMED - named_count:
        chosen.add(rng.choice(free))
    chosen = sorted(chosen)

    on_left = ON - sum(1 for e in entries.values() if e[1] == 1)
    off_left = OFF - sum(1 for e in entries.values() if e[1] == 0)
    defaults = [1] * on_left + [0] * off_left + [None] * NAMED_WITHOUT_DEFAULT
    assert len(defaults) == len(chosen)
    rng.shuffle(defaults)
    for number, default in zip(chosen, defaults):
        entries[number] = [None, default]

    taken = {name.lower() for name, _ in FIXED.values()}
    unnamed = sorted(n for n, e in entries.items() if e[0] is None and n not in UNNAMED_ON)
    for number, name in zip(unnamed, make_names(rng, len(unnamed), taken)):
        entries[number][0] = name
    return entries


def write(entries, path):
    with open(path, "w") as out:
        out.write("// Written by xswitch_table_gen.py; do not edit.\n")
        out.write("// {number, name or NULL, explicit default (-1: none)}\n")
        for number in sorted(entries):
            name, default = entries[number]
            text = '"%s"' % name if name else "NULL"
            out.write("{%d, %s, %d},\n" % (number, text, -1 if default is None else default))


if __name__ == "__main__":
    write(build(), os.path.join(os.path.dirname(os.path.abspath(__file__)), "xswitch_table.inc"))
