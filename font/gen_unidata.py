#!/usr/bin/python3
"""Writes font/unidata.cc, the Unicode tables of the text layer, from the
Unicode Character Database files of Debian's unicode-data package
(/usr/share/unicode), restricted to the characters assigned in Unicode 6.0
(DerivedAge.txt): later characters take the defaults, as they would with
6.0 data.

The property table holds one row per maximal run (at most 511 long) of
consecutive code points with equal bidi class, combining type, mirroring
and joining type, for every code point whose properties are not the
defaults (L, 0, no, non-joining). Unassigned code points of the blocks
that Unicode 6.0 reserves for right-to-left scripts take its default
classes R and AL.

The mirror table lists the Bidi_Mirroring_Glyph pairs (BidiMirroring.txt)
whose both characters are assigned; the Arabic form table gives, for each
letter, the presentation forms whose compatibility decomposition is that
letter alone tagged isolated, final, medial or initial.

    /usr/bin/python3 font/gen_unidata.py [UCD-DIR]
"""

import os
import sys

UCD = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/unicode"
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unidata.cc")
LAST = 0x10FFFF
VERSION = (6, 0)

BIDI = ["L", "LRE", "LRO", "R", "AL", "RLE", "RLO", "PDF", "EN", "ES", "ET", "AN",
        "CS", "NSM", "BN", "B", "S", "WS", "ON"]
JOIN = {"U": 0, "L": 1, "R": 2, "D": 3, "C": 4, "T": 5}

# Unicode 6.0's defaults for unassigned code points of right-to-left blocks.
RTL_DEFAULTS = [
    (0x0590, 0x05FF, "R"), (0x0600, 0x07BF, "AL"), (0x07C0, 0x08FF, "R"),
    (0xFB1D, 0xFB4F, "R"), (0xFB50, 0xFDCF, "AL"), (0xFDF0, 0xFDFF, "AL"),
    (0xFE70, 0xFEFF, "AL"), (0x10800, 0x10FFF, "R"), (0x1E800, 0x1EFFF, "R"),
]


def fields(name):
    with open(os.path.join(UCD, name), encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [x.strip() for x in line.split(";")]


def code_range(text):
    a, _, b = text.partition("..")
    return int(a, 16), int(b or a, 16)


def assigned_in_version():
    """Code points assigned in VERSION or earlier."""
    assigned = set()
    for f in fields("DerivedAge.txt"):
        major, minor = (int(x) for x in f[1].split("."))
        if (major, minor) <= VERSION:
            a, b = code_range(f[0])
            assigned.update(range(a, b + 1))
    return assigned


def unicode_data(assigned):
    """code point -> (general category, combining class, bidi class,
    mirrored, decomposition) for the assigned code points."""
    data = {}
    first = None
    for f in fields("UnicodeData.txt"):
        cp = int(f[0], 16)
        row = (f[2], int(f[3]), f[4], f[9] == "Y", f[5])
        if f[1].endswith(", First>"):
            first = cp
            continue
        start = first if f[1].endswith(", Last>") else cp
        first = None
        for c in range(start, cp + 1):
            if c in assigned:
                data[c] = row
    return data


def joining_types(data):
    join = {}
    for f in fields("ArabicShaping.txt"):
        cp = int(f[0], 16)
        if cp in data:
            join[cp] = JOIN[f[2]]
    # Not listed: transparent for marks and format characters, else
    # non-joining.
    for cp, (gc, _, _, _, _) in data.items():
        if cp not in join and gc in ("Mn", "Me", "Cf"):
            join[cp] = JOIN["T"]
    return join


def properties(data, join):
    """code point -> (bidi, comb, mirror, join) where not the default."""
    props = {}
    for lo, hi, cls in RTL_DEFAULTS:
        for cp in range(lo, hi + 1):
            if cp not in data:
                props[cp] = (BIDI.index(cls), 0, 0, 0)
    for cp, (gc, ccc, bidi, mirrored, _) in data.items():
        comb = ccc or {"Me": 253, "Mc": 254, "Mn": 255}.get(gc, 0)
        p = (BIDI.index(bidi), comb, int(mirrored), join.get(cp, 0))
        if p != (0, 0, 0, 0):
            props[cp] = p
        else:
            props.pop(cp, None)
    return props


def rows(props):
    out = []
    for cp in sorted(props):
        p = props[cp]
        if out and out[-1][0] + out[-1][1] == cp and out[-1][2] == p and out[-1][1] < 511:
            out[-1][1] += 1
        else:
            out.append([cp, 1, p])
    return out


def mirror_pairs(assigned):
    pairs = []
    for f in fields("BidiMirroring.txt"):
        a, b = int(f[0], 16), int(f[1], 16)
        if a in assigned and b in assigned:
            pairs.append((a, b))
    return sorted(pairs)


def arabic_forms(data):
    """letter -> [isolated, final, medial, initial], 0 where none."""
    tags = ["<isolated>", "<final>", "<medial>", "<initial>"]
    forms = {}
    for cp in sorted(data):
        decomposition = data[cp][4].split()
        if len(decomposition) == 2 and decomposition[0] in tags:
            letter = int(decomposition[1], 16)
            row = forms.setdefault(letter, [0, 0, 0, 0])
            i = tags.index(decomposition[0])
            if not row[i]:
                row[i] = cp
    return {k: v for k, v in forms.items() if 0x0600 <= k <= 0x06FF}


def main():
    assigned = assigned_in_version()
    data = unicode_data(assigned)
    join = joining_types(data)
    table = rows(properties(data, join))
    pairs = mirror_pairs(assigned)
    shapes = arabic_forms(data)
    with open(OUT, "w") as f:
        f.write("// Generated by font/gen_unidata.py from the Unicode Character Database\n"
                "// (characters assigned in Unicode %d.%d); do not edit.\n" % VERSION)
        f.write('#include "unidata_rows.h"\n\n')
        f.write("// %d rows and the end row.\n" % len(table))
        f.write("extern \"C\" const struct vesk_unicode_compact_range vesk_unicode_compact[] = {\n")
        for start, length, (bidi, comb, mirror, jt) in table:
            f.write("    row(0x%04X, %d, %s, %d, %d, %d),\n" % (start, length, BIDI[bidi], comb,
                                                             mirror, jt))
        f.write("    row(0, 0, L, 0, 0, 0),\n};\n\n")
        f.write("// %d pairs and the end row.\n" % len(pairs))
        f.write("extern \"C\" const struct vesk_unicode_bidi_pair vesk_unicode_bidi_pairs[] = {\n")
        for a, b in pairs:
            f.write("    {0x%04X, 0x%04X},\n" % (a, b))
        f.write("    {0, 0},\n};\n\n")
        f.write("// %d letters and the end row: isolated, final, medial, initial.\n" % len(shapes))
        f.write("extern \"C\" const struct vesk_unicode_arabic_shape vesk_unicode_arabic_shapes[] = {\n")
        for letter in sorted(shapes):
            f.write("    {0x%04X, 0x%04X, 0x%04X, 0x%04X, 0x%04X},\n" % (letter, *shapes[letter]))
        f.write("    {0, 0, 0, 0, 0},\n};\n")
    print("%s: %d rows, %d mirror pairs, %d Arabic letters" % (OUT, len(table), len(pairs),
                                                              len(shapes)))


if __name__ == "__main__":
    main()
