#!/usr/bin/env bash
# Cross-builds vesk for AArch64 (cmake/aarch64-linux-gnu.cmake, no
# sanitizers: they are unreliable under emulation) and runs the whole test
# suite under qemu-aarch64, then lists the skipped tests with their reasons.
#
# Sets up what is missing: the native tools (scripts/install-deps.sh), the
# arm64 architecture in dpkg, and the arm64 builds of the libraries the build
# links. A package is only ever added: the install is simulated first and
# refused if apt would remove anything (the native build needs its amd64
# development packages). The few development packages that cannot be
# installed beside their amd64 twin are unpacked into the build tree instead.
#
# VESK_AARCH64_BUILD (default build-aarch64) names the build folder,
# VESK_JOBS (default: the number of processors) the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -eq 0 ] || { echo "usage: $0" >&2; exit 2; }
build=${VESK_AARCH64_BUILD:-build-aarch64}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${VESK_JOBS:-$(nproc)}

bash scripts/install-deps.sh

export DEBIAN_FRONTEND=noninteractive
apt_get() { apt-get -o DPkg::Lock::Timeout=600 "$@"; }

# Runtime and development packages for arm64 that install beside their
# amd64 twins (Multi-Arch: same), and development packages that do not
# (unpacked under $build/arm64-dev, their libraries installed as above).
arm64_packages=(
  libc6-dev libstdc++6
  liblzma-dev liblzo2-dev libzstd-dev libxxhash-dev libdevmapper-dev zlib1g-dev libgtest-dev
  libgmock-dev
  libgcrypt20 libgpg-error0 libfdt1
)
unpacked_packages=(libgcrypt20-dev libgpg-error-dev libfdt-dev)
native_tools=(qemu-user g++-aarch64-linux-gnu)

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "adding the arm64 architecture to dpkg"
  dpkg --add-architecture arm64
fi
if [ -z "$(apt-cache policy libc6:arm64 2>/dev/null | sed -n 's/ *Candidate: //p' | grep -v '(none)')" ]; then
  apt_get update -qq
fi

missing=()
for p in "${arm64_packages[@]/%/:arm64}" "${native_tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  plan=$(apt_get -s install --no-install-recommends "${missing[@]}")
  if grep -q '^Remv ' <<<"$plan"; then
    echo "test-aarch64: installing ${missing[*]} would remove packages; refusing:" >&2
    grep '^Remv ' <<<"$plan" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The unpacked development packages: the version of the installed arm64
# library, so headers and library agree. pkg-config files are pointed at
# the unpacked tree, and links into it at the installed libraries.
devroot=$build/arm64-dev
stamp="${unpacked_packages[*]}"
for p in "${unpacked_packages[@]}"; do
  stamp+=" $(apt-cache policy "$p:arm64" | sed -n 's/ *Candidate: //p')"
done
if [ "$(cat "$devroot/.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$devroot"
  mkdir -p "$devroot/debs"
  (cd "$devroot/debs" && apt_get download "${unpacked_packages[@]/%/:arm64}" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true)
  for deb in "$devroot"/debs/*.deb; do
    dpkg-deb -x "$deb" "$devroot"
  done
  libdir=$devroot/usr/lib/aarch64-linux-gnu
  for pc in "$libdir"/pkgconfig/*.pc; do
    sed -i "s|^prefix=/usr\$|prefix=$devroot/usr|" "$pc"
  done
  # libgpg-error keeps gpg-error.h in the multiarch include folder, which
  # the cross compiler does not search under another root.
  sed -i 's|^Cflags:.*|Cflags: -I${includedir}/aarch64-linux-gnu|' "$libdir/pkgconfig/gpg-error.pc"
  for link in "$libdir"/*.so; do
    [ -e "$link" ] && continue
    target=$(basename "$(readlink "$link")")
    [ -e "/usr/lib/aarch64-linux-gnu/$target" ] || { echo "test-aarch64: no arm64 $target installed" >&2; exit 1; }
    ln -sf "/usr/lib/aarch64-linux-gnu/$target" "$link"
  done
  echo "$stamp" >"$devroot/.stamp"
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O2 without NDEBUG: the code the target runs, with the assertions kept.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/aarch64-linux-gnu.cmake" \
  -DVESK_AARCH64_DEV_ROOT="$devroot" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
  -DCMAKE_C_FLAGS_RELEASE=-O2 -DVESK_SANITIZE=OFF "${launcher[@]}" >/dev/null
start=$(date +%s)
cmake --build "$build" -j"$jobs"
echo "test-aarch64: build took $(($(date +%s) - start)) s"

root=$PWD
cd "$build"
start=$(date +%s)
status=0
# Whole outputs in the report: a group of tests names each one's result there.
ctest -j"$jobs" --output-on-failure --output-junit ctest-junit.xml \
  --test-output-size-passed 8000000 --test-output-size-failed 8000000 || status=$?
echo "test-aarch64: tests took $(($(date +%s) - start)) s"
ctest --show-only=json-v1 >ctest-tests.json
/usr/bin/python3 "$root/scripts/ctest_summary.py" ctest-junit.xml aarch64 ctest-tests.json || status=1
exit $status
