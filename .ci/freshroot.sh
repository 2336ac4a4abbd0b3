# Sourced by the CI steps that work in a fresh Debian 12 root, as a new user
# would on a new machine. The base root (mmdebstrap's minbase variant, from
# this machine's package sources, with the package lists) is made once per
# run of .ci/run, in its cache (TALVIRE_CI_CACHE), and each step works in a
# copy of it; the packages apt downloads are kept there too. A step run on
# its own makes its own base and removes it when done.
#
# In the root apt installs no Recommends (as containers are set up) and
# answers its own questions, since CI has no standard input.

bash .ci/install mmdebstrap

fresh_cache=${TALVIRE_CI_CACHE:-}
fresh_own_cache=false

# The sources apt uses on this machine, each file as it stands.
fresh_sources() {
  local f
  [ ! -s /etc/apt/sources.list ] || echo /etc/apt/sources.list
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ ! -e "$f" ] || echo "$f"
  done
}

fresh_base() {
  if [ -z "$fresh_cache" ]; then
    fresh_cache=$(mktemp -d)
    fresh_own_cache=true
  fi
  mkdir -p "$fresh_cache/archives"
  [ -d "$fresh_cache/base" ] && return
  local sources
  mapfile -t sources < <(fresh_sources)
  rm -rf --one-file-system "$fresh_cache/base.new"
  mmdebstrap --quiet --variant=minbase --skip=cleanup/apt/lists \
    --aptopt='APT::Install-Recommends "false"' --aptopt='APT::Get::Assume-Yes "true"' \
    --dpkgopt=force-unsafe-io \
    bookworm "$fresh_cache/base.new" "${sources[@]}"
  mv "$fresh_cache/base.new" "$fresh_cache/base"
}

# fresh_root DIR: DIR becomes a copy of the base root (made first if need be).
fresh_root() {
  fresh_base
  rm -rf --one-file-system "$1"
  cp -a "$fresh_cache/base" "$1"
}

# fresh_tree DIR: DIR gets the tree's files, as git lists them.
fresh_tree() {
  mkdir -p "$1"
  git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$1"
}

# timed WHAT COMMAND...: runs COMMAND, then says how long WHAT took.
timed() {
  local start=$SECONDS
  "${@:2}"
  echo "time: $1: $((SECONDS - start)) s"
}

# in_root DIR COMMAND...: runs COMMAND in the root DIR as root, with /proc,
# /sys, /dev and the run's package cache mounted, a plain environment (CI
# set) and no standard input. The mounts live in a mount namespace of the
# command's own, so they end with it and never show outside.
in_root() {
  local root=$1
  shift
  unshare --mount --propagation private -- sh -c '
    set -e
    root=$1 archives=$2
    shift 2
    mount --bind "$root" "$root"   # a mount point for / in the root, as unshare -m needs
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount --bind "$archives" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i HOME=/root CI=true DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' sh "$root" "$fresh_cache/archives" "$@" </dev/null
}

# fresh_remove DIR: removes a root copy (nothing is mounted in it outside
# in_root); with a cache of its own, the cache too.
fresh_remove() {
  rm -rf --one-file-system "$1"
  if [ "$fresh_own_cache" = true ]; then
    rm -rf --one-file-system "$fresh_cache"
  fi
}
