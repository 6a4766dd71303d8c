#!/usr/bin/env bash
# Archives one generated file store (about 20,000 client files plus their
# inventory files, some 200 MB) as a bzip2 backup and verifies it, as a
# backup run does, then archives the same tree with `tar -cjf`, one after
# the other in one run; prints both times, their ratio (goal: at most 1.2)
# and the peak memory of each.
# The MySQL half follows (see below).
# Usage: bench/backup_compare.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench/backup_compare"
[ -x "$BIN" ] || cmake --build "$BUILD_DIR" --target backup_compare
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
ROOT="$WORK/root"
BASE="$ROOT/var/lib/zuvo/config"
mkdir -p "$ROOT/etc/zuvo/backends" "$ROOT/etc/zuvo/backendManager" "$WORK/out"
printf 'NAME="Debian GNU/Linux"\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n' > "$ROOT/etc/os-release"
printf "module = 'File'\nconfig = {'baseDir': '/var/lib/zuvo/config', 'hostKeyFile': '/etc/zuvo/pckeys'}\n" \
  > "$ROOT/etc/zuvo/backends/file.conf"
printf 'backend_.* : file\n.* : file\n' > "$ROOT/etc/zuvo/backendManager/dispatch.conf"
echo "bench.example.org:0123456789abcdef0123456789abcdef" > "$ROOT/etc/zuvo/pckeys"
/usr/bin/python3 - "$BASE" <<'PY'
import os, random, sys
base = sys.argv[1]
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz0123456789') for _ in range(rnd.randint(3, 12))) for _ in range(5000)]
for sub in ("clients", "audit", "products", "depots"):
    os.makedirs(os.path.join(base, sub), exist_ok=True)
for i in range(20000):
    host = f"client{i:05d}.example.org"
    with open(os.path.join(base, "clients", host + ".ini"), "w") as f:
        f.write("[info]\n" + "".join(f"{rnd.choice(words)} = {rnd.choice(words)}\n" for _ in range(12)))
    with open(os.path.join(base, "audit", host + ".hw"), "w") as f:
        for j in range(rnd.randint(60, 140)):
            f.write(f"[DEVICE_{j}]\n" + "".join(f"{rnd.choice(words)} = {rnd.choice(words)} {rnd.randint(0, 1 << 30)}\n" for _ in range(4)))
PY
du -sh --apparent-size "$BASE"
find "$BASE" -type f -exec cat {} + > /dev/null  # warm the page cache for both alike

sync
read -r ours name < <(/usr/bin/time -f %M -o "$WORK/ours.mem" "$BIN" "$ROOT" "$WORK/out")
sync
start=$(date +%s.%N)
/usr/bin/time -f %M -o "$WORK/tar.mem" tar -cjf "$WORK/theirs.tar.bz2" -C "$BASE" .
end=$(date +%s.%N)
theirs=$(echo "$end - $start" | bc)
tar -tjf "$name" | grep -c '^CONTENT/BACKENDS/FILE/file/' | xargs echo "members of the store:"
printf '%-22s %8.3f s  %7d KiB peak  %s\n' "backup create+verify" "$ours" "$(cat "$WORK/ours.mem")" "$(du -h "$name" | cut -f1)"
printf '%-22s %8.3f s  %7d KiB peak  %s\n' "tar -cjf" "$theirs" "$(cat "$WORK/tar.mem")" "$(du -h "$WORK/theirs.tar.bz2" | cut -f1)"
printf 'ratio                  %8.2f x\n' "$(echo "$ours / $theirs" | bc -l)"

# The MySQL half: a generated database whose dump is about 200 MB (1M
# inventory-like rows) on a private MariaDB server, archived as a bzip2
# backup through mysqldump and verified, then `mariadb-dump | bzip2 -9`.
SERVER="$BUILD_DIR/tests/zuvo_mariadb_test_server"
[ -x "$SERVER" ] || cmake --build "$BUILD_DIR" --target zuvo_mariadb_test_server
STATE="$WORK/mariadb.state"
"$SERVER" start "$STATE" > /dev/null
trap '"$SERVER" stop "$STATE" || true; rm -rf "$WORK"' EXIT
SOCK=$(sed -n 's/^socket=//p' "$STATE")
sql() { mariadb --no-defaults --socket="$SOCK" -uroot "$@"; }
sql -e "CREATE DATABASE bench CHARACTER SET utf8mb4"
sql bench <<'SQL'
CREATE TABLE inventory (id INT PRIMARY KEY, host VARCHAR(64), hardware_class VARCHAR(32), vendor VARCHAR(64),
  model VARCHAR(64), serial VARCHAR(40), description VARCHAR(120), first_seen DATETIME, KEY (host));
INSERT INTO inventory SELECT seq, CONCAT('client', LPAD(seq % 20000, 5, '0'), '.example.org'),
  ELT(1 + seq % 5, 'COMPUTER_SYSTEM', 'HARDDISK_DRIVE', 'NETWORK_CONTROLLER', 'MEMORY_MODULE', 'PROCESSOR'),
  ELT(1 + seq % 4, 'Dell Inc.', 'Hewlett-Packard', 'LENOVO', 'Samsung Electronics'),
  CONCAT('Model ', MD5(seq % 977)), SHA1(seq), CONCAT('Device ', seq, ' ', MD5(seq), ' ', MD5(seq + 1)),
  '2026-01-01' + INTERVAL (seq % 100000) MINUTE
  FROM seq_1_to_1000000;
SQL
MROOT="$WORK/mroot"
mkdir -p "$MROOT/etc/zuvo/backends" "$MROOT/etc/zuvo/backendManager" "$WORK/mout"
cp "$ROOT/etc/os-release" "$MROOT/etc/os-release"
printf "module = 'MySQL'\nconfig = {'address': '%s', 'username': 'root', 'password': '', 'database': 'bench'}\n" "$SOCK" \
  > "$MROOT/etc/zuvo/backends/mysql.conf"
printf 'backend_.* : mysql\n.* : mysql\n' > "$MROOT/etc/zuvo/backendManager/dispatch.conf"
read -r ours name < <(/usr/bin/time -f %M -o "$WORK/ours.mem" "$BIN" "$MROOT" "$WORK/mout" mysql)
start=$(date +%s.%N)
mariadb-dump --no-defaults --socket="$SOCK" -uroot --lock-tables --add-drop-table bench | bzip2 -9 > "$WORK/theirs.sql.bz2"
end=$(date +%s.%N)
theirs=$(echo "$end - $start" | bc)
tar -xjOf "$name" CONTENT/BACKENDS/MYSQL/mysql/database.sql | wc -c | xargs echo "dump bytes:"
printf '%-22s %8.3f s  %7d KiB peak  %s\n' "backup mysql+verify" "$ours" "$(cat "$WORK/ours.mem")" "$(du -h "$name" | cut -f1)"
printf '%-22s %8.3f s  %18s  %s\n' "mariadb-dump | bzip2" "$theirs" "" "$(du -h "$WORK/theirs.sql.bz2" | cut -f1)"
printf 'ratio                  %8.2f x\n' "$(echo "$ours / $theirs" | bc -l)"
