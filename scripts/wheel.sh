#!/usr/bin/env bash
# Builds a wheel for each interpreter that installs on any Linux with the
# glibc its tag names (manylinux): the libraries the extension links
# against beyond the C library and the C++ runtime (libsodium, simdjson)
# are copied into it. The wheels go to build/wheelhouse/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_debian_packages
for version in $PYTHON_VERSIONS; do
    prepare_venv "$version"
    log "building the wheel for Python $version"
    build_wheel "$version"
done
