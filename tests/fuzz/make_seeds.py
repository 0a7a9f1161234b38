#!/usr/bin/env python3
"""Writes the fuzz harness's seed corpus: one input for each way a run can
go, in the harness's input layout (see fuzz_upgrade.cpp)."""
import os
import struct
import sys

KEY = 0xA5
REFERENCE = b"QV 1.11"


def scramble(text):
    return bytes((KEY - c) & 0xFF for c in text)


def record(stamp_pos, text=REFERENCE, size=385, length=None):
    b = bytearray((i * 37 + 11) & 0xFF for i in range(385))
    b[124:128] = struct.pack("<i", stamp_pos)
    b[194] = len(text) if length is None else length
    b[195:195 + len(text)] = scramble(text)
    return bytes(b[:size]) + b"\x5a" * max(0, size - 385)


def target(size, puts=()):
    b = bytearray(ord("a") + i % 26 for i in range(size))
    for offset, text in puts:
        if len(b) < offset + len(text):
            b.extend(b"\0" * (offset + len(text) - len(b)))
        b[offset:offset + len(text)] = text
    return bytes(b)


FAULT_ONCE, FAULT_FROM_THEN_ON, CRASH = 1, 2, 3


def seed(setup, qv, chunk=0, setup_ro=False, qv_ro=False, setup_dir=False, mode=0, n=0, code=0):
    flags = (setup is not None) | (qv is not None) << 1 | setup_ro << 2 | qv_ro << 3
    flags |= setup_dir << 4 | chunk << 5
    setup = setup or b""
    return (bytes([flags]) + struct.pack("<H", len(setup)) + bytes([mode | n << 2, code]) +
            setup + (qv or b""))


SEEDS = {
    "no_setup": seed(None, target(50, [(10, b"***")])),
    "setup_read_only": seed(record(20), target(50), setup_ro=True),
    "setup_directory": seed(b"", target(50), setup_dir=True),
    "setup_short": seed(record(20, size=100), target(50)),
    "no_stamp_pos": seed(record(0), target(50)),
    "target_missing": seed(record(20), None),
    "target_read_only": seed(record(20), target(50), qv_ro=True),
    "stamp_past_end": seed(record(48), target(50)),
    "stamp_negative": seed(record(-5), target(50)),
    "already_upgraded": seed(record(20), target(50, [(20, REFERENCE)])),
    "relocate": seed(record(20), target(450, [(300, b"***")]), chunk=4),
    "relocate_bytewise": seed(record(20), target(230, [(198, b"***")]), chunk=1),
    "relocate_tag_at_end": seed(record(5, size=400), target(40, [(37, b"***")]), chunk=6),
    "relocate_short_text": seed(record(9, text=b"AB"), target(30, [(0, b"***")])),
    "relocate_long_length_byte": seed(record(9, length=255), target(30, [(4, b"****")])),
    "relocate_two_stars_then_tag": seed(record(9), target(40, [(5, b"**"), (20, b"***")]), chunk=3),
    "corrupt": seed(record(9), target(250, [(248, b"**")]), chunk=2),
    # Index 5 of the codes is 101, a short write: at operation 12 (the stamp).
    "fault_stamp_write": seed(record(20), target(60, [(30, b"***")]), mode=FAULT_ONCE, n=12,
                              code=5),
    "fault_from_then_on": seed(record(20), target(60, [(30, b"***")]), mode=FAULT_FROM_THEN_ON,
                               n=1, code=3),
    "crash_after_stamp": seed(record(20), target(60, [(30, b"***")]), mode=CRASH, n=12),
    # An empty stamp text copies the 7 bytes at the old position, here the
    # tag itself, and the stamp lands on bytes the next run reads there.
    "crash_after_stamp_over_old_position": seed(record(20, text=b""), target(52, [(20, b"***")]),
                                                mode=CRASH, n=12),
    "crash_after_erase": seed(record(0), target(60), mode=CRASH, n=6),
    # Power cuts (a crash with a nonzero code byte: the volatile writes its
    # bits keep). After "Done.", nothing kept but what was synced; after the
    # stamp write (operation 12), before its sync, the stamp kept; after an
    # erasure of an upgraded setup file, which follows the target's sync.
    "power_cut_after_done": seed(record(20), target(60, [(30, b"***")]), mode=CRASH, n=0,
                                 code=0x80),
    "power_cut_after_stamp": seed(record(20), target(60, [(30, b"***")]), mode=CRASH, n=12,
                                  code=1),
    "power_cut_torn_stamp": seed(record(20), target(600, [(506, b"***")]), mode=CRASH, n=12,
                                 code=2),
    "power_cut_after_erase": seed(record(20), target(50, [(20, REFERENCE)]), mode=CRASH, n=10,
                                  code=0xFF),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
