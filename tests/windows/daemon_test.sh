#!/usr/bin/env bash
# tarvo-ex-api.exe under wine, tested as a black box from Linux: certificates
# made here with openssl, a configuration in the Windows layout (drive paths,
# "\" separators), the daemon on 127.0.0.1, then with curl over TLS: a job
# posted and read back, the status (through the work folder's service.bat),
# the daemon's own log tail, a client without a certificate refused, and the
# store record and queue entry on disk under the configured folder. The
# daemon is stopped by its pid. With SERVICE_CONTROL (the path of
# tests/windows/service_control.exe) it then runs as a service of wine's
# service manager: installed with --install-service, started, a job posted,
# reloaded by "paramchange", stopped with the drain, removed with
# --remove-service. The service's work folder is the Windows default,
# C:\tarvo, made for the test in the wine prefix and removed after.
#   tests/windows/daemon_test.sh PATH/TO/tarvo-ex-api.exe [SERVICE_CONTROL]
# WINEPREFIX names the wine prefix to use (scripts/test-windows sets it).
set -euo pipefail

EXE=$(realpath "$1")
CONTROL=${2:+$(realpath "$2")}
BASE=/api/v1/tarvo/executor
DIR=$(mktemp -d "${TMPDIR:-/tmp}/tarvo-windows-daemon.XXXXXX")
PID=""
INSTALLED=0
C_TARVO=""

fail() {
  printf 'daemon_test: FAIL: %s\n' "$*" >&2
  for log in "$DIR/server.log" "$DIR/service.log"; do
    [[ -f "$log" ]] || continue
    echo "--- the daemon's log ${log##*/}:" >&2
    grep -o '"msg": "[^"]*\|"strace": "[^"]*' "$log" | tail -20 >&2 || true
  done
  [[ -f "$DIR/daemon.out" ]] && { echo "--- its output:" >&2; cat "$DIR/daemon.out" >&2; }
  exit 1
}
stop_daemon() {
  [[ -n "$PID" ]] || return 0
  kill -TERM "$PID" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$PID" 2>/dev/null || true
  wait "$PID" 2>/dev/null || true
  PID=""
}
cleanup() {
  stop_daemon
  if [[ $INSTALLED -eq 1 ]]; then
    [[ -n "$CONTROL" ]] && timeout 90 wine "$CONTROL" tarvo-ex-api stop >/dev/null 2>&1 || true
    timeout 60 wine "$EXE" --remove-service >/dev/null 2>&1 || true
  fi
  [[ -n "$C_TARVO" ]] && rm -rf "$C_TARVO"
  rm -rf "$DIR"
}
trap cleanup EXIT

# The folder as the Windows program names it: wine maps drive Z: to "/".
win() { printf 'Z:%s' "${1//\//\\}"; }

# ---- certificates
mkdir -p "$DIR/pki" "$DIR/workpath/executor" "$DIR/workpath/bin"
(
  cd "$DIR/pki"
  cat >openssl.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
EOF
  for k in ca server client; do
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$k.key" 2>/dev/null
  done
  openssl req -config openssl.cnf -x509 -new -key ca.key -sha256 -days 2 -subj "/CN=windows test CA" \
    -extensions ca -out ca.crt
  for who in server client; do
    openssl req -config openssl.cnf -new -key "$who.key" -subj "/CN=$who" -out "$who.csr"
    openssl x509 -req -in "$who.csr" -CA ca.crt -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
      -days 2 -sha256 -extfile openssl.cnf -extensions "$who" -out "$who.crt" 2>/dev/null
  done
) || fail "cannot make the certificates"

# The worker's service script, which the status runs as "service.bat tarvo-ex status".
printf '@echo off\r\necho %%1 is running\r\nexit /b 0\r\n' >"$DIR/workpath/bin/service.bat"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$DIR/config.ini" <<EOF
[config-default]
morva.tarvo.executor.server.host = 127.0.0.1
morva.tarvo.executor.server.port = $PORT
morva.tarvo.executor.server.ssl_certificate = $(win "$DIR/pki/server.crt")
morva.tarvo.executor.server.ssl_private_key = $(win "$DIR/pki/server.key")
morva.tarvo.executor.server.ssl_ca_certs = $(win "$DIR/pki/ca.crt")
morva.tarvo.executor.service_user = $(id -un)
morva.tarvo.executor.server.log.file = $(win "$DIR/server.log")
EOF

