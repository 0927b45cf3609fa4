#!/usr/bin/python3
"""Seeds of module_verifier_fuzz: every module object of
tests/fixtures/modverify (assembled there by the cross binutils) with the
architecture its case names, as the target reads them: one byte choosing
the architecture row, then the object.

    fuzz/make_module_verifier_seeds.py"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))
OBJECTS = os.path.join(HERE, "..", "tests", "fixtures", "modverify")
OUT = os.path.join(HERE, "corpus", "module_verifier_fuzz")

# The target's architecture rows, in its order (module_verifier_fuzz.cc).
ARCHES = ["i386", "x86_64", "powerpc", "sparc64", "ia64", "mipsel", "mips", "arm", "arm64",
          "riscv32", "riscv64"]


def main():
    os.makedirs(OUT, exist_ok=True)
    seen = set()
    with open(os.path.join(OBJECTS, "cases.txt")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            obj, arch = line.split("\t")[:2]
            if arch not in ARCHES or (obj, arch) in seen:
                continue
            seen.add((obj, arch))
            with open(os.path.join(OBJECTS, obj), "rb") as o:
                data = o.read()
            name = "%s.%s" % (obj[:-len(".o")], arch)
            with open(os.path.join(OUT, name), "wb") as s:
                s.write(bytes([ARCHES.index(arch)]) + data)
    print("%d seeds in %s" % (len(seen), OUT))


if __name__ == "__main__":
    main()
