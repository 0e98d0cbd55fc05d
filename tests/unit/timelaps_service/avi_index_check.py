"""Strict check of an AVI file's idx1 index: every entry must point, counted
from the "movi" list type, at a "00dc" chunk of exactly the listed size, the
entries must cover every chunk of the movi list in order, and the RIFF, movi,
total-frames and stream-length fields must agree with the file.

usage: avi_index_check.py FILE [EXPECTED_FRAMES]"""
import struct
import sys


def fail(msg):
    sys.exit(f"avi_index_check: {msg}")


def main():
    data = open(sys.argv[1], "rb").read()
    if data[0:4] != b"RIFF" or data[8:12] != b"AVI ":
        fail("not a RIFF AVI file")
    riff_size = struct.unpack_from("<I", data, 4)[0]
    if riff_size != len(data) - 8:
        fail(f"RIFF size {riff_size}, file has {len(data) - 8} bytes after it")
    total_frames = struct.unpack_from("<I", data, 48)[0]
    stream_length = struct.unpack_from("<I", data, 140)[0]

    # Top-level chunks after "AVI ".
    pos, movi, idx1 = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        if pos + 8 + size > len(data):
            fail(f"chunk {cid!r} at {pos} runs past the end")
        if cid == b"LIST" and data[pos + 8:pos + 12] == b"movi":
            movi = (pos + 8, size)  # list type position, list size
        elif cid == b"idx1":
            idx1 = (pos + 8, size)
        pos += 8 + size + (size & 1)
    if pos != len(data):
        fail(f"{len(data) - pos} stray bytes at the end")
    if movi is None or idx1 is None:
        fail("no movi list or no idx1 chunk")
    movi_type, movi_size = movi

    # Every chunk in the movi list, in order.
    chunks, pos = [], movi_type + 4
    while pos < movi_type + movi_size:
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        chunks.append((pos, cid, size))
        pos += 8 + size + (size & 1)
    if pos != movi_type + movi_size:
        fail("movi list size does not end on a chunk boundary")

    start, size = idx1
    if size % 16:
        fail(f"idx1 size {size} is not a multiple of 16")
    entries = [struct.unpack_from("<4sIII", data, start + 16 * i) for i in range(size // 16)]
    if len(entries) != len(chunks):
        fail(f"{len(entries)} index entries for {len(chunks)} chunks")
    for n, ((cid, flags, offset, length), (cpos, ccid, csize)) in enumerate(zip(entries, chunks)):
        at = movi_type + offset
        if cid != b"00dc" or data[at:at + 4] != b"00dc" or at != cpos:
            fail(f"entry {n}: offset {offset} does not point at its 00dc chunk")
        if struct.unpack_from("<I", data, at + 4)[0] != length or length != csize:
            fail(f"entry {n}: size {length}, chunk says {csize}")
        if flags != 0x10:
            fail(f"entry {n}: flags {flags:#x}")
    if total_frames != len(entries) or stream_length != len(entries):
        fail(f"header says {total_frames}/{stream_length} frames, index has {len(entries)}")
    if len(sys.argv) > 2 and len(entries) != int(sys.argv[2]):
        fail(f"{len(entries)} frames, expected {sys.argv[2]}")
    print(f"ok: {len(entries)} frames")


main()
