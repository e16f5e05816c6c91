#!/usr/bin/env python3
"""Puts a Windows executable's header in order after a tool rewrote it.

    pe-tidy.py clear-timestamp FILE   clears the link time in the COFF header
                                      (objcopy writes the current time there;
                                      the linker wrote none)
    pe-tidy.py align FILE             pads a packaged launcher to a multiple of
                                      8 bytes, with zero bytes between the
                                      executable and its bundle

Both then compute the PE checksum anew. A file so aligned, with a right
checksum, is what Authenticode signing (osslsigncode, signtool) adds its
signature to without padding, and what `osslsigncode remove-signature` gives
back byte for byte: the unsigned bytes of a signed release can be compared
with an unsigned build's.
"""
import array
import struct
import sys

MAGIC = b"VNTBNDL1"
TRAILER = 16


def pe_offset(data, path):
    pe = struct.unpack_from("<I", data, 0x3C)[0] if len(data) >= 0x40 and data[:2] == b"MZ" else -1
    if pe < 0 or data[pe:pe + 4] != b"PE\0\0":
        sys.exit("pe-tidy: not a PE file: " + path)
    return pe


def set_checksum(data, pe):
    checksum_at = pe + 24 + 64  # the optional header's CheckSum, the same place in PE32 and PE32+
    struct.pack_into("<I", data, checksum_at, 0)
    words = array.array("H", bytes(data) + b"\0" * (len(data) % 2))
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    struct.pack_into("<I", data, checksum_at, (total + len(data)) & 0xFFFFFFFF)


def clear_timestamp(data, pe, path):
    struct.pack_into("<I", data, pe + 8, 0)  # COFF header: Machine, NumberOfSections, TimeDateStamp


def align(data, pe, path):
    if data[-8:] != MAGIC:
        sys.exit("pe-tidy: %s carries no bundle at its end (not packaged, or signed already)" % path)
    payload = struct.unpack_from("<Q", data, len(data) - TRAILER)[0]
    start = len(data) - TRAILER - payload
    if start < pe:
        sys.exit("pe-tidy: damaged bundle trailer in " + path)
    data[start:start] = b"\0" * (-len(data) % 8)


def main(argv):
    actions = {"clear-timestamp": clear_timestamp, "align": align}
    if len(argv) != 2 or argv[0] not in actions:
        sys.stderr.write(__doc__)
        return 2
    path = argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = pe_offset(data, path)
    actions[argv[0]](data, pe, path)
    set_checksum(data, pe)
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
