#!/usr/bin/python3
"""Keeps the libraries' interface and their version in step.

A program built against libveskkern and libveskmods relies on two things:
the public headers (the records it allocates, the functions it calls, the
constants it passes) and the services it exports for the libraries to
call (what they import by name from the host program). The record
cmake/abi-record.txt holds both as they were at the version it names:

  version X.Y.Z
  item HEADER HASH TEXT...   one declaration of a public header
  import NAME                a service the libraries call in the host

`check` compares the build with the record and fails on any difference,
saying what the difference asks for:

- a declaration changed or gone (a record's fields, a function's
  parameters, a constant's value), or a service the libraries newly call:
  a program built before no longer works with the new libraries, so the
  major version, and with it the libraries' soname, goes up;
- declarations added only, or a service no longer called: old programs
  still work, so the minor version goes up;
- neither (the headers' comments and layout only): nothing to raise.

`record` writes the record anew after the version was raised as the
difference asks, and refuses while it was not; README.md says what
changed ("Changes to the libraries' interface").

Usage (the build runs it: the test abi.versioned, the target abi-record):
  abi_check.py check|record --record FILE --version X.Y.Z --include DIR
      --nm NM --lib LIB.so... --host ARCHIVE_OR_OBJECT...
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def is_function_body(text):
    head = text[:text.find("{")].split()
    while head and head[-1] in ("const", "noexcept", "override"):
        head.pop()
    return bool(head) and head[-1].endswith(")")


def header_items(include_dir):
    """The declarations of every public header, each as one normalised line
    keyed by its header: #define lines, and top-level declarations cut at
    each ';' outside braces."""
    items = set()
    for root, _, files in os.walk(include_dir):
        for name in sorted(files):
            if not name.endswith(".h"):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, include_dir)
            with open(path, encoding="utf-8") as f:
                text = strip_comments(f.read())
            text = re.sub(r"\\\n", " ", text)
            body = []
            for line in text.split("\n"):
                stripped = line.strip()
                if stripped.startswith("#"):
                    words = stripped[1:].split()
                    if words and words[0] == "define":
                        items.add((rel, "#define " + " ".join(words[1:])))
                    continue
                body.append(line)
            body = " ".join(body)
            for marker in ("VESK_BEGIN_DECLS", "VESK_END_DECLS"):
                body = body.replace(marker, " ")
            # A C++ linkage block spelt out opens no declaration of its own;
            # its closing brace is met at depth 0 and passed over.
            body = re.sub(r'extern\s*"C"\s*\{', " ", body)
            depth = 0
            start = 0
            for i, c in enumerate(body):
                if c in "{(":
                    depth += 1
                elif c in "})":
                    if depth == 0:
                        start = i + 1
                        continue
                    depth -= 1
                    if depth == 0 and c == "}" and is_function_body(body[start:i + 1]):
                        # A function defined in the header ends at its
                        # brace, with no ';' after it.
                        items.add((rel, " ".join(body[start:i + 1].split())))
                        start = i + 1
                elif c == ";" and depth == 0:
                    decl = " ".join(body[start:i].split())
                    if decl:
                        items.add((rel, decl))
                    start = i + 1
            rest = " ".join(body[start:].split())
            if rest:
                items.add((rel, rest))
    return items


def item_line(rel, decl):
    digest = hashlib.sha256(decl.encode()).hexdigest()[:16]
    return "item %s %s %s" % (rel, digest, decl[:60])


def symbols(nm, path, defined):
    flag = "--defined-only" if defined else "--undefined-only"
    args = [nm, flag]
    if path.endswith(".so") or ".so." in path:
        args.append("-D")
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields or line.endswith(":"):
            continue
        name = fields[-1].split("@")[0]
        kind = fields[-2] if len(fields) >= 2 else ""
        if defined and kind not in ("T", "D", "B", "R", "W", "V", "i", "u"):
            continue
        names.add(name)
    return names


def host_imports(nm, libs, host_parts):
    """The names the shared libraries call that the host program's own
    parts (our host services and runtime) define."""
    offered = set()
    for part in host_parts:
        offered |= symbols(nm, part, True)
    defined_by_libs = set()
    for lib in libs:
        defined_by_libs |= symbols(nm, lib, True)
    wanted = set()
    for lib in libs:
        wanted |= symbols(nm, lib, False)
    return sorted((wanted & offered) - defined_by_libs)


def read_record(path):
    version = None
    items = set()
    imports = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "version":
                version = rest.strip()
            elif word == "item":
                rel, digest = rest.split(" ")[:2]
                items.add((rel, digest))
            elif word == "import":
                imports.add(rest.strip())
    return version, items, imports


def parse_version(text):
    parts = text.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        sys.exit("abi_check: version '%s' is not X.Y.Z" % text)
    return tuple(int(p) for p in parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["check", "record"])
    parser.add_argument("--record", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--lib", nargs="+", required=True)
    parser.add_argument("--host", nargs="+", required=True)
    args = parser.parse_args()

    items = header_items(args.include)
    keyed = {(rel, hashlib.sha256(d.encode()).hexdigest()[:16]): (rel, d) for rel, d in items}
    imports = set(host_imports(args.nm, args.lib, args.host))
    now = parse_version(args.version)

    if os.path.exists(args.record):
        rec_version, rec_items, rec_imports = read_record(args.record)
    else:
        rec_version, rec_items, rec_imports = "0.0.0", set(), set()
    before = parse_version(rec_version)

    gone = sorted(rec_items - set(keyed))
    added = sorted(set(keyed) - rec_items)
    new_imports = sorted(imports - rec_imports)
    dropped_imports = sorted(rec_imports - imports)

    breaking = bool(gone or new_imports)
    growing = bool(added or dropped_imports)
    problems = []
    if breaking and now[0] <= before[0]:
        problems.append(
            "programs built against %s no longer work with these libraries: raise the major "
            "version (project() in CMakeLists.txt; it is the libraries' soname) above %d"
            % (rec_version, before[0]))
    elif growing and now[:2] <= before[:2]:
        problems.append("the interface grew since %s: raise the minor version (project() in "
                        "CMakeLists.txt)" % rec_version)
    changed = breaking or growing or now != before

    def explain():
        for rel, digest in gone:
            print("  changed or gone since %s: %s (%s)" % (rec_version, rel, digest))
        for key in added:
            rel, decl = keyed[key]
            print("  new or changed: %s: %s" % (rel, decl[:120]))
        for name in new_imports:
            print("  the libraries now call the host program's %s" % name)
        for name in dropped_imports:
            print("  the libraries no longer call the host program's %s" % name)

    if args.mode == "record" and not os.path.exists(args.record):
        problems = []  # the first record
    if args.mode == "check":
        if not changed:
            print("abi_check: interface as recorded for %s (%d declarations, %d host services)"
                  % (rec_version, len(keyed), len(imports)))
            return 0
        explain()
        for p in problems:
            print("abi_check: " + p)
        if not problems:
            print("abi_check: version %s recorded as %s: say in README.md what changed, then "
                  "record it: cmake --build BUILD --target abi-record" % (args.version, rec_version))
        return 1

    if problems:
        explain()
        for p in problems:
            print("abi_check: " + p)
        return 1
    with open(args.record, "w", encoding="utf-8") as f:
        f.write("# The libraries' interface at the version below: written by\n"
                "# scripts/abi_check.py record, compared by the test abi.versioned.\n")
        f.write("version %s\n" % args.version)
        for name in sorted(imports):
            f.write("import %s\n" % name)
        for key in sorted(keyed):
            f.write(item_line(*keyed[key]) + "\n")
    print("abi_check: recorded %s" % args.version)
    return 0


if __name__ == "__main__":
    sys.exit(main())
