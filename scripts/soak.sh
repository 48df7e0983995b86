#!/usr/bin/env bash
# A soak run of the whole system as a shop deploys it (bench/soak/soak.py): the lean shop in
# bench/soak/soakshop under gunicorn (and once under uvicorn), Debian's PostgreSQL in a throw-away
# cluster, Django's tasks framework on django-tasks-db's db_worker and on RQ over Debian's
# redis-server, the stand-in, faults and kill -9's; then the invariants. Exit 1 when one fails.
#   bash scripts/soak.sh                         # CI's size, three runs at once: 200 orders on PostgreSQL with each
#                                                # queue, 66 on uvicorn
#   bash scripts/soak.sh --orders 10000 --bench  # the benchmark size (one run, unpaced), then the benchmark
#   bash scripts/soak.sh --db sqlite --queue none  # one run with these soak.py arguments
#   bash scripts/soak.sh --orders 0 --bench      # the benchmark alone (--queue rq after it: on RQ)
# Arguments other than --orders and --bench go to soak.py and choose a single run (and the benchmark's
# queue); SOAK_VENV names
# a venv to use instead of making .venv-soak (e.g. one with the app installed editable). The logs of
# each run's processes are kept in artifacts/soak/<run>/.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

orders=200 bench=0 extra=()
while (($#)); do
  case $1 in
    --orders) orders=$2; shift 2 ;;
    --bench) bench=1; shift ;;
    *) extra+=("$1"); shift ;;
  esac
done

apt_install postgresql redis-server
venv=${SOAK_VENV:-}
if [ -z "$venv" ]; then
  use_venv  # the wheels of scripts/build-wheels.sh
  venv=$REPO/.venv-soak
  if [ ! -x "$venv/bin/python" ]; then
    "$(find_python "${PYTHONS[0]}")" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
  fi
  "$venv/bin/python" -m pip install -q "Django>=6.0" gunicorn uvicorn django-tasks django-tasks-db \
    "django-tasks-rq==0.12.*" rq redis "psycopg[binary]"
  install_wheels "$venv"
fi

# -- a throw-away PostgreSQL cluster and a Redis, on Unix sockets in one temporary folder --------
work=$(mktemp -d /tmp/zentov-soak.XXXXXX)
chmod 711 "$work"  # the postgres user goes through it to its cluster
pg_bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || useradd --system --home-dir /var/lib/postgresql --shell /usr/sbin/nologin postgres
  mkdir -p "$work/pg" && chown postgres: "$work/pg"
  as_pg=(runuser -u postgres --)
else
  mkdir -p "$work/pg"
fi
cleanup() {
  [ -f "$work/redis.pid" ] && kill "$(cat "$work/redis.pid")" 2>/dev/null || true
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust -E UTF8 --no-sync >"$work/initdb.log" 2>&1 \
  || { cat "$work/initdb.log"; exit 1; }
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
  -o "-c listen_addresses='' -k $work/pg -c fsync=off -c synchronous_commit=off -c max_connections=200" start >/dev/null \
  || { cat "$work/pg/server.log"; exit 1; }
redis-server --port 0 --unixsocket "$work/redis.sock" --unixsocketperm 700 --save '' --appendonly no \
  --daemonize yes --pidfile "$work/redis.pid" --logfile "$work/redis.log"
for _ in $(seq 50); do [ -S "$work/redis.sock" ] && break; sleep 0.1; done

soak() {  # soak NAME REDIS-DB soak.py-arguments...
  local name=$1 db=$2
  shift 2
  mkdir -p "$work/$name"
  local rc=0
  "$venv/bin/python" bench/soak/soak.py --pghost "$work/pg" --pgname "soak_${name//-/_}" \
    --redis-url "unix://$work/redis.sock?db=$db" --data "$work/$name" "$@" || rc=$?
  # The processes' logs outlive the run: artifacts/soak/NAME/*.log (the databases go with $work).
  rm -rf "artifacts/soak/$name" && mkdir -p "artifacts/soak/$name" && cp "$work/$name"/*.log "artifacts/soak/$name/" 2>/dev/null
  return $rc
}
status=0
if ((orders == 0)); then
  :  # the benchmark alone
elif ((${#extra[@]})); then
  step "soak: ${extra[*]}, $orders orders" soak one 0 --orders "$orders" "${extra[@]}" || status=1
elif ((bench)); then  # the benchmark size: as fast as 16 clients go
  step "soak: PostgreSQL, db_worker, gunicorn, $orders orders" soak pg-db 0 --orders "$orders" --queue db \
    --rate 0 --clients 16 --settle-timeout 600 --web-kills-for 150 || status=1
else
  # CI's size: paced, so that faults and kills meet orders at every step. The three runs go at once (each its
  # own database, Redis database, ports and processes): most of a run is the wait for sync to fail the payments
  # whose web worker was killed inside start_payment (2 * TIMEOUT + 60 s after the kill).
  declare -A pids
  background() {  # background NAME REDIS-DB soak.py-arguments...: its output in $work/NAME.out
    soak "$@" >"$work/$1.out" 2>&1 &
    pids[$1]=$!
  }
  collect() {  # collect NAME: its output, and its exit status
    local rc=0
    wait "${pids[$1]}" || rc=$?
    cat "$work/$1.out"
    return $rc
  }
  background pg-db 0 --orders "$orders" --queue db
  background pg-rq 1 --orders "$orders" --queue rq
  background pg-rq-asgi 2 --orders $((orders / 3)) --queue rq --server uvicorn
  step "soak: PostgreSQL, db_worker, gunicorn, $orders orders (the three runs at once)" collect pg-db || status=1
  step "soak: PostgreSQL, RQ, gunicorn, $orders orders" collect pg-rq || status=1
  step "soak: PostgreSQL, RQ, uvicorn, $((orders / 3)) orders" collect pg-rq-asgi || status=1
fi
if ((bench)); then
  step "benchmark: PostgreSQL, gunicorn, ${extra[*]:-db_worker}" soak bench 0 --bench --queue db --bench-orders 2000 \
    "${extra[@]}" || status=1
fi
report_steps "soak"
exit $status