# ---- the daemon
WORK_PATH=$(win "$DIR/workpath") wine "$EXE" --config "$(win "$DIR/config.ini")" \
  >"$DIR/daemon.out" 2>&1 </dev/null &
PID=$!
up=0
for _ in $(seq 600); do
  kill -0 "$PID" 2>/dev/null || fail "tarvo-ex-api.exe exited during its start"
  if grep -q "Serving on https://127.0.0.1:$PORT$BASE" "$DIR/server.log" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[[ $up -eq 1 ]] || fail "no \"Serving on\" line within 60 s"

URL="https://127.0.0.1:$PORT$BASE"
TLS=(--max-time 30 --cacert "$DIR/pki/ca.crt" --cert "$DIR/pki/client.crt" --key "$DIR/pki/client.key")

# ---- a job posted and read back
code=$(curl -sS "${TLS[@]}" -H 'Content-Type: application/json' -H 'tarvo-workflow-id: windows-wf' \
  -d '{"package":"demo-ops","method":"hello","args":{"name":"wine"}}' \
  -D "$DIR/post.headers" -o "$DIR/post.json" -w '%{http_code}' "$URL/jobs") || fail "POST /jobs failed"
[[ "$code" == 201 ]] || fail "POST /jobs answered $code: $(cat "$DIR/post.json")"
JOB_ID=$(python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["status"]=="QUEUED"; print(d["id"])' \
  <"$DIR/post.json") || fail "the intake answer is no queued job: $(cat "$DIR/post.json")"
LOCATION=$(tr -d '\r' <"$DIR/post.headers" | sed -n 's/^[Ll]ocation: *//p')
[[ "$LOCATION" == "/jobs/$JOB_ID" ]] || fail "Location \"$LOCATION\" does not name job $JOB_ID"

code=$(curl -sS "${TLS[@]}" -o "$DIR/get.json" -w '%{http_code}' "$URL/jobs/$JOB_ID") || fail "GET failed"
[[ "$code" == 200 ]] || fail "GET /jobs/$JOB_ID answered $code"
cmp -s "$DIR/post.json" "$DIR/get.json" || fail "the record read back differs from the intake answer"

# ---- the files on disk, in the configured folder
RECORD="$DIR/workpath/executor/store/raw-$JOB_ID"
[[ -f "$RECORD" ]] || fail "no store record raw-$JOB_ID under the work folder's executor\\store"
python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["id"] != sys.argv[2])' "$RECORD" "$JOB_ID" ||
  fail "the store record does not hold job $JOB_ID"
entries=0
for f in "$DIR"/workpath/executor/queue/queued-*-ext; do
  [[ -f "$f" ]] || continue
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1])).get("job_id") != sys.argv[2])' "$f" "$JOB_ID" &&
    entries=$((entries + 1))
done
[[ $entries -eq 1 ]] || fail "$entries queue entries for job $JOB_ID under executor\\queue, not 1"

# ---- the status and the daemon's own log tail
code=$(curl -sS "${TLS[@]}" -o "$DIR/status.json" -w '%{http_code}' "$URL/status") || fail "GET /status failed"
[[ "$code" == 200 ]] || fail "GET /status answered $code: $(cat "$DIR/status.json")"
# A Windows host reports its queue as "linux_ext4" too, as the agent always has.
python3 -c '
import json, sys
d = json.load(sys.stdin)
sys.exit(not (d["system"]["os_type"] == "Windows" and d["queue"]["type"] == "linux_ext4" and
              d["queue"]["length"] == 1 and d["worker"]["running"] is True))' <"$DIR/status.json" ||
  fail "the status is not that of a Windows host with one job queued: $(cat "$DIR/status.json")"
code=$(curl -sS "${TLS[@]}" -o "$DIR/logs.json" -w '%{http_code}' "$URL/logs?service_type=server&num_lines=50") ||
  fail "GET /logs failed"
[[ "$code" == 200 ]] || fail "GET /logs answered $code: $(cat "$DIR/logs.json")"
python3 -c 'import json,sys; sys.exit(not any(sys.argv[1] in l for l in json.load(sys.stdin)))' "$JOB_ID" \
  <"$DIR/logs.json" || fail "the server's log tail does not show job $JOB_ID"

