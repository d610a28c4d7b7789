#!/usr/bin/env bash
# The fuzz targets built as a fuzzing service builds them (.clusterfuzzlite/build.sh with the service's variables,
# from the checkout's root), then run as its runner does: from a copy of $OUT alone, the build trees gone, each
# target's seed corpus unzipped and replayed, then fuzzed briefly with its dictionary and options.
# usage: service_build_test.sh CHECKOUT SCRATCH [BUILD_TREE]   (BUILD_TREE: the ordinary build's, inside CHECKOUT)
set -euo pipefail
checkout=$1 scratch=$2 build_tree=${3:-$1/build}
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in clang clang++ zip unzip ldd readelf; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

rm -rf "$scratch"
mkdir -p "$scratch"/{src,work,out}
# What the service's compile step sets for a libFuzzer build with ASan (its
# CXXFLAGS add -stdlib=libc++ for its own clang, whose libFuzzer carries its
# own C++ library; Debian's libFuzzer is built on libstdc++, so not here).
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
flags+=" -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
touch "$scratch/started"
if ! (cd "$checkout" && env -i PATH="$PATH" HOME="$HOME" CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" \
      LIB_FUZZING_ENGINE=-fsanitize=fuzzer SANITIZER=address FUZZING_ENGINE=libfuzzer FUZZING_LANGUAGE=c++ \
      ARCHITECTURE=x86_64 SRC="$scratch/src" WORK="$scratch/work" OUT="$scratch/out" \
      bash .clusterfuzzlite/build.sh) >"$scratch/build.log" 2>&1; then
  tail -n 40 "$scratch/build.log"
  fail "build.sh failed; the whole log is $scratch/build.log"
fi
# Nothing new in the checkout but what the ordinary build (these tests) writes, or another build tree configured
# in it before this test began (a Release tree beside a Debug one, built while these tests run).
others=()
for cache in "$checkout"/*/CMakeCache.txt; do
  [[ -e $cache && ! $cache -nt $scratch/started ]] && others+=(-o -path "$(dirname "$cache")")
done
written=$(find "$checkout" \( -path "$build_tree" -o -path "$checkout/.git" -o -path "$scratch" "${others[@]}" \) -prune -o \
  -newer "$scratch/started" -print)
[[ -z $written ]] || fail "build.sh wrote into the checkout: $written"

# Every target scripts/fuzz.sh knows, with its corpus, dictionary and options.
mapfile -t targets < <("$checkout/scripts/fuzz.sh" --help | sed -n 's/^  \([a-z_]*\)$/\1/p')
((${#targets[@]} > 0)) || fail "scripts/fuzz.sh lists no targets"
out=$scratch/out
for t in "${targets[@]}"; do
  [[ -x $out/$t ]] || fail "$t: no program in \$OUT"
  seeds=$(find "$checkout/fuzz/corpus/$t" -type f | wc -l)
  zipped=$(unzip -Z1 "$out/${t}_seed_corpus.zip" | wc -l)
  ((seeds > 0 && zipped == seeds)) || fail "$t: $zipped inputs in the seed corpus zip, $seeds in fuzz/corpus/$t"
  cmp -s "$out/$t.dict" "$checkout/fuzz/dict/$t.dict" || fail "$t: \$OUT/$t.dict is not fuzz/dict/$t.dict"
  grep -q '^\[libfuzzer\]' "$out/$t.options" || fail "$t: \$OUT/$t.options has no [libfuzzer] section"
done
[[ $(find "$out" -maxdepth 1 -type f -perm -u+x ! -name '*.elf' | wc -l) == "${#targets[@]}" ]] ||
  fail "\$OUT holds programs that scripts/fuzz.sh does not know"

# The runner has $OUT only, somewhere else.
rm -rf "$scratch/work"
runner=$scratch/runner
mv "$out" "$runner"
for t in "${targets[@]}"; do
  readelf -d "$runner/$t" | grep -q 'RPATH.*\[\$ORIGIN/lib\]' || fail "$t: no RPATH \$ORIGIN/lib"
  # Every library but the C library's own resolves beside the program.
  outside=$(ldd "$runner/$t" | awk '$2 == "=>" { print $1, $3 }' |
    grep -Ev '^(libc|libm|libpthread|libdl|librt|libresolv)\.so' | grep -v " $runner/lib/" || true)
  [[ -z $outside ]] || fail "$t loads libraries from outside \$OUT: $outside"
done

# The image read is the one beside the programs, not one in a build tree.
mv "$runner/tovrask.elf" "$runner/tovrask.elf.away"
if "$runner/kernel" -runs=0 "$checkout/fuzz/corpus/kernel/guest_default" >"$scratch/away.log" 2>&1 ||
   ! grep -q "no kernel image at $runner/tovrask.elf" "$scratch/away.log"; then
  fail "the kernel target did not look for its image beside itself"
fi
mv "$runner/tovrask.elf.away" "$runner/tovrask.elf"

# Options as the runner passes them: each key = value as -key=value.
mapfile -t bounds < <(sed -n 's/^\([a-z_]*\) *= *\([0-9]*\)$/-\1=\2/p' "$runner/kernel.options")
((${#bounds[@]} > 0)) || fail "no options read from kernel.options"
for t in "${targets[@]}"; do
  corpus=$scratch/corpus/$t
  mkdir -p "$corpus"
  unzip -q "$runner/${t}_seed_corpus.zip" -d "$corpus"
  log=$scratch/$t.log
  (cd "$runner" && "./$t" -runs=0 "$corpus"/*) >"$log" 2>&1 || { tail -n 30 "$log"; fail "$t: a seed input fails"; }
  executed=$(grep -c '^Executed ' "$log" || true)
  seeds=$(find "$corpus" -type f | wc -l)
  ((executed == seeds)) || fail "$t: $executed of $seeds seed inputs ran"
  # The dictionary is read whole (a line libFuzzer cannot parse stops it).
  entries=$(grep -cv '^\(#\|$\)' "$runner/$t.dict")
  (cd "$runner" && "./$t" -dict="$t.dict" "${bounds[@]}" -runs=200 -seed=1 "$corpus") >"$log" 2>&1 ||
    { tail -n 30 "$log"; fail "$t: the fuzzer failed from its seeds"; }
  grep -q "Dictionary: $entries entries" "$log" || fail "$t: the dictionary's $entries entries were not all read"
  echo "$t: $seeds seed inputs replayed, $entries dictionary entries, 200 runs"
done
echo "the service build holds ${#targets[@]} targets that run from \$OUT alone"
rm -rf "$scratch"
