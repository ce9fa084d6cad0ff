#!/usr/bin/env bash
# One version everywhere: each place that carries Quorvel's version shows
# the project's version (project() in CMakeLists.txt), and the CMake package
# still serves find_package(Quorvel 1.0). What a build has is checked:
#   --command QUORVEL     quorvel --version, and its manual page's title line
#   --library LIB READELF the library's file name, and its SONAME (the major
#                         number)
#   --debian CPACK        each Debian package's version (the project's, and a
#                         Debian revision), the top entry of its changelog,
#                         libquorvel1's shlibs and libquorvel-dev's Depends
#   --dll DLL WINDRES     the version resource of Quorvel.dll: both fixed
#                         versions and both version strings
# and always, in a scratch install: the CMake package's version file, and
# quorvel.pc where there is one.
# Usage: check_versions.sh VERSION BUILD_DIR CMAKE [OPTION ARGS...]...
set -euo pipefail
version=$1 build=$2 cmake=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-versions-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the project's version $version is not four numbers"
major=${version%%.*}
# is WHAT VALUE: VALUE must be the version.
is() { [ "$2" = "$version" ] || fail "$1 is '$2', not the project's $version"; }

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"

# The CMake package: its version, find_package(Quorvel VERSION) exact, and
# find_package(Quorvel 1.0) still served (SameMajorVersion), never 2.0.
config_version=$(find "$work/prefix" -name QuorvelConfigVersion.cmake)
[ -n "$config_version" ] || fail "no QuorvelConfigVersion.cmake installed"
cat >"$work/find.cmake" <<'FIND'
include("${FILE}")
foreach(answer COMPATIBLE EXACT)
  if(NOT PACKAGE_VERSION_${answer})
    set(PACKAGE_VERSION_${answer} FALSE)
  endif()
endforeach()
message("${PACKAGE_VERSION} ${PACKAGE_VERSION_COMPATIBLE} ${PACKAGE_VERSION_EXACT}")
FIND
find_as() {  # the version file's answer to find_package(Quorvel $1)
  "$cmake" -DFILE="$config_version" -DPACKAGE_FIND_VERSION="$1" -DPACKAGE_FIND_VERSION_MAJOR="${1%%.*}" \
    -P "$work/find.cmake" 2>&1
}
answer=$(find_as "$version")
is "the CMake package's version" "${answer%% *}"
[ "$answer" = "$version TRUE TRUE" ] || fail "find_package(Quorvel $version EXACT) gets: $answer"
[ "$(find_as 1.0)" = "$version TRUE FALSE" ] || fail "find_package(Quorvel 1.0) gets: $(find_as 1.0)"
[[ "$(find_as $((major + 1)).0)" == "$version FALSE"* ]] || fail "find_package(Quorvel $((major + 1)).0) is served"

pc=$(find "$work/prefix" -name quorvel.pc)
if [ -n "$pc" ]; then
  is "quorvel.pc's Version" "$(sed -n 's/^Version: //p' "$pc")"
fi

while [ $# -gt 0 ]; do
  case "$1" in
    --command)
      quorvel=$2; shift 2
      is "quorvel --version" "$("$quorvel" --version | sed -n '1s/^quorvel //p')"
      page=$(find "$work/prefix" -name quorvel.1.gz)
      [ -n "$page" ] || fail "no manual page quorvel.1.gz installed"
      is "the manual page's version" "$(gzip -dc "$page" | sed -n 's/^\.TH QUORVEL 1 [^ ]* "Quorvel \([^"]*\)".*/\1/p')"
      ;;
    --library)
      library=$2 readelf=$3; shift 3
      [ "$(basename "$library")" = "libquorvel.so.$version" ] \
        || fail "the library's file name is $(basename "$library"), not libquorvel.so.$version"
      soname=$("$readelf" -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
      [ "$soname" = "libquorvel.so.$major" ] || fail "the SONAME is '$soname', not libquorvel.so.$major"
      ;;
    --debian)
      cpack=$2; shift 2
      make_debian_packages "$build" "$cpack"
      for package in "${debian_packages[@]}"; do
        package_version=$(dpkg-deb -f "${deb[$package]}" Version)
        [[ "$package_version" =~ ^([0-9.]+)-[0-9]+$ ]] || fail "$package: version $package_version has no Debian revision"
        is "the version of $package" "${BASH_REMATCH[1]}"
        dpkg-deb --fsys-tarfile "${deb[$package]}" \
          | tar -xO "./usr/share/doc/$package/changelog.Debian.gz" | gzip -dc >"$work/changelog-$package"
        top=$(sed -n '1s/^quorvel (\([^)]*\)).*/\1/p' "$work/changelog-$package")
        [ "$top" = "$package_version" ] || fail "$package $package_version: its changelog's top entry is '$top'"
      done
      dpkg-deb --ctrl-tarfile "${deb[libquorvel1]}" | tar -xO ./shlibs >"$work/shlibs"
      [ "$(cat "$work/shlibs")" = "libquorvel $major libquorvel$major (>= $version)" ] \
        || fail "libquorvel1's shlibs: $(cat "$work/shlibs")"
      [ "$(dpkg-deb -f "${deb[libquorvel-dev]}" Depends)" = "libquorvel1 (= $(dpkg-deb -f "${deb[libquorvel1]}" Version))" ] \
        || fail "libquorvel-dev depends on $(dpkg-deb -f "${deb[libquorvel-dev]}" Depends)"
      ;;
    --dll)
      dll=$2 windres=$3; shift 3
      "$windres" -i "$dll" -O rc >"$work/resource.rc" || fail "$windres cannot read the resources of $dll"
      numbers=${version//./, }
      for field in FILEVERSION PRODUCTVERSION; do
        is "the DLL's $field" "$(sed -n "s/^ *$field \([0-9, ]*\)\$/\1/p" "$work/resource.rc" | sed 's/, /./g')"
      done
      for name in FileVersion ProductVersion; do
        value=$(sed -n "s/^ *VALUE \"$name\", \"\(.*\)\"\$/\1/p" "$work/resource.rc")
        [ "$value" = "$numbers" ] || fail "the DLL's $name is '$value', not '$numbers'"
      done
      ;;
    *) fail "unknown option $1" ;;
  esac
done
