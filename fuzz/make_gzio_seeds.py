#!/usr/bin/python3
"""Writes the seeds of gzio_fuzz into fuzz/corpus/gzio_fuzz/: gzip files
that gzip wrote (tests/fixtures/deflate) and the shapes that end them in
the field: zero padding of several lengths, other bytes after the member,
zeros then other bytes, a second member, straight after or after zeros;
a member of more than 16 MiB (the top byte of its trailer's size is not
zero), alone and followed by a tail that claims less; files cut short.
Each seed's first byte chooses the read size.

Run from anywhere: /usr/bin/python3 fuzz/make_gzio_seeds.py
Needs gzip.
"""

import os
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "gzio_fuzz")
DEFLATE = os.path.join(HERE, "..", "tests", "fixtures", "deflate")


def seed(name, piece, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([piece]) + data)


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(DEFLATE, "text-6.gz"), "rb") as f:
        text = f.read()
    with open(os.path.join(DEFLATE, "random-1.gz"), "rb") as f:
        random = f.read()
    with open(os.path.join(DEFLATE, "text-all.gz"), "rb") as f:
        fields = f.read()
    hello = subprocess.run(["gzip", "-n", "-c"], input=b"hello, padded\n", stdout=subprocess.PIPE,
                           check=True).stdout
    empty = subprocess.run(["gzip", "-n", "-c"], input=b"", stdout=subprocess.PIPE, check=True).stdout
    large = subprocess.run(["gzip", "-n", "-9", "-c"], input=bytes((16 << 20) + 3000),
                           stdout=subprocess.PIPE, check=True).stdout
    assert large[-1] != 0

    seed("text", 1, text)
    seed("random", 2, random)
    seed("fields", 3, fields)
    seed("hello", 0, hello)
    seed("empty-padded", 1, empty + bytes(20))
    for n in (1, 7, 8, 512, 5000):
        seed("hello-pad-%d" % n, n & 3, hello + bytes(n))
    seed("text-pad-10240", 1, text + bytes(-len(text) % 10240))
    seed("random-pad-40000", 2, random + bytes(40000))
    seed("hello-garbage", 1, hello + b"garbage\n")
    seed("hello-garbage-pad", 1, hello + b"garbage\n" + bytes(100))
    seed("hello-zeros-x", 1, hello + bytes(50) + b"x")
    seed("hello-zeros-member", 1, hello + bytes(50) + hello)
    seed("hello-twice", 1, hello + hello)
    seed("hello-twice-pad", 1, hello + hello + bytes(64))
    seed("text-cut", 1, text[:len(text) // 2])
    seed("text-cut-zero", 1, text[:text.index(0, 100) + 1])
    seed("large", 2, large)
    seed("large-short-tail", 3, large + bytes([0, 0, 0, 0, 0, 0, 0, 1]))


if __name__ == "__main__":
    main()
