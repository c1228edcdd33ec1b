# Shared by the project scripts: installs missing build packages and finds
# CPython 3.13. Sourced, not run.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

kv_need_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

kv_base_packages() {
    kv_need_packages cmake ninja-build g++ libssl-dev libgtest-dev binutils pkg-config
}

kv_python() {
    local cands=()
    if command -v pyenv >/dev/null 2>&1; then
        cands+=("$(pyenv prefix 3.13.0 2>/dev/null)/bin/python3.13")
    fi
    cands+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13)
    command -v python3.13 >/dev/null 2>&1 && cands+=("$(command -v python3.13)")
    for py in "${cands[@]}"; do
        if [ -x "$py" ] && "$py" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            echo "$py"
            return 0
        fi
    done
    echo "CPython 3.13 not found (install it, e.g. with pyenv)" >&2
    return 1
}

# Runs a command as one named step on stderr, with its duration, so that a
# long first build says what it is doing.
# Returns the command's status (also where the caller's `set -e` is off, as
# inside an `if`).
kv_step() {
    local what="$1" start=$SECONDS rc=0
    shift
    echo "-- $what" >&2
    "$@" || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "-- $what: FAILED (status $rc)" >&2
        return "$rc"
    fi
    echo "-- $what: done in $((SECONDS - start)) s" >&2
}

# Configures one preset and builds it (or only the named targets); prints the
# build directory. CPython 3.13 is handed to CMake as the usual hint.
kv_build() {
    local preset="$1" py
    shift
    py="$(kv_python)" || return
    local dir="$ROOT/build/$preset" targets=()
    [ $# -gt 0 ] && targets=(--target "$@")
    kv_step "configuring ($preset)" cmake --preset "$preset" -S "$ROOT" -DPython3_EXECUTABLE="$py" >/dev/null || return
    kv_step "building ${*:-everything} ($preset)" cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2 || return
    echo "$dir"
}
