#!/usr/bin/env bash
# Tests the Django app (zentov-pay-django/) installed as a user installs it, on four
# combinations that cover CPython 3.12 and 3.13, Django 5.2 LTS and the newest
# Django, SQLite and PostgreSQL:
#   3.12 + Django 5.2 + SQLite, 3.12 + Django 5.2 + PostgreSQL,
#   3.13 + newest Django + SQLite, 3.13 + newest Django + PostgreSQL;
# the example shop built on the app runs in the main suite (tests/browser).
# PostgreSQL is Debian's, in a throw-away cluster on a Unix socket in a temporary
# folder, run as the postgres user (or as the calling user when not root), removed
# on exit. Each (Python, Django) pair has its own venv, .venv-django-<py>-<django>.
# Usage: bash scripts/test-django.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

apt_install postgresql
if ! ls dist/zentov_pay_django-*.whl >/dev/null 2>&1 || [ ! -x .venv-3.12/bin/python ]; then
  bash scripts/setup.sh
fi
# The app is pure Python: its wheel is built again from the tree on every run (seconds),
# so the suite never tests an older build of it.
rm -rf zentov-pay-django/build dist/zentov_pay_django-*.whl
.venv-3.12/bin/python -m pip wheel -q --no-deps -w dist ./zentov-pay-django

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
  [ -n "$py" ] || py=$(find_python 3.12)  # only one CPython here: it gets both Django versions
  if [ ! -x "$venv/bin/python" ]; then
    echo "== creating $venv with $py" >&2
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
  fi
  # django-tasks-db: the database backend of Django's tasks framework, whose worker process
  # delivers payment events in one test; on Django 5.2 the framework is the django-tasks backport.
  local tasks=("django-tasks-db>=0.13")
  [[ "$2" == *"<5.3"* ]] && tasks+=("django-tasks>=0.12")
  "$venv/bin/python" -m pip install -q --upgrade "$2" "pytest>=8" "pytest-django>=4.9" "hypothesis>=6" \
    "psycopg[binary]>=3.1" "selenium>=4.11" "${tasks[@]}" >&2
  install_wheels "$venv" >&2  # the wheels users get, built by scripts/build-wheels.sh
  "$venv/bin/python" -m pip check >&2
  echo "$venv"
}

lts=$(make_venv 3.12 "Django>=5.2,<5.3" 3.12-5.2)
newest=$(make_venv 3.13 "Django>=5.2" 3.13-newest)

status=0
run() {  # run <venv> <sqlite|postgresql> [pytest arguments]
  local venv=$1 db=$2
  shift 2
  local env=(env -u ZENTOV_PAY_BASE_URL -u DJANGO_SETTINGS_MODULE)
  [ "$db" = postgresql ] && env+=(ZENTOV_TEST_PGHOST="$pg_dir")
  echo "== $("$venv/bin/python" -c 'import sys, django; print(f"CPython {sys.version.split()[0]}, Django {django.__version__}")'), $db"
  # From tests/: the installed package is the one imported, not the source folder.
  (cd zentov-pay-django/tests && "${env[@]}" "../../$venv/bin/python" -m pytest -q "$@") || status=1
}
run "$lts" sqlite "$@"
run "$lts" postgresql "$@"
run "$newest" sqlite "$@"
run "$newest" postgresql "$@"
[ $status -eq 0 ] && echo "== zentov-pay-django: all combinations passed" || echo "== zentov-pay-django: FAILED" >&2
exit $status
