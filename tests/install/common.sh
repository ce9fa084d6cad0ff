# Sourced by the install and package tests. They set: here (this folder),
# work (their scratch folder), and for the consumer cmake, generator, cc,
# cflags and ldflags.

fail() { echo "FAILED: $*" >&2; exit 1; }

# make_package BUILD_DIR CPACK GENERATOR EXTENSION: runs cpack in the build
# tree into $work/out and sets package to the one file it made.
make_package() {
  local build=$1 cpack=$2 generator=$3 extension=$4
  (cd "$build" && "$cpack" -G "$generator" -B "$work/out" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log"; fail "cpack -G $generator"; }
  local made=("$work"/out/*."$extension")
  [ ${#made[@]} = 1 ] && [ -f "${made[0]}" ] || fail "cpack made no single .$extension: ${made[*]}"
  package=${made[0]}
}

# run_cmake_consumer PREFIX_PATH LIBRARY_DIR: builds the consumer with
# find_package(Quorvel) from PREFIX_PATH and runs it, the library found in
# LIBRARY_DIR.
run_cmake_consumer() {
  local prefix=$1 libdir=$2
  "$cmake" -S "$here/consumer" -B "$work/cmake-consumer" -G "$generator" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" \
    -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" \
    || { cat "$work/configure.log"; fail "consumer does not configure against $prefix"; }
  "$cmake" --build "$work/cmake-consumer" >"$work/build.log" \
    || { cat "$work/build.log"; fail "consumer does not build against $prefix"; }
  mkdir "$work/run1"
  LD_LIBRARY_PATH=$libdir "$work/cmake-consumer/consumer" "$work/run1"
}

# The Debian packages, in the order dpkg sets them up.
debian_packages=(libquorvel1 libquorvel-dev quorvel)

# make_debian_packages BUILD_DIR CPACK: runs cpack -G DEB in the build tree
# into $work/out and sets deb[NAME] to the file of each package of
# debian_packages; fails unless cpack made exactly those, without a warning.
make_debian_packages() {
  local build=$1 cpack=$2 file name
  (cd "$build" && "$cpack" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log"; fail "cpack -G DEB"; }
  if grep -qiE '(CPack|CMake) (Warning|Deprecation)' "$work/cpack.log"; then
    cat "$work/cpack.log"
    fail "cpack -G DEB warns"
  fi
  declare -gA deb=()
  for file in "$work"/out/*.deb; do
    [ -f "$file" ] || continue
    name=$(dpkg-deb -f "$file" Package)
    deb[$name]=$file
  done
  for name in "${debian_packages[@]}"; do
    [ -n "${deb[$name]:-}" ] || fail "cpack made no package $name (it made: ${!deb[*]})"
  done
  [ "${#deb[@]}" = "${#debian_packages[@]}" ] || fail "cpack made ${!deb[*]}, not just ${debian_packages[*]}"
}

# install_debian_packages ROOT: installs the packages with dpkg -i into ROOT,
# a scratch root whose dpkg database holds only the host's own records of
# what they depend on (libc6, libstdc++6, ...; a sanitizer's run-time too):
# dpkg checks each Depends against those versions and against the other
# packages.
install_debian_packages() {
  local root=$1 admin=$1/var/lib/dpkg arch package needed record format
  arch=$(dpkg --print-architecture)
  format='Package: ${Package}\nStatus: install ok installed\nArchitecture: ${Architecture}\n'
  format+='Multi-Arch: ${Multi-Arch}\nVersion: ${Version}\nMaintainer: the host\nDescription: as on the host\n\n'
  mkdir -p "$admin/info" "$admin/updates"
  : >"$admin/status"
  for needed in $(for package in "${debian_packages[@]}"; do dpkg-deb -f "${deb[$package]}" Depends; done \
      | tr ',' '\n' | sed 's/[|(].*//; s/ //g' | sort -u); do
    [[ " ${debian_packages[*]} " != *" $needed "* ]] || continue
    # The package of this architecture, or one of all architectures.
    for record in "$needed:$arch" "$needed" ""; do
      [ -n "$record" ] || fail "the host has no $needed, which a package needs"
      dpkg-query -W -f="$format" "$record" >>"$admin/status" 2>/dev/null && break
    done
    : >"$admin/info/$record.list"
  done
  local files=()
  for package in "${debian_packages[@]}"; do files+=("${deb[$package]}"); done
  # dpkg looks for ldconfig on PATH even when nothing runs it.
  PATH=$PATH:/usr/sbin:/sbin dpkg --root="$root" --force-not-root -i "${files[@]}" >"$work/dpkg.log" 2>&1 \
    || { cat "$work/dpkg.log"; fail "dpkg -i of ${debian_packages[*]} into a scratch root"; }
  for package in "${debian_packages[@]}"; do
    [ "$(dpkg-query --admindir="$admin" -W -f='${Status}' "$package")" = "install ok installed" ] \
      || fail "$package is not installed in the scratch root"
  done
}

# cache_value BUILD_DIR NAME: the value of NAME in the build's CMakeCache.txt.
cache_value() {
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
