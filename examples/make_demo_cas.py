#!/usr/bin/env python3
"""Writes demo.cas: a CAS file of file type $01 holding 300 data bytes whose
values are their index modulo 256 (444 bytes with the header).

Header: identification byte $11 at 0, the total size 444 as 3 blocks of 128
bytes (offsets 2-3) and a remainder of 60 (offsets 4-5), file type $01 at 129,
everything else zero. Run from this folder: python3 make_demo_cas.py
"""

DATA_SIZE = 300
HEADER_SIZE = 144

total = HEADER_SIZE + DATA_SIZE
header = bytearray(HEADER_SIZE)
header[0] = 0x11
header[2:4] = (total // 128).to_bytes(2, "little")
header[4:6] = (total % 128).to_bytes(2, "little")
header[129] = 0x01
data = bytes(i % 256 for i in range(DATA_SIZE))

with open("demo.cas", "wb") as out:
    out.write(header + data)
