#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (installing clang and its
# fuzzer runtime when they are missing) and runs each target for a bounded
# time on a small seed corpus. Exit status: 0 when every target ran clean,
# non-zero when one crashed, leaked or failed to build.
#
#   FUZZ_SECONDS   seconds per target (default 20)
#   FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${FUZZ_SECONDS:-20}"
FUZZ_BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"
TARGETS=(fuzz_jfif fuzz_pbm fuzz_ztpic fuzz_hid)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
install_packages() {
  local SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "$@"
}

# clang, then the compiler runtime of its own major version (libFuzzer and
# the sanitizers live there).
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: installing clang"
  install_packages clang
fi
major="$(clang++ -dumpversion | cut -d. -f1)"
runtime="libclang-rt-${major}-dev"
if ! installed "$runtime" && apt-cache show "$runtime" >/dev/null 2>&1; then
  echo "fuzz: installing $runtime"
  install_packages "$runtime"
fi

CC=clang CXX=clang++ cmake -S fuzz -B "$FUZZ_BUILD_DIR" -G Ninja >/dev/null
cmake --build "$FUZZ_BUILD_DIR" -j"$(nproc)" --target "${TARGETS[@]}"

# Seeds: a real JPEG when cjpeg is there, a JFIF start, bitmap areas.
corpus="$FUZZ_BUILD_DIR/corpus"
mkdir -p "$corpus/fuzz_jfif" "$corpus/fuzz_pbm" "$corpus/fuzz_ztpic" "$corpus/fuzz_hid"
if command -v cjpeg >/dev/null 2>&1; then
  ppm="$corpus/seed.ppm"
  { printf 'P6\n16 16\n255\n'; head -c 768 /dev/zero | tr '\0' '\200'; } >"$ppm"
  cjpeg -baseline -sample 2x2,1x1,1x1 "$ppm" >"$corpus/fuzz_jfif/cjpeg_420.jpg"
  cjpeg -baseline -sample 2x1,1x1,1x1 "$ppm" >"$corpus/fuzz_jfif/cjpeg_422.jpg"
  rm -f "$ppm"
fi
printf '\xff\xd8\xff\xfe\x00\x14Version: 00.02\r\n\xff\xc0\x00\x11\x08\x00\x10\x00\x10\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00\x12\x34\xff\xd9' \
  >"$corpus/fuzz_jfif/minimal.jpg"
# Area: total 14, one block of 6 bytes "P4\n1 1\n" cut to 6.
printf '\x0e\x00\x00\x00\x01\x00\x00\x00\x06\x00\x00\x00P4\n1 1' >"$corpus/fuzz_pbm/one_block"
printf '\x08\x00\x00\x00\x00\x00\x00\x00' >"$corpus/fuzz_pbm/empty_area"
# Stream: a type-9 packet of 4 bytes, then a type-0 picture (kind 1, camera
# 1, 32 x 16, Q 50) with 2 bytes of text and 4 bytes of scan data.
{
  printf '\x09\x00\x00\x00\x00\x04abcd'
  printf '\x00\x00\x00\x00\x00\xae'
  printf '\xde\xca\xde\x11\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01'
  printf '\x00\x00\x00\x02\x00\x00\x00\x04'
  head -c 8 /dev/zero
  printf '\x00\x00\x00\x32'
  head -c 86 /dev/zero
  printf '\x00\x20\x00\x10'
  head -c 42 /dev/zero
  printf 'T\n\x12\x34\xff\xd9'
} >"$corpus/fuzz_ztpic/picture"
# HID report descriptors: the boot mouse and keyboard and the simulated devices'.
cp tests/drivers/data/hid/*.bin "$corpus/fuzz_hid/"

status=0
for target in "${TARGETS[@]}"; do
  echo "fuzz: running $target for ${FUZZ_SECONDS}s"
  # The parsers log every refused input; stderr is closed for the target's
  # own output (libFuzzer and the sanitizers keep reporting).
  if ! timeout $((FUZZ_SECONDS + 120)) "$FUZZ_BUILD_DIR/$target" -max_total_time="$FUZZ_SECONDS" \
      -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$FUZZ_BUILD_DIR/$target-" \
      "$corpus/$target"; then
    echo "fuzz: $target FAILED (artifacts in $FUZZ_BUILD_DIR/$target-*)"
    status=1
  fi
done
exit $status
