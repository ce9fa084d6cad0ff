#!/usr/bin/env bash
# Makes the Debian packages of the build tree with cpack (libquorvel1,
# libquorvel-dev, quorvel) and checks their control fields, control files and
# contents: each file of a full install is in the one package that should
# carry it, shell completions included. Then installs the three with dpkg -i
# into a scratch root and builds the consumer against that root: with
# find_package(Quorvel), and with pkg-config (the .pc file names /usr:
# PKG_CONFIG_SYSROOT_DIR, or its prefix moved with --define-variable).
# Usage: run_package_test.sh BUILD_DIR CPACK CMAKE C_COMPILER GENERATOR \
#          [C_FLAGS [LINKER_FLAGS]]
set -euo pipefail
build=$1 cpack=$2 cmake=$3 cc=$4 generator=$5 cflags=${6:-} ldflags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

source_dir=$(cache_value "$build" Quorvel_SOURCE_DIR)
libdir=$(cache_value "$build" CMAKE_INSTALL_LIBDIR)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || "$cc" -print-multiarch)
[ -n "$multiarch" ] && [ "$libdir" = "lib/$multiarch" ] \
  || fail "the library folder is $libdir, not the multiarch folder lib/$multiarch"
make_debian_packages "$build" "$cpack"
lib=libquorvel1 dev=libquorvel-dev tool=quorvel

# Control fields.
for package in "${debian_packages[@]}"; do
  for field in Maintainer Description Section Priority Architecture; do
    [ -n "$(dpkg-deb -f "${deb[$package]}" "$field")" ] || fail "$package has no $field"
  done
done
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
# The library and the command: what dpkg-shlibdeps finds, with versions
# (where dpkg-dev and file are installed; else without). The command has the
# library's code built in and needs nothing of libquorvel1.
version_of=
command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null && version_of=" (>= "
for package in $lib $tool; do
  for needed in libc6 libstdc++6; do
    [[ ", $(depends "$package")," == *", $needed$version_of"* ]] \
      || fail "$package: Depends ($(depends "$package")) does not name $needed${version_of:+ with a version}"
  done
done
[[ "$(depends $tool)" != *libquorvel* ]] || fail "quorvel depends on the library: $(depends $tool)"
[ "$(depends $dev)" = "$lib (= $(dpkg-deb -f "${deb[$lib]}" Version))" ] \
  || fail "libquorvel-dev: Depends ($(depends $dev)) is not libquorvel1 of its version"

# Control files: no maintainer scripts anywhere; the library's shlibs and
# symbols name its SONAME and exactly the symbols it exports, and its
# trigger runs ldconfig.
for package in "${debian_packages[@]}"; do
  mkdir "$work/control-$package"
  dpkg-deb -e "${deb[$package]}" "$work/control-$package"
  for script in preinst postinst prerm postrm config; do
    [ ! -e "$work/control-$package/$script" ] || fail "$package has a $script script"
  done
done
control=$work/control-$lib
grep -qx 'activate-noawait ldconfig' "$control/triggers" || fail "libquorvel1 has no ldconfig trigger"
grep -Eqx 'libquorvel 1 libquorvel1 \(>= [0-9.]+\)' "$control/shlibs" \
  || fail "libquorvel1 shlibs: $(cat "$control/shlibs")"
head -n1 "$control/symbols" | grep -qx 'libquorvel.so.1 libquorvel1 #MINVER#' \
  || fail "libquorvel1 symbols does not start with its SONAME: $(head -n1 "$control/symbols")"

# The key folder: libquorvel1 makes /etc/quorvel, 0755 and empty (no key
# ships); no other package has anything in /etc.
for package in "${debian_packages[@]}"; do
  etc=$(dpkg-deb -c "${deb[$package]}" | awk '{print $1, $6}' | grep ' \./etc/' || true)
  if [ "$package" = "$lib" ]; then
    [ "$etc" = $'drwxr-xr-x ./etc/\ndrwxr-xr-x ./etc/quorvel/' ] \
      || fail "libquorvel1 has in /etc: ${etc:-nothing}, not just the folder /etc/quorvel (0755)"
  else
    [ -z "$etc" ] || fail "$package has in /etc: $etc"
  fi
done

# Contents: each file where a package of Debian's split would put it, and
# in no other package.
owner_of() {  # the package a file belongs in; empty for none
  case "$1" in
    usr/lib/"$multiarch"/libquorvel.so.*) echo $lib ;;
    usr/include/* | usr/lib/"$multiarch"/libquorvel.so | usr/lib/"$multiarch"/cmake/* \
      | usr/lib/"$multiarch"/pkgconfig/*) echo $dev ;;
    usr/bin/* | usr/share/man/* | usr/share/bash-completion/completions/* \
      | usr/share/zsh/vendor-completions/* | usr/share/fish/vendor_completions.d/*) echo $tool ;;
    usr/share/doc/*/*) local doc=${1#usr/share/doc/}; echo "${doc%%/*}" ;;
    usr/share/lintian/overrides/*) echo "${1##*/}" ;;
  esac
}
: >"$work/packaged"
for package in "${debian_packages[@]}"; do
  dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -t | sed 's|^\./||; /\/$/d; /^$/d' >"$work/contents-$package"
  while read -r file; do
    owner=$(owner_of "$file")
    [ "$owner" = "$package" ] || fail "$file is in $package, not ${owner:-any package}"
  done <"$work/contents-$package"
  cat "$work/contents-$package" >>"$work/packaged"
  for file in copyright changelog.Debian.gz; do
    grep -qx "usr/share/doc/$package/$file" "$work/contents-$package" || fail "$package has no $file"
  done
