#!/usr/bin/env bash
# tools/setup against a fake Debian: dpkg-query, dpkg, id and sudo are
# stand-ins on a PATH of their own that record what they are asked. tools/setup
# calls apt-get by its absolute path, /usr/bin/apt-get: it runs here as a copy
# whose one line naming that path names the fake's usr/bin/apt-get instead,
# and an apt-get on the fake PATH records any call that looks it up by name.
# The copy sits in a tree of its own beside tools/presets and
# CMakePresets.json, where it reads the presets from.
# Each row of the table below is a case: what is installed, who runs it, the
# arguments, and the status, the calls and the messages expected.
# Usage: setup_test.sh SOURCE_DIR
set -uo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-setup-XXXXXX")
trap 'rm -rf "$work"' EXIT
setup=$work/tools/setup
mkdir -p "$work/tools"
cp "$1/tools/presets" "$work/tools/presets"
cp "$1/CMakePresets.json" "$work/CMakePresets.json"
# shellcheck disable=SC2016  # $FAKE is expanded by the copy, when it runs
sed 's|^apt_get=/usr/bin/apt-get$|apt_get=$FAKE/usr/bin/apt-get|' "$1/tools/setup" >"$setup"
chmod +x "$setup"
if [[ $(grep -c '^apt_get=\$FAKE/usr/bin/apt-get$' "$setup") != 1 ]] \
   || [[ $(grep -c '/usr/bin/apt-get' "$1/tools/setup") != 1 ]]; then
  echo "FAILED: tools/setup names apt-get by its absolute path in one line, apt_get=/usr/bin/apt-get" >&2
  exit 1
fi

# Every package and tool tools/setup knows, for the rows that start complete.
all_packages="g++ cmake ninja-build libgtest-dev pkg-config dpkg-dev file lintian zsh fish parallel age clang-format valgrind g++-mingw-w64-i686 wine
  wine32:i386 xvfb xauth locales g++-mingw-w64-x86-64 wine64 llvm lld clang libclang-rt-14-dev libbenchmark-dev
  libssl-dev"
all_tools="g++ cmake ninja pkg-config dpkg-shlibdeps file lintian zsh fish parallel age clang-format valgrind i686-w64-mingw32-g++ wine xvfb-run xauth localedef
  x86_64-w64-mingw32-g++ llvm-dlltool lld-link clang clang++"

make_fakes() {  # $1: folder
  local bin=$1/bin
  mkdir -p "$bin" "$1/usr/bin"
  for tool in bash env sed grep cat; do ln -s "$(command -v $tool)" "$bin/$tool"; done
  cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/bash
# dpkg-query -W -f=... PACKAGE
package=${!#}
grep -qx -- "$package" "$FAKE/installed" && printf 'install ok installed'
exit 0
FAKE
  cat >"$bin/dpkg" <<'FAKE'
#!/bin/bash
case "$1" in
  --print-foreign-architectures) cat "$FAKE/archs" ;;
  --add-architecture) echo "dpkg $*" >>"$FAKE/calls"; echo "$2" >>"$FAKE/archs" ;;
esac
FAKE
  cat >"$1/usr/bin/apt-get" <<'FAKE'
#!/bin/bash
echo "${FAKE_VIA:-}apt-get $*" >>"$FAKE/calls"
if [[ "$1" == install ]]; then
  for arg in "$@"; do
    [[ "$arg" == -* || "$arg" == install ]] || echo "$arg" >>"$FAKE/installed"
  done
fi
FAKE
  cat >"$bin/apt-get" <<'FAKE'
#!/bin/bash
echo "apt-get from PATH $*" >>"$FAKE/calls"
FAKE
  cat >"$bin/id" <<'FAKE'
