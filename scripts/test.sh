#!/usr/bin/env bash
# Runs every test on every supported interpreter: the C++ units through ctest
# and the Python tests through pytest, against the installed package.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages
for version in $PYTHON_VERSIONS; do
    prepare_venv "$version"
    venv=$(venv_dir "$version")
    build="$BUILD_ROOT/tests-$version"
    log "building the C++ tests and the private test module for Python $version"
    quiet cmake -S "$ROOT" -B "$build" -DTAVI_BUILD_TESTING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPython_EXECUTABLE="$venv/bin/python"
    quiet cmake --build "$build" -j "$(nproc)"
    log "C++ unit tests (Python $version build)"
    quiet ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
    log "Python tests on Python $version"
    (cd "$ROOT" && TAVI_TESTING_MODULE_DIR="$build" "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@")
done
log "all tests passed on Python ${PYTHON_VERSIONS// /, }"