done
for file in usr/lib/$multiarch/libquorvel.so.1 usr/lib/$multiarch/libquorvel.so \
    usr/include/quorvel.h usr/lib/$multiarch/cmake/Quorvel/QuorvelConfig.cmake \
    usr/lib/$multiarch/pkgconfig/quorvel.pc usr/bin/quorvel usr/share/man/man1/quorvel.1.gz \
    usr/share/doc/quorvel/README.md; do
  grep -qx "$file" "$work/packaged" || fail "$file is in no package"
done
# Every file of a full install is in a package, but LICENSE: the copyright
# files carry it.
"$cmake" --install "$build" --prefix "$work/full/usr" >"$work/install.log"
(cd "$work/full" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
sort "$work/packaged" | comm -23 "$work/installed" - | grep -vx usr/share/doc/quorvel/LICENSE \
  >"$work/unpackaged" || true
[ ! -s "$work/unpackaged" ] || fail "installed but in no package (a COMPONENT missing?): $(cat "$work/unpackaged")"

# dpkg -i of the three into a scratch root.
root=$work/root
install_debian_packages "$root"
usrlib=$root/usr/lib/$multiarch
[ -d "$root/etc/quorvel" ] && [ "$(stat -c %a "$root/etc/quorvel")" = 755 ] \
  || fail "dpkg -i made no /etc/quorvel 0755"
[ "$(readlink "$usrlib/libquorvel.so")" = libquorvel.so.1 ] || fail "libquorvel.so does not link to libquorvel.so.1"
# The symbols file names exactly what the library exports.
nm -D --defined-only "$usrlib/libquorvel.so.1" | awk '{print $3 "@Base"}' | sort >"$work/exported"
sed -n 's/^ \([^ ]*\) .*/\1/p' "$control/symbols" | sort >"$work/symbols"
cmp -s "$work/exported" "$work/symbols" \
  || fail "libquorvel1 symbols names $(tr '\n' ' ' <"$work/symbols")but the library exports $(tr '\n' ' ' <"$work/exported")"
cmp -s "$root/usr/share/doc/$lib/copyright" "$root/usr/share/doc/$tool/copyright" \
  && head -n1 "$root/usr/share/doc/$lib/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  || fail "the copyright files are not one machine-readable file"
licence=$(sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" | sed 's/^$/./')
[ "$(sed -n '/^License: Expat$/,$p' "$root/usr/share/doc/$lib/copyright" | sed -n '/^ Permission is hereby granted/,$p' | sed 's/^ //')" = "$licence" ] \
  || fail "the copyright file does not carry the licence of LICENSE"
# The command needs no LD_LIBRARY_PATH; its manual page points to the README
# it comes with.
"$root/usr/bin/quorvel" --version | grep -q . || fail "quorvel --version"
man_page=$(gzip -dc "$root/usr/share/man/man1/quorvel.1.gz")
grep -q '^\.SH SECURITY' <<<"$man_page" || fail "man page without SECURITY"
see_also=$(sed -n '/^\.SH SEE ALSO/,$p' <<<"$man_page")
grep -qF /usr/share/doc/quorvel/README.md <<<"$see_also" \
  || fail "the manual page's SEE ALSO does not point to /usr/share/doc/quorvel/README.md"
cmp -s "$root/usr/share/doc/quorvel/README.md" "$source_dir/README.md" || fail "README.md is not the sources' one"

# find_package(Quorvel) -> Quorvel::quorvel, from the scratch root.
run_cmake_consumer "$root/usr" "$usrlib"

# pkg-config, the .pc file of the package seen through the scratch root, and
# with its prefix moved there.
pc_dir=$usrlib/pkgconfig
grep -qx 'includedir=${prefix}/include' "$pc_dir/quorvel.pc" \
  && grep -qx "libdir=\${prefix}/lib/$multiarch" "$pc_dir/quorvel.pc" \
  || { cat "$pc_dir/quorvel.pc"; fail "quorvel.pc does not write includedir and libdir from \${prefix}"; }
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pc_dir \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs quorvel)
# shellcheck disable=SC2086  # compared as a list of words
[ "$(echo $flags)" = "-I$root/usr/include -L$usrlib -lquorvel" ] || fail "pkg-config gives: $flags"
moved=$(PKG_CONFIG_LIBDIR=$pc_dir pkg-config --define-variable=prefix="$root/usr" --cflags --libs quorvel)
[ "$moved" = "$flags" ] || fail "pkg-config with the prefix moved gives: $moved"
# shellcheck disable=SC2086  # the flags are lists of words
"$cc" $cflags "$here/consumer/main.c" $flags $ldflags -o "$work/pc-consumer"
mkdir "$work/run2"
LD_LIBRARY_PATH=$usrlib "$work/pc-consumer" "$work/run2"
