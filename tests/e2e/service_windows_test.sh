#!/usr/bin/env bash
# The MSI and the service it installs, end to end under Wine, in a Wine prefix
# of this test's own, made anew and stopped at the end whatever happens:
#   an older build of the MSI installed with a free PORT and LOG_RUNS=1 (its
#   service runs as LocalService), then upgraded by this one without PORT or
#   LOG_RUNS but with ACCOUNT=LocalSystem: one product, the settings kept, the
#   service registered (automatic start, LocalSystem, its Environment value
#   naming the port and the run log), the
#   Event Log source registered, the service running; /health answers on the
#   port, and a run shares the service's hidden console; stopping ends the
#   process at once, a running script not waited for; with
#   its port taken the service stops with its own exit code 1 and the listening
#   failure's text in the Event Log; uninstalling removes the service, the
#   registry values and the files.
#
# Wine's service manager hands services the machine environment, not their
# Environment value, so the port also goes into the prefix's machine
# environment before the service manager starts. What Wine shows of the Event
# Log is its "eventlog" debug channel, which the service inherits from the
# process that started the prefix's service manager.
#
# Usage: service_windows_test.sh MSI WXS WIXL AGENT_EXE FAKE_SHELL WINE64 WINESERVER PREFIX
set -euo pipefail

msi=$1 wxs=$2 wixl=$3 exe=$4 fake_shell=$5 wine=$6 wineserver=$7 prefix=$8
# A step outside the checks that fails ends the test; say which.
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND"' ERR
export WINEPREFIX=$prefix WINEDEBUG=-all
work=$(mktemp -d)
console_agent=""

cleanup() {
  if [ -n "$console_agent" ]; then kill "$console_agent" 2>/dev/null || true; fi
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT HUP

failures=0
pass() { echo "ok: $1"; }
fail() {
  echo "FAILED: $1"
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# A port that nothing on this host holds: not in the kernel's socket tables.
free_port() {
  local port hex
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 20000))
    hex=$(printf '%04X' "$port")
    if ! awk 'NR > 1 { split($2, a, ":"); print a[2] }' /proc/net/tcp /proc/net/tcp6 | grep -qx "$hex"; then
      echo "$port"
      return
    fi
  done
  return 1
}

