#!/usr/bin/env bash
# The Debian package of this build, checked by lintian (no error, no warning),
# installed into a scratch root and run: its dependencies, --version, the
# manual page, the bash completion and a read of the simulated demo drive,
# with the flash-type file found in the package's share folder.
# Arguments: the build folder, a scratch folder.
set -euo pipefail
build="$1"
scratch="$2"
fail() { echo "package test: $*" >&2; exit 1; }
for tool in cpack dpkg-deb man; do
  command -v "$tool" >/dev/null || { echo "package test: $tool is missing, skipped"; exit 77; }
done
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root" "$scratch/run"

(cd "$scratch/out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >cpack.log 2>&1) ||
  { cat "$scratch/out/cpack.log"; fail "cpack failed"; }
deb="$(ls "$scratch"/out/veldrune_*.deb)"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
# The libraries the binary needs, each with the package that holds it, and
# nothing it does not need.
needs=(libstdc++6 libc6)
for needed in "${needs[@]}"; do
  [[ "$depends" == *"$needed"* ]] || fail "the dependencies lack $needed: $depends"
done
# Each dependency is a package that this system has (the versions are
# dpkg-shlibdeps' own, taken from the libraries the binary was linked with).
IFS=',' read -ra entries <<<"$depends"
for entry in "${entries[@]}"; do
  name="$(echo "$entry" | sed 's/(.*//; s/|.*//; s/ //g')"
  dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" ||
    fail "the dependency $name is not a package of this system"
  [[ "$name" != libpci* ]] || fail "the package depends on $name, which the binary does not use"
done

dpkg-deb -x "$deb" "$scratch/root"
usr="$scratch/root/usr"
for file in sbin/veldrune share/veldrune/veldrune.typ share/man/man8/veldrune.8.gz \
            share/doc/veldrune/copyright share/doc/veldrune/changelog.gz \
            share/bash-completion/completions/veldrune \
            share/doc/veldrune/machine-file.md share/doc/veldrune/examples/default.toml; do
  [ -f "$usr/$file" ] || fail "the package lacks /usr/$file"
done
[ ! -e "$usr/bin" ] || fail "the package has a /usr/bin: $(ls "$usr/bin")"

version="$("$usr/sbin/veldrune" --version </dev/null)"
[[ "$version" == "veldrune "*" (commit "*")" ]] || fail "--version said: $version"
# The change log's latest entry is this version.
latest="$(zcat "$usr/share/doc/veldrune/changelog.gz" | head -1)"
[[ "$latest" == "veldrune ($(dpkg-deb -f "$deb" Version))"* ]] || fail "the change log starts: $latest"

page="$(MANPAGER=cat MANWIDTH=80 man -l "$usr/share/man/man8/veldrune.8.gz" 2>/dev/null)"
[[ "$page" == *"veldrune - read, write, erase and check"* ]] || fail "the manual page reads: ${page:0:300}"

# The completion offers the command words after the drive, and the options.
completion() {
  bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _veldrune; echo "${COMPREPLY[*]}"' \
    _ "$usr/share/bash-completion/completions/veldrune" "$@"
}
[ "$(completion veldrune 2 u)" = "ur uw" ] || fail "completion of 'veldrune 2 u': $(completion veldrune 2 u)"
[[ "$(completion veldrune 2 w /S)" == "/SATA /ST /SST"* ]] || fail "completion of '/S': $(completion veldrune 2 w /S)"

cp "$usr/share/doc/veldrune/examples/default.toml" "$scratch/run/machine.toml"
cd "$scratch/run"
set +e
output="$(VELDRUNE_MACHINE=machine.toml VELDRUNE_STATE_DIR="$scratch/run/state" "$usr/sbin/veldrune" 2 r x.hex </dev/null 2>&1)"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the installed tool ended with $status: $output"
[[ "$output" == *"Flash Type : SST39SF040"* ]] || fail "no flash type in: $output"
[ -s x.hex ] || fail "no image written"
tail -c 13 x.hex | grep -q ":00000001FF" || fail "the image lacks its end record"
echo "package test: $(basename "$deb") installed into a scratch root and ran"

# lintian: no error and no warning (the informational tags are shown). The
# checked string functions are compiled into the release build only (the
# package's own, and the one CI tests); a package of another build is
# excused that one tag.
command -v lintian >/dev/null || { echo "package test: lintian is missing, its check skipped"; exit 77; }
excused=()
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
build_type="${build_type:-RelWithDebInfo}"  # the default of CMakeLists.txt
if [ "$build_type" != "Release" ]; then
  excused=(--suppress-tags hardening-no-fortify-functions)
  echo "package test: a $build_type build, not hardened in full: hardening-no-fortify-functions excused"
fi
lintian --display-info --fail-on error,warning "${excused[@]}" "$deb" || fail "lintian reports the package (above)"
echo "package test: lintian reports no error and no warning"
