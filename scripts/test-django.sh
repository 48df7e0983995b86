#!/usr/bin/env bash
# Tests the Django app (zentov-pay-django/) installed as a user installs it, with
# its `testing` extra and its own test tools (the dependency group `test`), on
# the first and the last CPython of PYTHONS (scripts/lib.sh), Django 5.2 LTS and
# the newest Django, SQLite and PostgreSQL:
#   the whole suite on the newest Django with SQLite and on Django 5.2 with
#   PostgreSQL (where a shop on the LTS runs in production): every file on each
#   Django and on each database;
#   the newest Django on PostgreSQL: the files where the database decides
#   (NEWEST_POSTGRESQL below: locks, transactions, delivery and the tasks,
#   stored text, receipts, generated requests and answers, sync, throttle,
#   prune);
#   Django 5.2 on SQLite: the files where the Django versions part ways
#   (LTS_SQLITE below: the tasks backport, checks, admin, templates, the whole
#   path through the stand-in);
# the example shop built on the app runs in the main suite (tests/browser).
# PostgreSQL is Debian's, in a throw-away cluster on a Unix socket in a temporary
# folder, run as the postgres user (or as the calling user when not root), removed
# on exit. Each (Python, Django) pair has its own venv, .venv-django-<py>-<django>.
# Usage: bash scripts/test-django.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

apt_install postgresql gettext  # gettext: makemessages and msgfmt, for the catalogue's tests
use_venv  # the wheels of scripts/build-wheels.sh

# -- a throw-away PostgreSQL cluster -------------------------------------------
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
pg_dir=$(mktemp -d /tmp/zentov-pg.XXXXXX)
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --home-dir /var/lib/postgresql --shell /usr/sbin/nologin postgres
  chown postgres: "$pg_dir"
  as_pg=(runuser -u postgres --)
fi
stop_pg() {
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$pg_dir"
}
trap stop_pg EXIT
echo "== PostgreSQL $("$pg_bin/postgres" --version | awk '{print $3}') in $pg_dir"
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg_dir/data" -U postgres -A trust -E UTF8 --no-sync >"$pg_dir/initdb.log" 2>&1 \
  || { cat "$pg_dir/initdb.log"; exit 1; }
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_dir/data" -l "$pg_dir/server.log" -w \
  -o "-c listen_addresses='' -k $pg_dir -c fsync=off -c max_connections=50" start >/dev/null \
  || { cat "$pg_dir/server.log"; exit 1; }

# -- one venv per (Python, Django) ---------------------------------------------
make_venv() {  # make_venv <python X.Y> <Django requirement> <name>
  local py venv=".venv-django-$3"
  py=$(find_python "$1")
  [ -n "$py" ] || py=$(find_python "${PYTHONS[0]}")  # only one CPython here: it gets both Django versions
  if [ ! -x "$venv/bin/python" ]; then
    echo "== creating $venv with $py" >&2
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
  fi
  "$venv/bin/python" -m pip install -q --upgrade "$2" >&2
  install_wheels "$venv" >&2  # the wheels users get, built by scripts/build-wheels.sh
  # The app's test extra; its zentov-pay-sandbox is the wheel built here.
  "$venv/bin/python" -m pip install -q "$(ls "$REPO"/dist/zentov_pay_django-*.whl)[testing]" \
    "$REPO"/dist/zentov_pay_sandbox-*.whl --group "$REPO/zentov-pay-django/pyproject.toml:test" >&2
  "$venv/bin/python" -m pip check >&2
  echo "$venv"
}

lts=$(make_venv "${PYTHONS[0]}" "Django>=5.2,<5.3" "${PYTHONS[0]}-5.2")
newest=$(make_venv "${PYTHONS[-1]}" "Django>=5.2" "${PYTHONS[-1]}-newest")

run() {  # run <venv> <sqlite|postgresql> [pytest arguments]
  local venv=$1 db=$2
  shift 2
  local env=(env -u ZENTOV_PAY_BASE_URL -u DJANGO_SETTINGS_MODULE)
  [ "$db" = postgresql ] && env+=(ZENTOV_TEST_PGHOST="$pg_dir")
  # From tests/: the installed package is the one imported, not the source folder.
  (cd zentov-pay-django/tests && "${env[@]}" "../../$venv/bin/python" -m pytest -q "$@")
}
versions() {
  "$1/bin/python" -c 'import sys, django; print(f"CPython {sys.version.split()[0]}, Django {django.__version__}")'
}

LTS_SQLITE=(test_tasks.py test_checks.py test_checks_and_admin.py test_translations.py test_integration.py
  test_concurrency.py test_return_page.py test_shop_side.py test_urls.py)

NEWEST_POSTGRESQL=(test_concurrency.py test_caller_transactions.py test_tasks.py test_delivery_model.py
  test_delivery_leases.py test_delivery_heartbeat.py test_delivery_slow_receivers.py test_events.py
  test_callbacks.py test_receipts_any_body.py test_receipts_stored_text.py test_generative_http.py
  test_generative_service.py test_start_payment.py test_sync_anomalies.py test_status_throttle.py
  test_prune.py test_send_again.py)

status=0
step "$(versions "$newest"), sqlite" run "$newest" sqlite "$@" || status=1
step "$(versions "$lts"), postgresql" run "$lts" postgresql "$@" || status=1
step "$(versions "$newest"), postgresql: ${NEWEST_POSTGRESQL[*]}" run "$newest" postgresql "${NEWEST_POSTGRESQL[@]}" "$@" || status=1
step "$(versions "$lts"), sqlite: ${LTS_SQLITE[*]}" run "$lts" sqlite "${LTS_SQLITE[@]}" "$@" || status=1
report_steps "zentov-pay-django"
exit $status
