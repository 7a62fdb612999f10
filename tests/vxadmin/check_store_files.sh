#!/bin/sh
# The files of a queue manager are the user's alone, and a store failure is
# told with its file, its cause and what to do:
# - with a umask of 000 the data directory is 0700, every database file
#   0600 and the owners directory 0700;
# - a data directory that others may write, or that another user owns, is
#   refused;
# - a file that is not a database, a damaged database and a directory that
#   cannot be written each name the file and the engine's reason;
# - a database server that cannot be reached is named with libpq's reason;
# - --direct brings back a command queue that the command server cannot
#   read.
#
#   check_store_files.sh VXADMIN
set -u
vxadmin=$1
work=$(mktemp -d)
mounted=""
trap 'for m in $mounted; do umount "$m"; done; rm -rf "$work"' EXIT
work=$(cd "$work" && pwd -P)
export VXQM_MEMORY_DIR="$work"

fail() { echo "$*"; [ -f "$work/err" ] && cat "$work/err"; exit 1; }
mode() { stat -c %a "$1"; }
expect_lines() {  # the lines of standard error, in order
  printf '%s\n' "$@" > "$work/expected"
  diff -u "$work/expected" "$work/err" || fail "unexpected standard error"
}

# Modes whatever the umask.
(umask 000 && "$vxadmin" --data "$work/open" create queue Q > /dev/null 2>&1) || fail "create"
(umask 000 && "$vxadmin" --data "$work/open" put Q secret > /dev/null 2>&1) || fail "put"
[ "$(mode "$work/open")" = 700 ] || fail "data directory $(mode "$work/open")"
for file in "$work/open/QM1.db" "$work/open/QM1.db-wal" "$work/open/QM1.db-shm" \
            "$work/open/QM1.db.owners/.guard" "$work"/vxqm-*-QM1.db; do
  [ ! -e "$file" ] || [ "$(mode "$file")" = 600 ] || fail "$file: mode $(mode "$file")"
done
[ "$(mode "$work/open/QM1.db")" = 600 ] || fail "no database"
[ "$(mode "$work/open/QM1.db.owners")" = 700 ] || fail "owners $(mode "$work/open/QM1.db.owners")"

# A directory that others may write is refused, as one of another user.
mkdir "$work/shared" && chmod 777 "$work/shared"
"$vxadmin" --data "$work/shared" ping > /dev/null 2> "$work/err" && fail "777 accepted"
expect_lines \
  "vxadmin: data directory $work/shared: 2197 RC_STORE_ERROR: the queue manager's database failed" \
  "vxadmin: $work/shared: group or others may write it (checking the data directory)" \
  "vxadmin: what to do: use a directory of your own that no one else may write (chmod 700 $work/shared), or give --data another one"
[ ! -e "$work/shared/QM1.db" ] || fail "a database was made in a shared directory"
if [ "$(id -u)" = 0 ]; then
  mkdir -m 700 "$work/theirs" && chown nobody "$work/theirs"
  "$vxadmin" --data "$work/theirs" ping > /dev/null 2> "$work/err" && fail "another's accepted"
  grep -qx "vxadmin: $work/theirs: it belongs to another user (checking the data directory)" \
    "$work/err" || fail "another user's directory"
else
  echo "not root: a directory of another user is not made"
fi

# A file that is not a database.
mkdir -m 700 "$work/garbage"
head -c 8192 /dev/zero | tr '\0' 'x' > "$work/garbage/QM1.db"
"$vxadmin" --data "$work/garbage" list queues > /dev/null 2> "$work/err" && fail "garbage read"
expect_lines \
  "vxadmin: queue manager QM1: 2197 RC_STORE_ERROR: the queue manager's database failed" \
  "vxadmin: $work/garbage/QM1.db: file is not a database (opening the database)" \
  "vxadmin: what to do: the file is not a database: move it away (a new, empty queue manager is then made) or give --data the directory of the right one"

# A damaged page: the database is copied into its file first (a checkpoint),
# then a page of the queues' table is overwritten.
if command -v python3 > /dev/null && python3 -c 'import sqlite3' 2> /dev/null; then
  "$vxadmin" --data "$work/damaged" create queue Q > /dev/null 2>&1 || fail "create"
  python3 - "$work/damaged/QM1.db" <<'PY' || fail "damage"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
page = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'queues'").fetchone()[0]
size = db.execute("PRAGMA page_size").fetchone()[0]
db.close()
with open(sys.argv[1], "r+b") as f:
    f.seek((page - 1) * size)
    f.write(b"\xff" * 200)
