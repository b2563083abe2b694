#!/usr/bin/env bash
# Measures what the profiler costs a program next to other tracers, and how
# fast it saves, on every supported interpreter; then how fast list and the
# viewer answer on large databases (bench/storage.py; TAVI_BENCH_STORAGE=0
# leaves it out), and what a trace of each task costs a Celery and a huey
# worker (bench/workers.py; TAVI_BENCH_WORKERS=0 leaves it out); prints the
# reports. Arguments go to bench/overhead.py (--fast, --rounds N, --only
# REGEX, ...).
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Installs the benchmark's requirements into the virtualenv for version $1
# when they changed since the last time.
install_bench_requirements() {
    local venv stamp
    venv=$(venv_dir "$1")
    stamp="$venv/.bench-requirements-installed"
    if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/requirements-bench.txt" "$stamp"; then
        log "installing benchmark requirements into $venv"
        quiet "$venv/bin/python" -m pip install --disable-pip-version-check -r "$ROOT/requirements-bench.txt"
        cp "$ROOT/requirements-bench.txt" "$stamp"
    fi
}

# The real test suite the benchmark runs plainly and under tavi run,
# installed from its sdist, tests included, into each benchmark virtualenv.
SUITE="toolz==1.2.0"
SUITE_FOLDER="$BUILD_ROOT/suite/toolz-1.2.0"

# Downloads and unpacks the suite's sdist once.
fetch_suite() {
    if [ ! -d "$SUITE_FOLDER" ]; then
        log "fetching the sdist of $SUITE"
        mkdir -p "$BUILD_ROOT/suite"
        quiet "$(venv_dir "${PYTHON_VERSIONS%% *}")/bin/python" -m pip download --disable-pip-version-check \
            --no-deps --no-binary :all: --dest "$BUILD_ROOT/suite" "$SUITE"
        tar -xzf "$BUILD_ROOT/suite/toolz-1.2.0.tar.gz" -C "$BUILD_ROOT/suite"
    fi
}

# Installs the suite's project, editable, into the virtualenv for version $1.
install_suite() {
    local venv
    venv=$(venv_dir "$1")
    if ! "$venv/bin/python" -c 'import toolz, sys; sys.exit(not toolz.__file__.startswith(sys.argv[1]))' \
            "$SUITE_FOLDER" 2>/dev/null; then
        log "installing $SUITE from its sdist into $venv"
        quiet "$venv/bin/python" -m pip install --disable-pip-version-check --no-deps -e "$SUITE_FOLDER"
    fi
}

install_debian_packages
for version in $PYTHON_VERSIONS; do
    prepare_venv "$version"
    install_bench_requirements "$version"
    fetch_suite
    install_suite "$version"
    log "benchmark on Python $version"
    mkdir -p "$BUILD_ROOT"
    (cd "$ROOT" && TAVI_BENCH_SUITE="$SUITE_FOLDER/toolz" "$(venv_dir "$version")/bin/python" bench/overhead.py \
        --output "$BUILD_ROOT/bench-$version.json" "$@")
    if [ "${TAVI_BENCH_STORAGE:-1}" != 0 ]; then
        log "readers on large databases, Python $version"
        (cd "$ROOT" && "$(venv_dir "$version")/bin/python" bench/storage.py)
    fi
    if [ "${TAVI_BENCH_WORKERS:-1}" != 0 ]; then
        log "workers' time per task on Python $version"
        (cd "$ROOT" && "$(venv_dir "$version")/bin/python" bench/workers.py)
    fi
done
