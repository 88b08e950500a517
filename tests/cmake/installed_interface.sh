#!/usr/bin/env bash
# What libvelder-dev installs is usable as it is: every installed header
# compiles on its own against the installed include folder, and the example
# worker builds against the installed package with find_package(velder) and
# completes a job.
#
#   installed_interface.sh BUILD_DIR WORK_DIR CXX SOURCE_DIR TARGET...
#
# TARGET...: what the dev component installs (archives, generated documents),
# built first (nothing to do when they are up to date). WORK_DIR is made afresh and removed at the end.
set -euo pipefail
build=$1 work=$2 cxx=$3 src=$4
shift 4
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target "$@" >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; exit 1; }
cmake --install "$build" --component dev --prefix "$work/usr" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }

inc="$work/usr/include"
(cd "$inc" && find . -name '*.hpp' | sed 's|^\./||' | sort) >"$work/headers"
[[ -s "$work/headers" ]] || { echo "no headers installed"; exit 1; }
echo "$(wc -l <"$work/headers") installed headers"

# One translation unit per header, nothing else on the include path but the
# system's: a header that needs an uninstalled one fails here.
mkdir -p "$work/errors"
export CXX_BIN="$cxx" INC="$inc" OUT="$work/failed" ERRS="$work/errors"
: >"$OUT"
xargs -P "$(nproc)" -I{} bash -c '
  if ! printf "#include \"%s\"\n" "$1" |
       "$CXX_BIN" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$INC" -x c++ - 2>"$ERRS/${1//\//_}"; then
    { echo "== $1"; head -n 5 "$ERRS/${1//\//_}"; } >>"$OUT"
  fi' _ {} <"$work/headers"
if [[ -s "$OUT" ]]; then
  echo "headers that do not compile on their own:"
  cat "$OUT"
  exit 1
fi

# The example worker, as its reader builds it.
if ! cmake -S "$src/docs/examples/worker" -B "$work/worker" -DCMAKE_PREFIX_PATH="$work/usr" \
       -DCMAKE_CXX_COMPILER="$cxx" >"$work/worker.log" 2>&1 ||
   ! cmake --build "$work/worker" >>"$work/worker.log" 2>&1; then
  tail -n 40 "$work/worker.log"
  echo "the example worker does not build against the installed package"
  exit 1
fi
echo "the example worker builds against the installed package"

# And it does a job: one waiting entry and its record, as the daemon leaves
# them under WORK_PATH; the worker stops once nothing has come for a moment.
run="$work/run"
mkdir -p "$run/executor/queue" "$run/executor/store"
printf '[config-default]\nmorva.tarvo.executor.service_user = %s\nmorva.tarvo.executor.service_group = %s\n' \
  "$(id -un)" "$(id -gn)" >"$run/config.ini"
printf '{"job_id":"job-1","status":"QUEUED"}' >"$run/executor/store/raw-job-1"
printf '{"job_id": "job-1"}' >"$run/executor/queue/queued-0123456789abcdef0123456789abcdef-ext"
if ! WORK_PATH="$run" timeout 60 "$work/worker/worker" "$run/config.ini" 0 >"$work/run.log" 2>&1; then
  cat "$work/run.log"
  echo "the example worker failed"
  exit 1
fi
record=$(cat "$run/executor/store/raw-job-1")
left=$(ls "$run/executor/queue")
if [[ "$record" != '{"job_id":"job-1","status":"COMPLETE"}' || -n "$left" ]]; then
  echo "the example worker left the record $record and the entries: $left"
  exit 1
fi
echo "the example worker completes a job and deletes its entry"