# A Windows command in the prefix, its output without carriage returns; none
# may take more than 5 minutes.
win() { timeout 300 "$wine" "$@" </dev/null 2>>"$work/wine.err" | tr -d '\r'; }
reg_query() { win reg query "$@" || true; }
key_absent() { ! timeout 300 "$wine" reg query "$1" </dev/null >/dev/null 2>&1; }
service_state() { win sc query qelva-agent | sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*/\1/p'; }
# Until the service is in STATE, or false after 30 s.
wait_state() {
  for _ in $(seq 1 150); do
    [ "$(service_state)" = "$1" ] && return 0
    sleep 0.2
  done
  return 1
}
# The Linux process ids of the installed agent's processes in this prefix.
agent_processes() {
  local pid
  for pid in $(pgrep -f 'Qelva Agent\\qelva-agent\.exe' || true); do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$prefix"; then echo "$pid"; fi
  done
}
health() { curl -s -m 10 "http://127.0.0.1:$1/health" || true; }
run() {
  curl -s -m 60 -X POST "http://127.0.0.1:$1/run" \
    -d "{\"check_id\":\"svc\",\"shell\":\"bash\",\"script\":\"$2\",\"timeout_seconds\":60}" || true
}
windows_path() { win winepath -w "$1"; }

port=$(free_port)
echo "test prefix $prefix, port $port"

# A new prefix: nothing of an earlier run is installed in it.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w 2>/dev/null || true
rm -rf "$prefix"
mkdir -p "$prefix"
"$wine" wineboot -i </dev/null >"$work/boot.log" 2>&1
# The service's port, and a PATH whose bash is the stand-in shell.
mkdir -p "$prefix/drive_c/qelva-test/bin"
cp "$fake_shell" "$prefix/drive_c/qelva-test/bin/bash.exe"
environment='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
win reg add "$environment" /v QELVA_AGENT_PORT /d "$port" /f >/dev/null
win reg add "$environment" /v PATH /t REG_EXPAND_SZ /d 'C:\qelva-test\bin;%SystemRoot%\system32;%SystemRoot%' /f >/dev/null
# The service manager reads the machine environment when it starts: start
# the prefix again, kept running, its services' event log lines in a file.
"$wineserver" -k
"$wineserver" -w
"$wineserver" -p </dev/null >/dev/null 2>&1
WINEDEBUG=-all,+eventlog "$wine" cmd /c exit 0 </dev/null >"$work/services.log" 2>&1

# An older version of the same installer, then this one over it.
(cd "$(dirname "$exe")" && "$wixl" -a x64 -D Version=0.0.1 -D AgentExe="$(basename "$exe")" -o "$work/old.msi" "$wxs")
service_key='HKLM\SYSTEM\CurrentControlSet\Services\qelva-agent'
check "the older MSI installs with PORT=$port LOG_RUNS=1" \
  win msiexec /i "$(windows_path "$work/old.msi")" PORT="$port" LOG_RUNS=1 /qn
check "its service runs as LocalService by default" \
  grep -qxF '    ObjectName    REG_SZ    NT AUTHORITY\LocalService' <(reg_query "$service_key")
check "this MSI upgrades it, given no PORT and ACCOUNT=LocalSystem" \
  win msiexec /i "$(windows_path "$msi")" ACCOUNT=LocalSystem /qn

uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
products=$(reg_query "$uninstall" /s)
product_keys=$(awk '/^HKEY/ { key = $0 } /^ +DisplayName +REG_SZ +Qelva Agent$/ { print key }' <<<"$products")
check "one product is installed" test "$(grep -c . <<<"$product_keys")" = 1
version=$(reg_query "$product_keys" /v DisplayVersion | awk '$1 == "DisplayVersion" { print $3 }')
check "this MSI's version ($version)" test "$version" = "$(sed -n 's/.*qelva-agent-\(.*\)\.msi$/\1/p' <<<"$msi")"

service=$(reg_query "$service_key")
echo "$service"
check "the service's Environment value is QELVA_AGENT_PORT=$port and QELVA_AGENT_LOG_RUNS=1 (kept from the first install)" \
  grep -qxE " +Environment +REG_MULTI_SZ +QELVA_AGENT_PORT=$port\\\\0QELVA_AGENT_LOG_RUNS=1" <<<"$service"
check "the service runs the installed .exe" \
  grep -qxF '    ImagePath    REG_SZ    C:\Program Files\Qelva Agent\qelva-agent.exe' <<<"$service"
check "it starts automatically" grep -qxE ' +Start +REG_DWORD +0x2' <<<"$service"
check "as its own process" grep -qxE ' +Type +REG_DWORD +0x10' <<<"$service"
check "as LocalSystem" grep -qxF '    ObjectName    REG_SZ    LocalSystem' <<<"$service"
source_key=$(reg_query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qelva-agent')
check "the Event Log source names the .exe's message table" \
  grep -qxF '    EventMessageFile    REG_SZ    C:\Program Files\Qelva Agent\qelva-agent.exe' <<<"$source_key"

check "the service is running" wait_state RUNNING
check "/health answers on port $port" test "$(health "$port")" = '{"status":"ok"}'
reply=$(run "$port" 'out ran; env QELVA_AGENT_PORT; console')
echo "$reply"
# console:2: the run shares the service's console (the agent and the run are
# attached to it), whose title is the agent's; a run with a console of its
# own would show 1 and its own name.
check "a run works and shares the service's hidden console" grep -qE \
  '^\{"check_id":"svc","status":"success","stdout":"ran\\n'"$port"'\\nconsole:2:hidden:[^"]*qelva-agent\.exe","stderr":"","exit_code":0\}$' <<<"$reply"
check "the start-up line is in the Event Log" grep -qF "ReportEventW L\"agent listening on :$port\"" "$work/services.log"

# A stop while a script runs: the service ends at once, the script not
# waited for and the request not answered.
run "$port" "touch C:\\\\qelva-test\\\\started; sleep 60000" >"$work/held.json" &
held=$!
for _ in $(seq 1 150); do [ -e "$prefix/drive_c/qelva-test/started" ] && break; sleep 0.2; done
check "a script is running" test -e "$prefix/drive_c/qelva-test/started"
check "the agent's process is there" test -n "$(agent_processes)"
start=$SECONDS
check "net stop stops the service" win net stop qelva-agent
check "at once, not after the running script" test $((SECONDS - start)) -lt 30
check "it is stopped" wait_state STOPPED
check "with no error" grep -qE 'WIN32_EXIT_CODE +: 0 ' <(win sc query qelva-agent)
check "its process is gone" test -z "$(agent_processes)"
wait "$held" || true
check "the running request got no answer" test ! -s "$work/held.json"
check "nothing answers on port $port" test -z "$(health "$port")"

# The port taken (by the console program, from the same .exe): the service
# logs the failure and stops with its own exit code 1.
QELVA_AGENT_PORT=$port "$wine" "C:\\Program Files\\Qelva Agent\\qelva-agent.exe" </dev/null >"$work/console.log" 2>&1 &
console_agent=$!
for _ in $(seq 1 100); do [ -n "$(health "$port")" ] && break; sleep 0.2; done
check "the console program holds port $port" test "$(health "$port")" = '{"status":"ok"}'
win net start qelva-agent >/dev/null || true
check "the service stops" wait_state STOPPED
status=$(win sc query qelva-agent)
echo "$status"
check "with a service-specific error" grep -qE 'WIN32_EXIT_CODE +: 1066 ' <<<"$status"
check "whose code is 1" grep -qE 'SERVICE_EXIT_CODE +: 1 ' <<<"$status"
check "and the listening failure's text in the Event Log" \
  grep -qE "ReportEventW L\"listen tcp :$port: bind: [^\"]+\"" "$work/services.log"
check "the console program's log stays on standard error" \
  grep -qE "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} agent listening on :$port$" "$work/console.log"
kill "$console_agent" 2>/dev/null || true
wait "$console_agent" 2>/dev/null || true
console_agent=""

check "uninstalling succeeds" win msiexec /x "$(windows_path "$msi")" /qn
check "the service is gone" key_absent "$service_key"
check "the Event Log source is gone" key_absent 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qelva-agent'
check "the saved settings are gone" key_absent 'HKLM\SOFTWARE\Qelva Agent'
check "the files are gone" test ! -e "$prefix/drive_c/Program Files/Qelva Agent/qelva-agent.exe"
check "no product is left" test "$(reg_query "$uninstall" /s | grep -c 'Qelva Agent')" = 0

echo "Event Log lines as Wine shows them:"
grep -F 'eventlog:ReportEventW' "$work/services.log" || true
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