PY
  "$vxadmin" --data "$work/damaged" list queues > /dev/null 2> "$work/err" && fail "damage unseen"
  expect_lines \
    "vxadmin: queue manager QM1: 2197 RC_STORE_ERROR: the queue manager's database failed" \
    "vxadmin: $work/damaged/QM1.db: database disk image is malformed (reading the database)" \
    "vxadmin: what to do: the database is damaged: restore it from a backup, or move it away to start an empty queue manager"
else
  echo "no python3 with sqlite3: the damaged page is not checked"
fi

# A directory that cannot be written: permissions for a user, a read-only
# bind mount for root (whom permissions do not stop).
mkdir -m 700 "$work/locked"
if [ "$(id -u)" != 0 ]; then
  chmod 500 "$work/locked"
  locked=yes
elif mount --bind "$work/locked" "$work/locked" 2> /dev/null; then
  mounted="$work/locked"
  mount -o remount,ro,bind "$work/locked" 2> /dev/null && locked=yes || locked=""
else
  locked=""
fi
if [ -n "$locked" ]; then
  "$vxadmin" --data "$work/locked" list queues > /dev/null 2> "$work/err" && fail "locked written"
  grep -qx "vxadmin: queue manager QM1: 2199 RC_STORE_READ_ONLY: the queue manager's database cannot be written" \
    "$work/err" || fail "read-only reason"
  grep -q "^vxadmin: $work/locked/QM1.db: .* (making the database)$" "$work/err" || fail "read-only file"
  grep -q "^vxadmin: what to do: make $work/locked writable" "$work/err" ||
    grep -q "^vxadmin: what to do: check the permissions of $work/locked" "$work/err" ||
    fail "read-only hint"
  [ "$(id -u)" = 0 ] || chmod 700 "$work/locked"
else
  echo "root without mount: a directory that cannot be written is not checked"
fi

# A database server that cannot be reached (nothing listens on port 1): its
# address, libpq's reason and what to check, never the password.
"$vxadmin" --data "postgresql://vx:secret@127.0.0.1:1/qm1" list queues > /dev/null 2> "$work/err" &&
  fail "a server on port 1 answered"
grep -qx "vxadmin: queue manager QM1: 2059 RC_Q_MGR_NOT_AVAILABLE: queue manager's store cannot be reached" \
  "$work/err" || fail "unreachable reason"
grep -q '^vxadmin: postgresql://127.0.0.1:1/qm1 schema QM1: connection to server at "127.0.0.1", port 1 failed: Connection refused.* (connecting to the server)$' \
  "$work/err" || fail "unreachable server's account"
grep -qx "vxadmin: what to do: check that the PostgreSQL server runs and accepts connections there, and the URI given to --data or VXQM_DATA (user, password, database)" \
  "$work/err" || fail "unreachable hint"
[ "$(wc -l < "$work/err")" -eq 3 ] || fail "more than the three lines"
! grep -q secret "$work/err" || fail "the password was shown"
# start tells the same from the daemon that could not start; its pid file
# and log go in the state directory.
XDG_STATE_HOME="$work/state" "$vxadmin" --data "postgresql://vx:secret@127.0.0.1:1/qm1" \
  --wait 20000 start > /dev/null 2> "$work/err" && fail "started without a server"
grep -qx "vxadmin: start: command server of queue manager QM1 does not start: 2059 RC_Q_MGR_NOT_AVAILABLE: queue manager's store cannot be reached" \
  "$work/err" || fail "start's reason"
grep -q '^vxadmin: postgresql://127.0.0.1:1/qm1 schema QM1: connection to server at .* (connecting to the server)$' \
  "$work/err" || fail "start's account"
grep -q "^vxadmin: what to do: check that the PostgreSQL server runs" "$work/err" || fail "start's hint"

# --direct: the way back when the command server cannot read its queue.
vx() { "$vxadmin" --data "$work/recover" --wait 3000 "$@"; }
vx --direct change queue SYSTEM.ADMIN.COMMAND.QUEUE --put inhibited > /dev/null 2>&1 ||
  fail "inhibit"
vx list queues > /dev/null 2> "$work/err" && fail "the command server answered"
grep -q "2051 RC_PUT_INHIBITED" "$work/err" || fail "not inhibited"
vx --direct change queue SYSTEM.ADMIN.COMMAND.QUEUE --put allowed > "$work/out" 2> "$work/err" ||
  fail "--direct change"
grep -qx "queue SYSTEM.ADMIN.COMMAND.QUEUE changed" "$work/out" || fail "not changed"
vx list queues > "$work/out" 2> "$work/err" || fail "the command server does not answer again"
grep -qx "SYSTEM.ADMIN.COMMAND.QUEUE" "$work/out" || fail "no listing"
echo "store files and failures: as expected"
