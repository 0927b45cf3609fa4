#!/usr/bin/python3
"""Writes the named seeds of inflate_fuzz into fuzz/corpus/inflate_fuzz/:
whole chunks that end exactly at their room, chunks that run past it, and
streams with a match that reaches before the start of the output (the
first inode-table block of tests/fixtures/damaged/squash-names.img.zst,
as mksquashfs wrote it and with one byte changed; streams Python's zlib
wrote against a preset dictionary, read without it); and the image with
those changed blocks as seeds of squash4_fuzz.

Run from anywhere: /usr/bin/python3 fuzz/make_zlib_chunk_seeds.py
Needs zstd.
"""

import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "inflate_fuzz")
SQUASH_OUT = os.path.join(HERE, "corpus", "squash4_fuzz")
IMAGE = os.path.join(HERE, "..", "tests", "fixtures", "damaged", "squash-names.img.zst")

ZLIB, WHOLE, BIG = 1, 8, 16


def seed(name, flags, size, stream, off=0):
    """Byte 0 the framing, mode and offset choice; bytes 1-2 the size (the
    room of a whole stream); byte 3 the offset."""
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([flags, size >> 8 & 0xFF, size & 0xFF, off]) + stream)


def verdict(stream, wbits=15):
    """zlib's message ("" at the end of the stream, "open" when the input
    ends first) and how many bytes it decoded before it."""
    d = zlib.decompressobj(wbits)
    n = 0
    try:
        for i in range(0, len(stream), 16):
            n += len(d.decompress(stream[i:i + 16]))
    except zlib.error as e:
        return str(e), n
    return ("" if d.eof else "open"), n


def main():
    image = subprocess.run(["zstd", "-dc", IMAGE], stdout=subprocess.PIPE, check=True).stdout
    at = struct.unpack_from("<Q", image, 64)[0]
    length = struct.unpack_from("<H", image, at)[0]
    block = image[at + 2:at + 2 + length]
    assert verdict(block) == ("", 8192)
    seed("whole-squash-inode-block", ZLIB | WHOLE, 8192, block)
    seed("whole-squash-inode-block-short-room", ZLIB | WHOLE, 8191, block)

    past = far = None
    for pos in range(2, length - 4):
        for x in range(1, 256):
            b = bytearray(block)
            b[pos] ^= x
            msg, n = verdict(bytes(b))
            if past is None and "incorrect data check" in msg and n > 8192:
                past = bytes(b)
            elif far is None and "invalid distance too far back" in msg:
                far = bytes(b)
        if past and far:
            break
    for name, b in (("names-gzip", block), ("names-gzip-past-room", past), ("names-gzip-too-far", far)):
        with open(os.path.join(SQUASH_OUT, name), "wb") as f:
            f.write(image[:at + 2] + b + image[at + 2 + length:])
    seed("whole-squash-past-room", ZLIB | WHOLE, 8192, past)
    seed("prefix-squash-past-room", ZLIB, 221, past)  # 8178 bytes from 0
    seed("whole-squash-too-far", ZLIB | WHOLE, 8192, far)
    seed("prefix-squash-too-far", ZLIB, 221, far)

    more = bytes(range(256)) * 32 + b"x"
    seed("whole-8193-in-8192", ZLIB | WHOLE, 8192, zlib.compress(more, 9))
    seed("whole-raw-8193-in-8192", WHOLE, 8192, zlib.compress(more, 9)[2:-4])
    seed("whole-empty-in-0", ZLIB | WHOLE, 0, zlib.compress(b""))

    text = b"".join(b"entry-%03d name of forty to fifty characters\n" % i for i in range(400))
    for i, dictionary in enumerate((b"entry-", b"name of forty to fifty characters\n" * 200)):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, zdict=dictionary)
        stream = c.compress(text) + c.flush()
        assert "too far back" in verdict(stream, -15)[0]
        seed("prefix-dictionary-too-far-%d" % i, 0, 1000, stream)
        seed("window-dictionary-too-far-%d" % i, 2, 1000, stream, off=5)
        seed("whole-dictionary-too-far-%d" % i, WHOLE | BIG, 0, stream)


if __name__ == "__main__":
    main()
