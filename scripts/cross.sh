#!/usr/bin/env bash
# Cross-builds the plain C library, the unit tests, the C header check, the
# golden corpus check and the C example for another processor with Debian's
# cross compilers, and runs them under qemu-user:
#
#   scripts/cross.sh aarch64|armhf|s390x|all [--quick]
#
# --quick builds and runs only the golden corpus check, the C header check and
# the C example (what CI runs), not the unit-test program, and so needs no
# GoogleTest for the target.
# The build lives in build/cross-<target>/. The target's OpenSSL (libcrypto)
# comes from Debian's packages for that architecture, downloaded with apt and
# unpacked beside the build; GoogleTest is built for the target from the
# source Debian ships in /usr/src/googletest. Ends with one line per target,
# and as its last line the total, "N passed, N failed".
source "$(dirname "$0")/common.sh"

usage() { echo "usage: scripts/cross.sh aarch64|armhf|s390x|all [--quick]" >&2; exit 2; }
[ $# -ge 1 ] || usage
quick=0
targets=()
for arg in "$@"; do
    case "$arg" in
        aarch64|armhf|s390x) targets+=("$arg") ;;
        all) targets+=(aarch64 armhf s390x) ;;
        --quick) quick=1 ;;
        *) usage ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || usage

# target -> Debian architecture, compiler triple, qemu program
kv_cross_arch() {
    case "$1" in
        aarch64) echo "arm64 aarch64-linux-gnu qemu-aarch64" ;;
        armhf) echo "armhf arm-linux-gnueabihf qemu-arm" ;;
        s390x) echo "s390x s390x-linux-gnu qemu-s390x" ;;
    esac
}

# The target's libcrypto and its headers, unpacked from Debian's packages
# into $2 (not installed: the host's own libssl-dev of another version may not
# sit beside a foreign one). apt needs the architecture to know its packages.
kv_cross_openssl() {
    local arch="$1" deps="$2" pkg
    [ -f "$deps/.openssl-$arch" ] && return 0
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        apt-get update -qq
    fi
    local dl
    dl="$(mktemp -d)"
    # apt's download sandbox user must be able to write there.
    chmod 755 "$dl"
    if ! (cd "$dl" && apt-get download -qq "libssl-dev:$arch" "libssl3:$arch" >/dev/null 2>&1); then
        apt-get update -qq
        (cd "$dl" && apt-get download -qq "libssl-dev:$arch" "libssl3:$arch" >/dev/null) || { rm -rf "$dl"; return 1; }
    fi
    mkdir -p "$deps"
    for pkg in "$dl"/*.deb; do dpkg-deb -x "$pkg" "$deps"; done
    rm -rf "$dl"
    touch "$deps/.openssl-$arch"
}

# GoogleTest built for the target and installed into the same folder.
kv_cross_gtest() {
    local toolchain="$1" deps="$2" triple="$3" build="$4"
    [ -f "$deps/usr/lib/$triple/cmake/GTest/GTestConfig.cmake" ] && return 0
    cmake -S /usr/src/googletest -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKV_CROSS_DEPS="$deps" \
        -DCMAKE_INSTALL_PREFIX="$deps/usr" -DCMAKE_INSTALL_LIBDIR="lib/$triple" \
        -DBUILD_GMOCK=OFF >/dev/null &&
        cmake --build "$build" -j"$(nproc)" >/dev/null &&
        cmake --install "$build" >/dev/null
}

# Runs one check under qemu and counts it; unit tests count one per test.
passed=0
failed=0
lines=()
kv_cross_check() {
    local name="$1"
    shift
    echo "-- $name" >&2
    if "$@"; then
        passed=$((passed + 1))
    else
        echo "-- $name: FAILED" >&2
        failed=$((failed + 1))
    fi
}

kv_cross_unit() {
    local out="$1"
    shift
    local log rc=0
    log="$(mktemp)"
    "$@" >"$log" 2>&1 || rc=$?
    cat "$log" >&2
    local p f
    p="$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$log" | tail -n 1)"
    f="$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:$/\1/p' "$log" | tail -n 1)"
    rm -f "$log"
    p="${p:-0}"
    f="${f:-0}"
    # A crash or a refused start is a failure even when gtest printed nothing.
    if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then f=1; fi
    echo "$p $f" >"$out"
}

kv_step "checking cross build packages" kv_need_packages cmake ninja-build googletest qemu-user \
    g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu
build_targets=(korvantessel_tamrel_shared kv_c_header_check kv_golden)
[ "$quick" -eq 1 ] || build_targets+=(kv_unit_tests)
unit_tests=ON
[ "$quick" -eq 0 ] || unit_tests=OFF
summary=()
for target in "${targets[@]}"; do
    read -r arch triple qemu < <(kv_cross_arch "$target")
    echo "== $target ($triple)"
    passed=0
    failed=0
    base="$ROOT/build/cross-$target"
    deps="$base/deps"
    toolchain="$ROOT/cmake/toolchains/$target.cmake"
    run=("$qemu" -L "/usr/$triple" -E "LD_LIBRARY_PATH=$deps/usr/lib/$triple")
    if ! kv_step "target OpenSSL ($arch)" kv_cross_openssl "$arch" "$deps" ||
        { [ "$quick" -eq 0 ] && ! kv_step "GoogleTest for $target" kv_cross_gtest "$toolchain" "$deps" "$triple" "$base/gtest"; } ||
        ! kv_step "configuring ($target)" cmake -S "$ROOT" -B "$base/lib" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKV_CROSS_DEPS="$deps" -DKV_PYTHON=OFF -DKV_UNIT_TESTS="$unit_tests" \
            -DCMAKE_INSTALL_PREFIX="$base/prefix" >/dev/null ||
        ! kv_step "building ($target)" cmake --build "$base/lib" -j"$(nproc)" --target "${build_targets[@]}" >&2; then
        summary+=("$target: build failed")
        continue
    fi
    tests="$base/lib/tests"
    kv_cross_check "golden corpus" "${run[@]}" "$tests/kv_golden" check "$ROOT/tests/golden/corpus"
    kv_cross_check "C header check" "${run[@]}" "$tests/kv_c_header_check"
    if kv_step "C example ($target)" bash -c '
            cmake --install "$1/lib" --component c >/dev/null &&
            rm -rf "$1/example" &&
            cmake -S "$2/examples/c" -B "$1/example" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$3" \
                -DKV_CROSS_DEPS="$4" -Dkorvantessel_tamrel_DIR="$1/prefix/lib/cmake/korvantessel_tamrel" >/dev/null &&
            cmake --build "$1/example" >/dev/null' _ "$base" "$ROOT" "$toolchain" "$deps"; then
        kv_cross_check "C example" "${run[@]}" "$base/example/kv_c_example"
    else
        failed=$((failed + 1))
    fi
    if [ "$quick" -eq 0 ]; then
        echo "-- unit tests (under $qemu)" >&2
        counts="$(mktemp)"
        kv_cross_unit "$counts" "${run[@]}" "$tests/kv_unit_tests" --gtest_brief=1
        read -r p f <"$counts"
        rm -f "$counts"
        passed=$((passed + p))
        failed=$((failed + f))
    fi
    summary+=("$target: $passed passed, $failed failed")
    total_passed=$((${total_passed:-0} + passed))
    total_failed=$((${total_failed:-0} + failed))
done
echo "== summary"
total_failed=${total_failed:-0}
for line in "${summary[@]}"; do
    echo "$line"
    case "$line" in *"build failed") total_failed=$((total_failed + 1)) ;; esac
done
echo "${total_passed:-0} passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
