#!/usr/bin/env bash
# Runs every test: on every supported interpreter the C++ units through ctest
# and the Python tests through pytest, against the installed package and the
# wheel built for it (scripts/wheel.sh); then
# the sanitizer pass on the first interpreter (scripts/sanitize.sh) and a
# short run of each fuzz target (scripts/fuzz.sh). Extra arguments go to
# pytest. TAVI_SANITIZE=0 leaves the sanitizer pass out; TAVI_FUZZ_SECONDS
# is the fuzz run's length per target (15), and 0 leaves it out.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fuzz_seconds=${TAVI_FUZZ_SECONDS:-15}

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
    log "building the wheel for Python $version"
    wheel=$(build_wheel "$version")
    log "Python tests on Python $version"
    (cd "$ROOT" && TAVI_TESTING_MODULE_DIR="$build" TAVI_WHEEL="$wheel" "$venv/bin/python" -m pytest -q \
        -p no:cacheprovider "$@")
done
passed="all tests passed on Python ${PYTHON_VERSIONS// /, }"

if [ "${TAVI_SANITIZE:-1}" != 0 ]; then
    "$ROOT/scripts/sanitize.sh" "$@"
    passed+=", and under ASan and UBSan on Python ${PYTHON_VERSIONS%% *}"
fi
if [ "$fuzz_seconds" != 0 ]; then
    "$ROOT/scripts/fuzz.sh" "$fuzz_seconds"
    passed+="; fuzzing found nothing in ${fuzz_seconds}s per target"
fi
log "$passed"
