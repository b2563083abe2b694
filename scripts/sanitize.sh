#!/usr/bin/env bash
# The sanitizer pass: tavi, its C++ unit tests and the private test module
# built with AddressSanitizer and UndefinedBehaviorSanitizer, then the C++
# units and the pytest suite run against that build on one interpreter (the
# first of TAVI_PYTHONS, 3.12 by default). Extra arguments go to pytest. A
# sanitizer report fails the pass, whether it comes from pytest itself or
# from a program that a test starts.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

version=${PYTHON_VERSIONS%% *}
build="$BUILD_ROOT/sanitize-$version"
# The sanitized package is installed here and found through PYTHONPATH,
# ahead of the one in the virtualenv.
site="$build/site"
reports="$build/reports"
clang="clang++-$CLANG_VERSION"

install_debian_packages
install_debian_packages $CLANG_DEBIAN_PACKAGES
ensure_venv "$version"
python="$(venv_dir "$version")/bin/python"

# Built with clang: GCC keeps UBSan in a runtime of its own, whose reports
# ignore log_path once ASan's runtime is loaded; clang's ASan runtime reports
# both. One build tree for all three; unstripped, so that reports name every
# function of the extension.
log "building tavi, the C++ tests and the private test module with ASan and UBSan for Python $version"
(cd "$ROOT" && quiet "$python" -m pip install --disable-pip-version-check --no-build-isolation --no-deps \
    --upgrade --target "$site" -Cbuild-dir="$build/cmake" -Ccmake.build-type=RelWithDebInfo \
    -Cinstall.strip=false -Ccmake.define.CMAKE_CXX_COMPILER="$clang" \
    -Ccmake.define.TAVI_SANITIZE=ON -Ccmake.define.TAVI_BUILD_TESTING=ON .)

# In one process: ctest would start one per test, each paying ASan's start-up.
log "C++ unit tests under ASan and UBSan"
UBSAN_OPTIONS="print_stacktrace=1" quiet "$build/cmake/tavi_core_tests"

# The interpreter is not instrumented, so ASan's runtime is preloaded to come
# before every other library; PYTHONMALLOC=malloc hands the interpreter's
# allocations to ASan too, and its own leaks at exit are not ours to report.
# UBSan stops at its first finding (the build already makes it so). Reports
# go to files: one from a subprocess whose exit status a test ignores still
# counts.
asan_runtime=$("$clang" -print-file-name="libclang_rt.asan-$(uname -m).so")
if [ ! -f "$asan_runtime" ]; then
    echo "error: clang's ASan runtime $asan_runtime not found" >&2
    exit 1
fi
rm -rf "$reports" && mkdir -p "$reports"
export PYTHONPATH="$site" PYTHONMALLOC=malloc TAVI_TESTING_MODULE_DIR="$build/cmake" LD_PRELOAD="$asan_runtime" \
    ASAN_OPTIONS="detect_leaks=0:log_path=$reports/report" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# A pass over the uninstrumented extension would prove nothing.
extension=$("$python" -c 'import tavi._tavi; print(tavi._tavi.__file__)')
if [[ $extension != "$site"/* ]]; then
    echo "error: the tests would import $extension, not the sanitized build in $site" >&2
    exit 1
fi

log "Python tests on Python $version under ASan and UBSan"
status=0
(cd "$ROOT" && "$python" -m pytest -q -p no:cacheprovider "$@") || status=$?
if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/* >&2
    echo "error: the sanitizers reported the errors above (kept in $reports)" >&2
    exit 1
fi
exit "$status"
