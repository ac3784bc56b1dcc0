#!/usr/bin/env bash
# Fetches and unpacks the Debian source package of the installed protobuf compiler (its C++ library
# and Debian's patches, the same version as protoc) and prints the folder it is in. Used by the
# self-contained build (VORN_SELF_CONTAINED), which compiles libprotobuf from it as position-independent
# code: Debian's libprotobuf.a cannot be linked into a shared object.
#
#   scripts/protobuf_source.sh [CACHE_DIR]    default: $XDG_CACHE_HOME/vorn, else ~/.cache/vorn
#
# The system's apt configuration is left as it is: the source index goes to a folder of its own, made
# from the system's own "deb" entries. Kept once unpacked: a later call only prints the folder.
set -euo pipefail
cache="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/vorn}"
say() { echo "protobuf source: $*" >&2; }

command -v dpkg-query >/dev/null || { say "needs dpkg and apt (Debian or Ubuntu); elsewhere give -DVORN_PROTOBUF_SOURCE_DIR"; exit 1; }
read -r package version < <(dpkg-query -W -f='${source:Package} ${source:Version}\n' protobuf-compiler 2>/dev/null) ||
  { say "protobuf-compiler is not installed (scripts/setup.sh installs it)"; exit 1; }
dest="$cache/$package-$version"
if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial"
# deb-src twins of the system's own entries, one-line and deb822 forms alike
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f"
done >"$work/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed 's/^Types:.*/Types: deb-src/' "$f" && echo
done >"$work/sources.sources"
mkdir -p "$work/parts" && mv "$work/sources.sources" "$work/parts/system.sources"
opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives" -o "APT::Sandbox::User=$(id -un)")
say "fetching $package $version (Debian source package)"
apt-get "${opts[@]}" update -qq >&2
# A revision that the archive has replaced since is gone from its index: the newest one of the same
# upstream version serves as well (the build checks that the versions agree).
if ! (cd "$work" && apt-get "${opts[@]}" source -qq --download-only "$package=$version" >&2); then
  say "$package $version is no longer in the archive: taking its newest revision"
  (cd "$work" && apt-get "${opts[@]}" source -qq --download-only "$package" >&2)
  dsc="$(ls "$work"/*.dsc)"
  version="$(basename "$dsc" .dsc)"
  version="${version#"${package}_"}"
  dest="$cache/$package-$version"
fi
dsc="$(ls "$work"/*.dsc)"
# apt has checked the files against the signed index already
dpkg-source --no-check -x "$dsc" "$work/src" >/dev/null
touch "$work/src/.complete"
rm -rf "$dest"
mv "$work/src" "$dest"
say "unpacked into $dest"
echo "$dest"
