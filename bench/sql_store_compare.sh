#!/usr/bin/env bash
# Bulk writes and reads of the SQL data store beside the databases' own
# client programs, in one run, on an SQLite file and on a private MariaDB
# server (started like the test fixture's, stopped at the end).
#
# The store inserts CLIENTS clients and PER_CLIENT products on each client
# through host_insertObject and productOnClient_insertObject (one
# transaction each) and reads them all back as objects (host_getObjects,
# productOnClient_getObjects). The same objects as SQL text (per object the
# store's look-up SELECTs and its INSERT in one transaction; the reads as
# SELECT * to /dev/null) go through `sqlite3` and `mariadb` on a fresh copy
# of the same schema. Prints the times and the ratios store/client (goal:
# writes at most 1.5x, reads at most 3x, on both databases).
#
# The SQLite files of both sides live in SQLITE_DIR (default /dev/shm, a
# tmpfs, so that the disk's flush time on each commit, the same for both and
# tens of milliseconds on a busy machine, does not drown the work compared);
# the MariaDB server writes its log without a flush per commit, as in the
# tests.
#
# Usage: bench/sql_store_compare.sh [BUILD_DIR] [CLIENTS] [PER_CLIENT]
#        (defaults: build, 20000, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
CLIENTS=${2:-20000}
PER_CLIENT=${3:-5}
BIN="$BUILD_DIR/bench/sql_store_compare"
SERVER="$BUILD_DIR/tests/zuvo_mariadb_test_server"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target sql_store_compare
[ -x "$SERVER" ] || cmake --build "$BUILD_DIR" --target zuvo_mariadb_test_server
for program in sqlite3 mariadb; do
  command -v "$program" > /dev/null || { echo "$program is missing: run scripts/bootstrap" >&2; exit 1; }
done

SQLITE_DIR=${SQLITE_DIR:-/dev/shm}
[ -d "$SQLITE_DIR" ] || SQLITE_DIR=${TMPDIR:-/tmp}
WORK=$(mktemp -d)
DB_DIR=$(mktemp -d "$SQLITE_DIR/sql_store_compare.XXXXXX")
STATE="$WORK/mariadb.state"
trap '[ -f "$STATE" ] && "$SERVER" stop "$STATE" > /dev/null || true; rm -rf "$WORK" "$DB_DIR"' EXIT

now() { date +%s.%N; }
row() { printf '%-8s %-7s %10.3f s %10.3f s %8.2f x\n' "$1" "$2" "$3" "$4" "$(echo "$3 / $4" | bc -l)"; }

echo "$CLIENTS clients, $((CLIENTS * PER_CLIENT)) products on clients"
printf '%-8s %-7s %12s %12s %10s\n' database work store client ratio

# --- SQLite ---
"$BIN" create sqlite "$DB_DIR/store.sqlite"
cp "$DB_DIR/store.sqlite" "$DB_DIR/client.sqlite"
"$BIN" sql sqlite "$DB_DIR/store.sqlite" "$CLIENTS" "$PER_CLIENT" "$WORK/sqlite-writes.sql" "$WORK/sqlite-reads.sql"
ours=$("$BIN" run sqlite "$DB_DIR/store.sqlite" "$CLIENTS" "$PER_CLIENT")
start=$(now)
sqlite3 -bail "$DB_DIR/client.sqlite" < "$WORK/sqlite-writes.sql" > /dev/null
writes=$(echo "$(now) - $start" | bc)
start=$(now)
sqlite3 -bail "$DB_DIR/client.sqlite" < "$WORK/sqlite-reads.sql" > /dev/null
reads=$(echo "$(now) - $start" | bc)
[ "$(sqlite3 "$DB_DIR/client.sqlite" 'select count(*) from PRODUCT_ON_CLIENT')" -eq $((CLIENTS * PER_CLIENT)) ]
row SQLite writes "$(sed -n 's/^writes //p' <<< "$ours")" "$writes"
row SQLite reads "$(sed -n 's/^reads //p' <<< "$ours")" "$reads"

# --- MariaDB ---
"$SERVER" start "$STATE" > /dev/null
SOCK=$(sed -n 's/^socket=//p' "$STATE")
sql() { mariadb --no-defaults --socket="$SOCK" -uroot "$@"; }
for db in store client; do sql -e "CREATE DATABASE bench_$db CHARACTER SET utf8mb4"; done
"$BIN" create mysql "$SOCK" bench_store
"$BIN" create mysql "$SOCK" bench_client
"$BIN" sql mysql "$SOCK" bench_store "$CLIENTS" "$PER_CLIENT" "$WORK/mysql-writes.sql" "$WORK/mysql-reads.sql"
ours=$("$BIN" run mysql "$SOCK" bench_store "$CLIENTS" "$PER_CLIENT")
start=$(now)
sql bench_client < "$WORK/mysql-writes.sql" > /dev/null
writes=$(echo "$(now) - $start" | bc)
start=$(now)
sql --quick bench_client < "$WORK/mysql-reads.sql" > /dev/null
reads=$(echo "$(now) - $start" | bc)
[ "$(sql -N bench_client -e 'select count(*) from PRODUCT_ON_CLIENT')" -eq $((CLIENTS * PER_CLIENT)) ]
row MariaDB writes "$(sed -n 's/^writes //p' <<< "$ours")" "$writes"
row MariaDB reads "$(sed -n 's/^reads //p' <<< "$ours")" "$reads"
