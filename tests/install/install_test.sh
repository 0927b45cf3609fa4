#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the installed set, and
# builds and runs a C host program against it with pkg-config, as a program
# outside the tree would. Run by ctest: install_test.sh BUILD_DIR C_COMPILER
# [EMULATOR...], the emulator running the program when the build is for
# another processor.
set -euo pipefail
build=$1
cc=$2
emulator=("${@:3}")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
pcdir=$(dirname "$(find "$tmp/prefix" -name vesk-kern.pc)")
libdir=$(dirname "$pcdir")

# Versioned libraries with their SONAMEs, the static runtime and services.
for lib in veskkern veskmods; do
  real=$(find "$libdir" -name "lib$lib.so.*.*.*" | head -n1)
  [ -n "$real" ] || fail "lib$lib.so.X.Y.Z not installed"
  version=${real##*.so.}
  soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.${version%%.*}" ] || fail "lib$lib.so.$version has SONAME '$soname'"
  [ -L "$libdir/$soname" ] && [ -L "$libdir/lib$lib.so" ] || fail "links to lib$lib.so.$version missing"
done
for a in libveskutil.a libveskhost.a; do
  [ -f "$libdir/$a" ] || fail "$a not installed"
done

# Another prefix than /usr/local: pkg-config finds the files through
# PKG_CONFIG_PATH set to PREFIX/lib/pkgconfig, as the README says, and
# they name that prefix.
[ "$pcdir" = "$tmp/prefix/lib/pkgconfig" ] || fail "pkg-config files in $pcdir, not PREFIX/lib/pkgconfig"
export PKG_CONFIG_PATH=$pcdir
named=$(pkg-config --variable=prefix vesk-host)
[ "$(cd "$named" && pwd -P)" = "$(cd "$tmp/prefix" && pwd -P)" ] \
  || fail "vesk-host.pc names prefix '$named'"

# Every public header stands alone in C.
read -r -a cflags <<<"$(pkg-config --cflags vesk-host)"
for h in "$tmp/prefix/include/vesk/"*.h; do
  echo "#include <vesk/$(basename "$h")>" \
    | "$cc" -std=c11 -Wall -Wextra -Werror -fsyntax-only -x c - "${cflags[@]}" \
    || fail "$(basename "$h") does not compile as C"
done

# A host program in C, built with nothing but pkg-config's flags.
read -r -a flags <<<"$(pkg-config --cflags --libs vesk-host)"
"$cc" -std=c11 -Wall -Wextra -Werror "$here/host_program.c" "${flags[@]}" -o "$tmp/host_program"
image=$build/fixtures/ext/gpt-ext4-demo.img
[ -f "$image" ] || fail "no decompressed demo image (build the target fixtures)"
export LD_LIBRARY_PATH=$libdir LC_ALL=C
file="(hd0,gpt1)/boot/readme.txt"
want=$(awk -F'\t' '$2 == "/boot/readme.txt" {print $4}' "$here/../fixtures/ext/gpt-ext4-demo.manifest")
got=$("${emulator[@]}" "$tmp/host_program" "$image" "$file" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "$file read back with SHA-256 $got, not $want"
text=$("${emulator[@]}" "$tmp/host_program" "$image" "$file")
both=$("${emulator[@]}" "$tmp/host_program" "$image" "$file" "ls (hd0,gpt1)/boot")
listing=${both%"$text"}
[ "$listing" != "$both" ] || fail "the file did not follow the script line's output: $both"
grep -q 'readme.txt' <<<"$listing" || fail "the script line listed no readme.txt: $listing"

# The README's calls alone (no call of the cipher library's own start-up
# list) unlock as vesk-shell does: `cryptomount -a` finds nothing on a disk
# without an encrypted volume, and on a LUKS volume takes the passphrase
# from standard input; the file inside reads as vesk-shell reads it.
got=$("${emulator[@]}" "$tmp/host_program" "$image" "$file" "cryptomount -a" </dev/null) \
  || fail "cryptomount -a on a disk without an encrypted volume failed"
[ "$got" = "$text" ] || fail "after cryptomount -a the file read back as: $got"
luks=$build/fixtures/luks/luks2-512.img
[ -f "$luks" ] || fail "no decompressed LUKS image (build the target fixtures)"
inner="(crypto0)/etc/hostname"
got=$(printf 'pbkdf2\n' | "${emulator[@]}" "$tmp/host_program" "$luks" "$inner" "cryptomount -a") \
  || fail "cryptomount -a and $inner on $luks failed"
shell=$(printf 'pbkdf2\n' | "${emulator[@]}" "$tmp/prefix/bin/vesk-shell" -d "hd0=$luks" \
          -c "cryptomount -a" -c "cat $inner") || fail "vesk-shell could not read $inner"
[ -n "$got" ] && [ "$got" = "$shell" ] || fail "$inner read back as '$got', vesk-shell read '$shell'"
want=$(awk -F'\t' '$2 == "/etc/hostname" {print $4}' "$here/../fixtures/luks/payload.manifest")
[ "$(printf '%s\n' "$got" | sha256sum | cut -d' ' -f1)" = "$want" ] \
  || fail "$inner does not match the payload's manifest"
echo "install test: ok"
