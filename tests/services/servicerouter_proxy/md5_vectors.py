#!/usr/bin/env python3
"""Writes md5_vectors.inc: hashlib's MD5 of one seeded pseudo-random input of
every length from 0 to 200 bytes, for the digest test to compare against.
The test draws the same bytes with the same generator."""
import hashlib
import os

MASK = (1 << 64) - 1


def input_of_length(n):
    x = (0x5EED + n) & MASK
    out = bytearray()
    for _ in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) & MASK
        out.append(x >> 56)
    return bytes(out)


here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "md5_vectors.inc"), "w") as f:
    f.write("// Written by md5_vectors.py: hashlib.md5 of the seeded input of each length.\n")
    for n in range(201):
        f.write('"%s",\n' % hashlib.md5(input_of_length(n)).hexdigest())
