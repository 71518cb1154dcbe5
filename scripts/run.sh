#!/usr/bin/env bash
# Usage: scripts/run.sh demo|test|bench|sanitize [args...]
# Each command creates a fresh virtual environment with Python 3.12, builds and installs the
# package from scratch, then runs the demo, the test suite or the benchmarks.  `sanitize` runs
# the test suite against modules built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

find_python312() {
    local candidates=() root
    [ -n "${PYTHON312:-}" ] && candidates+=("$PYTHON312")
    candidates+=(python3.12)
    for root in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
        [ -n "$root" ] && candidates+=("$root"/versions/3.12*/bin/python3.12)
    done
    candidates+=(/usr/local/bin/python3.12 /usr/bin/python3.12)
    local c
    for c in "${candidates[@]}"; do
        if "$c" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
            printf '%s\n' "$c"
            return 0
        fi
    done
    echo "error: Python 3.12 with the venv module was not found." >&2
    echo "       Looked for \$PYTHON312, python3.12 on PATH, pyenv's versions/3.12.*" >&2
    echo "       and /usr/bin/python3.12. Install Python 3.12 (e.g. 'pyenv install 3.12')" >&2
    echo "       or set PYTHON312=/path/to/python3.12." >&2
    return 1
}

for tool in cmake c++; do
    command -v "$tool" >/dev/null 2>&1 || { echo "error: '$tool' is required to build the extension modules." >&2; exit 1; }
done

command="${1:-}"
shift || true
case "$command" in
    demo) venv=.venv; cmake_defs=() ;;
    test|bench|sanitize) venv=.venv-test; cmake_defs=(-C cmake.define.QEN_TEST_MODULES=ON) ;;
    *) echo "usage: scripts/run.sh demo|test|bench|sanitize [args...]" >&2; exit 2 ;;
esac

python=$(find_python312)
echo "==> Python: $python"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
"$venv/bin/python" -m pip install --quiet "scikit-build-core>=0.10"
echo "==> building and installing the package"
"$venv/bin/python" -m pip install --quiet --no-build-isolation "${cmake_defs[@]}" ".[test]"

case "$command" in
    demo) exec bash examples/demo.sh "$venv" ;;
    test) exec "$venv/bin/python" -m pytest "$@" ;;
    bench) exec "$venv/bin/python" benchmarks/run.py "$@" ;;
    sanitize)
        # The sanitized libraries shadow the installed ones through PYTHONPATH.
        build=build/sanitize overlay=build/sanitize-overlay
        cmake -S . -B "$build" -DPython_EXECUTABLE="$PWD/$venv/bin/python" -DQEN_TEST_MODULES=ON \
            -DQEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
        cmake --build "$build" -j 2
        rm -rf "$overlay" && mkdir -p "$overlay/qen/domain/crypto_layer"
        cp src/qen/domain/crypto_layer/*.py "$build"/*.so "$overlay/qen/domain/crypto_layer/"
        preload="$(c++ -print-file-name=libasan.so):$(c++ -print-file-name=libubsan.so)"
        ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
            LD_PRELOAD="$preload" PYTHONPATH="$PWD/$overlay" \
            exec "$venv/bin/python" -m pytest -p no:cacheprovider "$@" ;;
esac
