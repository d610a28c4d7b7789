#!/usr/bin/env bash
# Runs the README's two commands in a fresh minimal Debian bookworm root made for the purpose, to prove that
# scripts/install-deps.sh names everything the build and the tests need.
#
# Needs root and git on this machine, and installs debootstrap if it is missing. The root lives in a temporary
# folder under the build directory (or under $FRESH_DIR) and is removed at the end; the debootstrap tarball and the
# downloaded .deb files are kept in $build/fresh-cache so later runs do not fetch them again (the installs still run
# from nothing each time).
# FRESH_CPUS (default 6) is the number of jobs the commands inside run at once; FRESH_KEEP=1 keeps the root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/options.sh"
no_arguments "usage: scripts/fresh-check.sh   (as root; FRESH_CPUS, FRESH_KEEP, FRESH_DIR, FRESH_MIRROR)" "$@"
build=${BUILD_DIR:-$root/build}
cache=${FRESH_CACHE:-$build/fresh-cache}
suite=bookworm

[[ $(id -u) -eq 0 ]] || { echo "fresh-check: needs root (debootstrap, chroot, mounts)" >&2; exit 2; }
if ! command -v debootstrap >/dev/null; then
  echo "fresh-check: installing debootstrap"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
for tool in debootstrap git chroot findmnt; do
  command -v "$tool" >/dev/null || { echo "fresh-check: needs $tool" >&2; exit 2; }
done

# The Debian mirror this machine's apt uses: the first deb URI in sources.list or a deb822 .sources file.
mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f && $f != */tovrask-* ]] || continue
    awk '$1 == "deb" && $0 ~ /debian/ && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    awk 'tolower($1) == "uris:" && $2 ~ /debian/ && $2 !~ /security/ { print $2; exit }' "$f"
  done
}
url=${FRESH_MIRROR:-$(mirror | sed -n 1p)} # sed reads to the end: no SIGPIPE for mirror() under pipefail
[[ -n $url ]] || { echo "fresh-check: no Debian mirror in /etc/apt/sources.list*" >&2; exit 2; }

mkdir -p "$build" "$cache/archives"
mkdir -p "${FRESH_DIR:-$build}"
work=$(mktemp -d "${FRESH_DIR:-$build}/fresh-root.XXXXXX")
target=$work/root
mounted=()

cleanup() {
  local status=$? i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
  done
  # Never delete through a mount that is still there.
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "fresh-check: mounts remain under $work; left in place" >&2
  elif [[ ${FRESH_KEEP:-0} == 1 ]]; then
    echo "fresh-check: root kept at $target"
  else
    rm -rf --one-file-system "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bind() { # bind SOURCE MOUNTPOINT [options]
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounted+=("$2")
  [[ -z ${3:-} ]] || mount -o "remount,bind,$3" "$2"
}

clock=$SECONDS
phase() { echo "fresh-check: $1 ($((SECONDS - clock)) s so far)"; }

tarball=$cache/$suite-minbase.tgz
if [[ ! -f $tarball ]]; then
  phase "fetching a minbase $suite from $url"
  debootstrap --variant=minbase --make-tarball="$tarball.part" "$suite" "$work/tarball" "$url" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log"; exit 1; }
  mv "$tarball.part" "$tarball"
  rm -rf "$work/tarball"
fi
phase "making the root"
debootstrap --variant=minbase --unpack-tarball="$tarball" "$suite" "$target" "$url" >"$work/debootstrap.log" 2>&1 ||
  { tail -n 30 "$work/debootstrap.log"; exit 1; }

# This machine's Debian sources (suite, updates, security), so the root installs what a fresh machine here would;
# without any, debootstrap's own line for the mirror stays. Not the ones scripts/install-deps.sh added here itself
# (tovrask-*): the root's own run of it must add them, as on a fresh machine.
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ $f == */tovrask-* ]] && continue
  if [[ -f $f ]] && grep -q "debian" "$f"; then sources+=("$f"); fi
done
if ((${#sources[@]})); then
  rm -f "$target/etc/apt/sources.list"
  for f in "${sources[@]}"; do cp "$f" "$target$f"; done
fi
cp /etc/resolv.conf "$target/etc/resolv.conf"

phase "cloning $(git -C "$root" rev-parse --short HEAD) into the root"
git clone -q --no-hardlinks "$root" "$target/work/tovrask"

mkdir -p "$target/proc"
mount -t proc proc "$target/proc"
mounted+=("$target/proc")
bind /sys "$target/sys" ro
bind /dev "$target/dev"
bind /dev/pts "$target/dev/pts"
bind "$cache/archives" "$target/var/cache/apt/archives"

# nproc, which the scripts size their jobs by, answers OMP_NUM_THREADS when it is set.
cpus=${FRESH_CPUS:-6}
inside() {
  chroot "$target" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb OMP_NUM_THREADS="$cpus" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "cd /work/tovrask && $1"
}

phase "scripts/run.sh"
inside scripts/run.sh
phase "scripts/test.sh"
inside scripts/test.sh
changes=$(git -C "$target/work/tovrask" status --porcelain)
[[ -z $changes ]] || { echo "fresh-check: the commands left the clone changed:"$'\n'"$changes" >&2; exit 1; }
phase "both commands passed in a fresh $suite root, and its git status is clean"