#!/bin/bash
echo "$FAKE_UID"
FAKE
  chmod +x "$bin"/* "$1/usr/bin/apt-get"
}

failures=0
# name | installed packages ("all", or all but "-pkg ...") | tools absent |
# uid | sudo (yes/no) | arguments | status | calls expected (;-separated, in
# order; "none") | text expected on stderr ("" for nothing to check)
cases=(
  "complete, root|all||0|no||0|none|"
  "a missing package, root|-pkg-config||0|no|default|0|apt-get update -q;apt-get install -y --no-install-recommends pkg-config -q|missing for default: pkg-config"
  "32-bit Wine without i386, root|-wine32:i386||0|no|windows-x86|0|dpkg --add-architecture i386;apt-get update -q;apt-get install -y --no-install-recommends wine32:i386 -q|wine32:i386"
  "Wine too without what it recommends|-wine -wine32:i386 -xvfb||0|no|windows-x86|0|dpkg --add-architecture i386;apt-get update -q;apt-get install -y --no-install-recommends wine wine32:i386 xvfb -q|missing for windows-x86: wine wine32:i386 xvfb"
  "missing, no root, no sudo|-wine -g++-mingw-w64-i686||1000|no|windows-x86|1|none|/usr/bin/apt-get install -y --no-install-recommends g++-mingw-w64-i686 wine"
  "missing, no root, sudo|-valgrind||1000|yes|valgrind|0|sudo apt-get update -q;sudo apt-get install -y --no-install-recommends valgrind -q|"
  "--check names and installs nothing|-libgtest-dev||0|no|--check default|1|none|/usr/bin/apt-get install -y --no-install-recommends libgtest-dev"
  "a tool not on PATH|all|ninja|0|no|--check default|1|none|missing for default: ninja-build"
  "the preset decides|-wine -xvfb||0|no|default asan tsan valgrind|0|none|"
  "all presets|-libssl-dev -clang||0|no|--check all|1|none|missing for default asan tsan valgrind windows-x86 windows-x64 fuzz bench: clang libssl-dev"
  "64-bit Windows, root|-wine64 -g++-mingw-w64-x86-64||0|no|windows-x64|0|apt-get update -q;apt-get install -y --no-install-recommends g++-mingw-w64-x86-64 wine64 -q|missing for windows-x64: g++-mingw-w64-x86-64 wine64"
  "the hosts' linker for both Windows presets|all|lld-link|0|no|--check windows-x86|1|none|missing for windows-x86: lld"
  "installed, but the tool is still missing|-xauth|xauth|0|no|windows-x86|1|apt-get update -q;apt-get install -y --no-install-recommends xauth -q|missing for windows-x86: xauth"
  "an unknown preset|all||0|no|windws|2|none|unknown preset 'windws'"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name installed absent uid sudo args status calls text <<<"$row"
  fake=$work/case; rm -rf "$fake"; mkdir -p "$fake"; make_fakes "$fake"
  : >"$fake/calls"; : >"$fake/archs"
  printf '%s\n' $all_packages >"$fake/installed.all"
  cp "$fake/installed.all" "$fake/installed"
  echo i386 >"$fake/archs"
  for entry in $installed; do
    [[ "$entry" == all ]] && continue
    grep -vx -- "${entry#-}" "$fake/installed" >"$fake/installed.tmp"; mv "$fake/installed.tmp" "$fake/installed"
    [[ "$entry" == -wine32:i386 ]] && : >"$fake/archs"
  done
  for tool in $all_tools; do
    [[ " $absent " == *" $tool "* ]] || { printf '#!/bin/sh\n' >"$fake/bin/$tool"; chmod +x "$fake/bin/$tool"; }
  done
  if [[ "$sudo" == yes ]]; then
    printf '#!/bin/bash\nFAKE_UID=0 FAKE_VIA="sudo " exec "$@"\n' >"$fake/bin/sudo"; chmod +x "$fake/bin/sudo"
  fi
  # shellcheck disable=SC2086  # the arguments are a list of words
  env -i PATH="$fake/bin" FAKE="$fake" FAKE_UID="$uid" bash "$setup" $args \
    >"$fake/out" 2>"$fake/err"
  got=$?
  want_calls=$([[ "$calls" == none ]] || tr ';' '\n' <<<"$calls")
  problems=()
  [[ $got == "$status" ]] || problems+=("status $got, expected $status")
  [[ "$(cat "$fake/calls")" == "$want_calls" ]] \
    || problems+=("calls:" "$(cat "$fake/calls")" "expected:" "$want_calls")
  [[ -z "$text" ]] || grep -qF -- "$text" "$fake/err" || problems+=("stderr lacks '$text'")
  if [[ ${#problems[@]} -gt 0 ]]; then
    failures=$((failures + 1))
    echo "FAILED: $name" >&2
    printf '  %s\n' "${problems[@]}" >&2
    sed 's/^/  stderr: /' "$fake/err" >&2
  fi
done
# tools/presets, which tools/setup reads the presets from, on a file of its
# own: a test step makes a preset one that tools/test-all runs; the names of
# the steps, and the other preset kinds, are not workflow presets.
presets_tree=$work/presets-tree
mkdir -p "$presets_tree/tools"
cp "$1/tools/presets" "$presets_tree/tools/presets"
cat >"$presets_tree/CMakePresets.json" <<'JSON'
{
  "version": 6,
  "configurePresets": [{"name": "configured-only"}],
  "testPresets": [{"name": "tested-elsewhere", "configurePreset": "configured-only"}],
  "workflowPresets": [
    {"name": "first", "steps": [{"type": "configure", "name": "a-step"},
      {"type": "test", "name": "first"}]},
    {
      "name": "built",
      "steps": [
        {"type": "configure", "name": "built"},
        {"type": "build", "name": "built"}
      ]
    },
    {"steps": [{"type": "configure", "name": "x"}, {"type": "test", "name": "x"}], "name": "named-last"}
  ]
}
JSON
check_presets() {  # $1: argument, $2: the lines expected
  local got
  # No PATH at all: plain bash, nothing else, before anything is installed.
  got=$(env -i PATH=/nonexistent "$(command -v bash)" "$presets_tree/tools/presets" "$1" 2>&1)
  if [[ "$got" != "$2" ]]; then
    failures=$((failures + 1))
    echo "FAILED: tools/presets $1 gave:" >&2
    sed 's/^/  /' <<<"$got" >&2
  fi
}
check_presets --tested $'first\nnamed-last'
check_presets --all $'first\nbuilt\nnamed-last'
exit $((failures > 0))