# ---- a client without a certificate is refused
if curl -sS --max-time 30 --cacert "$DIR/pki/ca.crt" -o /dev/null "$URL/jobs/$JOB_ID" 2>/dev/null; then
  fail "the daemon answered a client without a certificate"
fi

stop_daemon
echo "daemon_test: OK (job $JOB_ID posted, read back, on disk; status, log tail; a client without a certificate refused)"

[[ -n "$CONTROL" ]] || exit 0

# ---- as a service of the service manager
# Lines of the service's log holding $1.
lines() { grep -c -F "$1" "$DIR/service.log" 2>/dev/null || true; }
wait_line() {
  for _ in $(seq 600); do
    [[ $(lines "$1") -ge ${2:-1} ]] && return 0
    sleep 0.1
  done
  fail "no \"$1\" line in the service's log within 60 s"
}
C_TARVO="${WINEPREFIX:-$HOME/.wine}/drive_c/tarvo"
[[ -e "$C_TARVO" ]] && { C_TARVO=""; fail "C:\\tarvo exists in the wine prefix already"; }
mkdir -p "$C_TARVO/executor" "$C_TARVO/bin"
cp "$DIR/workpath/bin/service.bat" "$C_TARVO/bin/"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
sed -e "s/^\(morva.tarvo.executor.server.port = \).*/\1$PORT/" \
  -e "s/server\.log$/service.log/" "$DIR/config.ini" >"$DIR/service.ini"
out=$(timeout 60 wine "$EXE" --install-service --config "$(win "$DIR/service.ini")" 2>&1 | tr -d '\r') ||
  fail "--install-service failed: $out"
INSTALLED=1
[[ "$out" == *"Installed the service tarvo-ex-api"* ]] || fail "--install-service said: $out"
timeout 60 wine sc start tarvo-ex-api >/dev/null 2>&1 || fail "sc start tarvo-ex-api failed"
wait_line "Serving on https://127.0.0.1:$PORT$BASE"
URL="https://127.0.0.1:$PORT$BASE"
code=$(curl -sS "${TLS[@]}" -H 'Content-Type: application/json' \
  -d '{"package":"demo-ops","method":"hello","args":{"as":"service"}}' -o "$DIR/service-post.json" \
  -w '%{http_code}' "$URL/jobs") || fail "POST /jobs to the service failed"
[[ "$code" == 201 ]] || fail "POST /jobs to the service answered $code"
SERVICE_JOB=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])' <"$DIR/service-post.json")
[[ -f "$C_TARVO/executor/store/raw-$SERVICE_JOB" ]] || fail "no record of job $SERVICE_JOB under C:\\tarvo\\executor\\store"

# "paramchange" reloads as SIGHUP does on Linux: the log files, the TLS
# files and the client rules.
state=$(timeout 60 wine "$CONTROL" tarvo-ex-api paramchange 2>&1) || fail "paramchange not taken: $state"
wait_line "Reloaded the TLS files"
wait_line "Reloaded the client rules"
code=$(curl -sS "${TLS[@]}" -o /dev/null -w '%{http_code}' "$URL/jobs/$SERVICE_JOB") || fail "GET after the reload failed"
[[ "$code" == 200 ]] || fail "GET /jobs/$SERVICE_JOB after the reload answered $code"

# The stop drains and the service reports its stop with exit code 0.
state=$(timeout 90 wine "$CONTROL" tarvo-ex-api stop 2>&1 | tr -d '\r') || fail "stop not taken: $state"
[[ "$state" == "STOPPED 0 0" ]] || fail "the service stopped as \"$state\", not \"STOPPED 0 0\""
wait_line "Server stopped"
out=$(timeout 60 wine "$EXE" --remove-service 2>&1) || fail "--remove-service failed: $out"
INSTALLED=0
[[ "$out" == *"Removed the service tarvo-ex-api"* ]] || fail "--remove-service said: $out"
state=$(timeout 60 wine "$CONTROL" tarvo-ex-api query 2>&1) && fail "the service is still there after --remove-service"
echo "daemon_test: OK as a service (installed, started, job $SERVICE_JOB posted, reloaded, stopped with exit code 0, removed)"
