#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and is missing.
set -euo pipefail
. "$(dirname "$0")/options.sh"
no_arguments "usage: scripts/install-deps.sh   (installs with apt-get what is missing)" "$@"

packages=(
  cmake make pkg-config                    # configure and build (cmake only recommends make)
  g++ g++-multilib binutils                # the compiler; -m32 host libraries
  googletest libgtest-dev libbenchmark-dev # tests and benchmarks
  libcapstone-dev                          # the machine's disassembler (its CPU, Unicorn: below)
  libcli11-dev nlohmann-json3-dev          # its command line and JSON
  libpng-dev zlib1g-dev console-setup-linux # screenshots: PNG, and the VGA console font
  grub-pc-bin grub-common xorriso mtools   # the bootable ISO
  qemu-system-x86                          # the real PC emulator backend
  libdw-dev lcov                           # --coverage: the image's line table; tracefile readers
  clang libclang-rt-14-dev                 # fuzz/: libFuzzer targets, a clang configuration of their own
  zip unzip                                # their seed corpora zipped for a fuzzing service, and read back
  gdb                                      # tovrask debug, and the stub's sessions in the tests
  help2man man-db                          # the man page, made from the tool's --help, and man to read it
  git                                      # tests/docs: a fresh clone after a suite run
  perl python3-junitparser                 # suite reports read back: TAP by prove, JUnit by junitparser
  nodejs node-tap-parser                   # and TAP by a TAP 14 reader, whose escapes prove does not read
  chromium                                 # and the HTML report by a real browser, headless
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # apt's and dpkg's hundreds of lines go to a log, shown only when the install fails: the scripts say one line a
  # step on stderr, and scripts/run.sh's stdout is the tool's alone.
  log=$(mktemp "${TMPDIR:-/tmp}/tovrask-install.XXXXXX")
  echo "installing: ${missing[*]} (apt-get; log: $log)" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "installing failed; the whole log is $log" >&2
    exit 1
  fi
  rm -f "$log"
fi

# The machine's CPU, Unicorn, must follow the page tables a kernel sets up (a hypervisor maps its guest away
# from its physical pages): it does from 2.1 on. Debian 12 ships 2.0, so 2.1 comes from Debian 13, from the
# mirror this machine already uses, pinned low so that nothing else is ever taken from there.
# (Each pipeline below ends in a reader of all its input, and tolerates a package not installed: the script runs
# under pipefail.)
unicorn_version() { { dpkg-query -W -f='${Status} ${Version}' libunicorn-dev 2>/dev/null || true; } | sed -n 's/^install ok installed //p'; }
have=$(unicorn_version)
if [[ -z $have ]] || ! dpkg --compare-versions "$have" ge 2.1; then
  log=$(mktemp "${TMPDIR:-/tmp}/tovrask-install.XXXXXX")
  echo "installing: libunicorn-dev 2.1 (apt-get; log: $log)" >&2
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq >"$log" 2>&1 || true # the lists apt-cache reads below
  candidate=$(apt-cache policy libunicorn-dev 2>/dev/null | sed -n 's/^ *Candidate: //p' | sed -n 1p)
  if [[ -n $candidate && $candidate != "(none)" ]] && dpkg --compare-versions "$candidate" ge 2.1; then
    release=()
  else
    mirror=$(apt-cache policy 2>/dev/null | sed -n 's#^ *[0-9]* \(https\?://[^ ]*\) [a-z]*/main .*#\1#p' | sed -n 1p)
    if [[ -z $mirror ]]; then
      echo "installing failed: no Debian mirror with a main component in apt's sources, to take Unicorn 2.1 from" >&2
      exit 1
    fi
    echo "deb $mirror trixie main" | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/tovrask-trixie.list >/dev/null
    printf 'Package: *\nPin: release n=trixie\nPin-Priority: 100\n' | "${sudo_cmd[@]}" tee /etc/apt/preferences.d/tovrask-trixie >/dev/null
    release=(-t trixie)
  fi
  if ! { "${sudo_cmd[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${release[@]}" libunicorn-dev; } >"$log" 2>&1 ||
     ! dpkg --compare-versions "$(unicorn_version)" ge 2.1; then
    tail -n 30 "$log" >&2
    echo "installing failed; the whole log is $log" >&2
    exit 1
  fi
  rm -f "$log"
fi
