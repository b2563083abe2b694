#!/usr/bin/env bash
# Measures what the profiler costs a program next to other tracers, and how
# fast it saves, on every supported interpreter; then how fast list and the
# viewer answer on large databases (bench/storage.py); prints the reports.
# Arguments go to bench/overhead.py (--fast, --rounds N, --only REGEX, ...);
# TAVI_BENCH_STORAGE=0 leaves the readers' benchmark out.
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

install_debian_packages
for version in $PYTHON_VERSIONS; do
    prepare_venv "$version"
    install_bench_requirements "$version"
    log "benchmark on Python $version"
    mkdir -p "$BUILD_ROOT"
    (cd "$ROOT" && "$(venv_dir "$version")/bin/python" bench/overhead.py \
        --output "$BUILD_ROOT/bench-$version.json" "$@")
    if [ "${TAVI_BENCH_STORAGE:-1}" != 0 ]; then
        log "readers on large databases, Python $version"
        (cd "$ROOT" && "$(venv_dir "$version")/bin/python" bench/storage.py)
    fi
done
