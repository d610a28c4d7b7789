#!/bin/bash -eu
# The fuzz targets as a fuzzing service builds them (ClusterFuzzLite's or OSS-Fuzz's compile step, run from the
# checkout's root): every program from $CC, $CXX, $CFLAGS, $CXXFLAGS and $LIB_FUZZING_ENGINE into $OUT, each with
# its seed corpus (TARGET_seed_corpus.zip), dictionary (TARGET.dict) and libFuzzer options (TARGET.options), and
# beside them what they need where they run: the kernel image and the shared libraries they load. Build trees go
# under $WORK; nothing is written into the checkout.
set -euo pipefail
for v in CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT WORK; do
  [[ -v $v ]] || { echo "build.sh: $v is not set (the fuzzing service sets it)" >&2; exit 2; }
done
[[ -f fuzz/CMakeLists.txt && -d fuzz/corpus ]] || { echo "build.sh: run it from the checkout's root" >&2; exit 2; }
root=$PWD
jobs=$(nproc)
mkdir -p "$OUT" "$WORK"

# The kernel image, from the ordinary build with the system's GCC: the
# service's compiler and flags are for the host programs alone.
env -u CFLAGS -u CXXFLAGS -u LDFLAGS CC=gcc CXX=g++ \
  cmake -S "$root" -B "$WORK/image" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$WORK/image" -j"$jobs" --target tovrask.elf
cp "$WORK/image/kernel/tovrask.elf" "$OUT/tovrask.elf"

# The programs, instrumented as the service asks and nothing more (an empty
# build type adds no flags of its own). Each reads the image beside it and
# loads its libraries from lib/ beside it: an RPATH, not a RUNPATH, so that
# the libraries' own dependencies are found there too.
cmake -S "$root/fuzz" -B "$WORK/fuzz" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" \
  -DTOVRASK_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DTOVRASK_IMAGE=tovrask.elf \
  -DCMAKE_BUILD_RPATH='$ORIGIN/lib' -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags
cmake --build "$WORK/fuzz" -j"$jobs"

programs=()
for bin in "$WORK/fuzz/bin"/*; do
  t=${bin##*/}
  seeds=("$root/fuzz/corpus/$t"/*)
  [[ -f ${seeds[0]} ]] || { echo "build.sh: $t has no seed corpus in fuzz/corpus/$t/" >&2; exit 1; }
  [[ -f $root/fuzz/dict/$t.dict ]] || { echo "build.sh: $t has no dictionary fuzz/dict/$t.dict" >&2; exit 1; }
  cp "$bin" "$OUT/$t"
  rm -f "$OUT/${t}_seed_corpus.zip"
  zip -q -j -X "$OUT/${t}_seed_corpus.zip" "${seeds[@]}"
  cp "$root/fuzz/dict/$t.dict" "$OUT/$t.dict"
  cp "$root/fuzz/fuzzer.options" "$OUT/$t.options"
  programs+=("$OUT/$t")
done

# The runner is a bare image of the same release: every library the programs
# load but the C library's own goes with them.
mkdir -p "$OUT/lib"
if ldd "${programs[@]}" | grep 'not found'; then
  echo "build.sh: a library the programs load is missing" >&2
  exit 1
fi
ldd "${programs[@]}" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u | while read -r lib; do
  case ${lib##*/} in
    libc.so.* | libm.so.* | libpthread.so.* | libdl.so.* | librt.so.* | libresolv.so.* | ld-linux*) ;;
    *) cp -L "$lib" "$OUT/lib/" ;;
  esac
done
echo "build.sh: ${#programs[@]} fuzz targets in $OUT"
