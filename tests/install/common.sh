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
