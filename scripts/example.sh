#!/usr/bin/env bash
# The main job: profile the bundled example program, store its trace in
# SQLite and show it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

version=${PYTHON_VERSIONS%% *}
install_debian_packages
prepare_venv "$version"
tavi="$(venv_dir "$version")/bin/tavi"
db="$ROOT/.tavi/example.sqlite3"

cd "$ROOT"
log "running examples/shop.py under tavi"
"$tavi" run --threads --db "$db" examples/shop.py VIP
log "the stored trace"
"$tavi" show --db "$db"
