#!/usr/bin/env bash
# The Django example: the example shop records three requests through tavi's
# middleware (an order, an async view, a streamed report from raw SQL), and
# their stored traces are shown, oldest first.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

version=${PYTHON_VERSIONS%% *}
version=${version:-3.12}
install_debian_packages
prepare_venv "$version"
python="$(venv_dir "$version")/bin/python"
tavi="$(venv_dir "$version")/bin/tavi"
# The shop's database and its traces; a fresh start each time.
export DJANGO_SHOP_STATE="$ROOT/.tavi/django_shop"
rm -rf "$DJANGO_SHOP_STATE"
db="$DJANGO_SHOP_STATE/traces.sqlite3"

cd "$ROOT/examples/django_shop"
log "creating the shop's database"
"$python" manage.py migrate --verbosity 0
log "placing an order (a stock service on 127.0.0.1), asking for the waiting orders, reading the sales report"
"$python" manage.py place_order
log "the stored traces"
# Each trace's first line of the list starts with its id.
"$tavi" list --db "$db" | grep -o '^trc_[^ ]*' | tac | while read -r trace_id; do
    "$tavi" show --db "$db" "$trace_id"
done
log "to look at them in a browser, run:"
printf '    %q serve --open --db %q\n' "$tavi" "$db"
