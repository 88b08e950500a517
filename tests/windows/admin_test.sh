#!/usr/bin/env bash
# tarvo-admin.exe under wine, as an operator runs it on Windows: its version,
# then over a configuration of the Windows backends in a work folder given by
# WORK_PATH as a drive path, the queue's count before and after an item put
# through it, and the entry it wrote in the Windows layout
# ("queue\queued-{guid}-ext") holding the item. The files go to the account
# that runs the test, the only one besides the builtins that wine resolves.
#   tests/windows/admin_test.sh PATH/TO/tarvo-admin.exe
# WINEPREFIX names the wine prefix to use (scripts/test-windows sets it).
set -euo pipefail

EXE=$(realpath "$1")
DIR=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-windows-admin.XXXXXX")
trap 'rm -rf "$DIR"' EXIT

fail() {
  printf 'admin_test: FAIL: %s\n' "$*" >&2
  exit 1
}
WIN_DIR=$(winepath -w "$DIR" 2>/dev/null)
admin() { WORK_PATH="$WIN_DIR" timeout 120 wine "$EXE" --config "$WIN_DIR\\c.ini" "$@" </dev/null 2>"$DIR/err" | tr -d '\r'; }

version=$(timeout 120 wine "$EXE" --version </dev/null | tr -d '\r')
[[ "$version" == "tarvo-admin "* ]] || fail "--version printed '$version'"

mkdir -p "$DIR/executor"
user=$(id -un)
printf '[config-default]\nmorva.tarvo.executor.queue.type = WindowsQueue\nmorva.tarvo.executor.store.type = WindowsStore\nmorva.tarvo.executor.service_user = %s\n' \
  "$user" >"$DIR/c.ini"

[[ "$(admin queue count)" == 0 ]] || fail "an empty queue counted '$(admin queue count)': $(cat "$DIR/err")"
admin queue put '{"job_id":"win-1"}' >/dev/null || fail "queue put: $(cat "$DIR/err")"
[[ "$(admin queue count)" == 1 ]] || fail "after one put the queue counted '$(admin queue count)'"

entries=("$DIR"/executor/queue/queued-*-ext)
[[ ${#entries[@]} -eq 1 && -f "${entries[0]}" ]] || fail "no single queue entry: $(ls -R "$DIR/executor")"
[[ "$(basename "${entries[0]}")" =~ ^queued-[0-9a-f]{32}-ext$ ]] || fail "entry name $(basename "${entries[0]}")"
grep -q '"job_id": *"win-1"' "${entries[0]}" || fail "entry holds $(cat "${entries[0]}")"
echo "admin_test: tarvo-admin.exe passed"
