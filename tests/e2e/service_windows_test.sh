#!/usr/bin/env bash
# The MSI and the service it installs, end to end under Wine, in a Wine prefix
# of this test's own, made anew and stopped at the end whatever happens:
#   an older build of the MSI installed with a free PORT and some of the
#   agent's settings (its service runs as its virtual account, restarts after
#   failures, its data folder made, its Environment value holding one entry
#   per setting, the unset ones empty); an entry an operator adds to the
#   service's environment; an upgrade whose
#   service cannot start fails and leaves the older version installed and
#   running; then this one upgrades it without PORT but with
#   ACCOUNT=LocalSystem: one product, the port and the settings kept, the
#   operator's entry kept, the service registered (automatic start, LocalSystem, its
#   Environment value naming the port), the Event Log source registered;
#   another build of this same version replaces it, given one setting anew
#   (which the saved value and the entries take), a repair keeps the entries,
#   a reinstallation with an unknown ACCOUNT is refused; the service running,
#   /health answers on the port, a run shares the service's hidden console,
#   starts in the data folder, and one run's Ctrl+C ends no other run; the
#   installed .exe carries the version; stopping ends the process at once, a
#   running script not waited for but ended, with what it left running; with
#   its port taken the service stops with the system's error as its own exit
#   code, each log line in the Event Log at its level with its id;
#   uninstalling removes the service, the registry values and the files.
#
# Wine's service manager hands services the machine environment, not their
# Environment value, so the port also goes into the prefix's machine
# environment before the service manager starts. What Wine shows of the Event
# Log is its "eventlog" debug channel, which the service inherits from the
# process that started the prefix's service manager.
#
# Usage: service_windows_test.sh MSI WXS WIXL AGENT_EXE FAKE_SHELL WINE64 WINESERVER PREFIX
# (the MSI named qelva-agent-<version>.msi)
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
other_port=$(free_port)  # a port the failed upgrade would have saved
echo "test prefix $prefix, port $port"
this_version=$(sed -n 's/.*qelva-agent-\(.*\)\.msi$/\1/p' <<<"$msi")
version_above=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$this_version")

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
WINEDEBUG=-all,+eventlog,+advapi "$wine" cmd /c exit 0 </dev/null >"$work/services.log" 2>&1

# An older version of the same installer, and another build of this version.
(cd "$(dirname "$exe")" && "$wixl" -a x64 -D Version=0.0.1 -D VersionAbove=0.0.2 -D AgentExe="$(basename "$exe")" \
  -o "$work/old.msi" "$wxs")
(cd "$(dirname "$exe")" && "$wixl" -a x64 -D Version="$this_version" -D VersionAbove="$version_above" \
  -D AgentExe="$(basename "$exe")" -o "$work/rebuild.msi" "$wxs")
service_key='HKLM\SYSTEM\CurrentControlSet\Services\qelva-agent'
saved_key='HKLM\SOFTWARE\Qelva Agent'
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The keys of the installed products named Qelva Agent, one a line.
product_keys() {
  awk '/^HKEY/ { key = $0 } /^ +DisplayName +REG_SZ +Qelva Agent$/ { print key }' <<<"$(reg_query "$uninstall" /s)"
}
product_versions() {
  local key
  for key in $(product_keys | tr ' ' '#'); do
    reg_query "${key//#/ }" /v DisplayVersion | awk '$1 == "DisplayVersion" { print $3 }'
  done
}
environment_entries() {
  reg_query "$service_key" /v Environment | sed -n 's/^ *Environment *REG_MULTI_SZ *//p' | sed 's/\\0/\n/g'
}

check "the older MSI installs with PORT=$port" win msiexec /i "$(windows_path "$work/old.msi")" PORT="$port" /qn
# An upgrade whose service cannot start fails. (On Windows a port taken by
# another program would do; Wine does not hand the service its Environment
# value, so here the newer version's service is a program that ends at once:
# the stand-in shell.) The older version is removed inside the upgrade's
# transaction, which Windows rolls back to the older version, running; Wine
# removes it for good, so this test sees the order of the actions, and then
# installs the older version again.
mkdir -p "$work/broken"
cp "$fake_shell" "$work/broken/qelva-agent.exe"
(cd "$work/broken" && "$wixl" -a x64 -D Version=0.0.5 -D VersionAbove=0.0.6 -D AgentExe=qelva-agent.exe \
  -o "$work/broken.msi" "$wxs")
check "an upgrade whose service does not start fails" bash -c '! "$@"' _ timeout 300 "$wine" msiexec \
  /i "$(windows_path "$work/broken.msi")" PORT="$other_port" /qn /l*v "$(windows_path "$work/broken.log")"
# The action log, once it names the removal (it may be written after msiexec
# has returned): the actions in the order they started.
# Wine writes it in ASCII, Windows in UTF-16 with a byte-order mark: read as
# UTF-16 only when it starts with one (an ASCII log of an even length reads
# as UTF-16 without an error, and as nothing that names an action).
read_actions() {
  local log=$work/broken.log
  [ -f "$log" ] || return 0
  if [ "$(head -c 2 "$log" | od -An -tx1 | tr -d ' ')" = fffe ]; then
    iconv -f UTF-16LE -t UTF-8 "$log" 2>/dev/null || true
  else
    cat "$log"
  fi | tr -d '\r' | sed -n 's/.*Action start [0-9:]*: \([A-Za-z]*\)\..*/\1/p'
}
for _ in $(seq 1 50); do read_actions | grep -qx RemoveExistingProducts && break; sleep 0.2; done
actions=$(read_actions)
echo "its actions:" $actions
check "the older version's removal came inside the transaction (after InstallInitialize)" \
  test "$(grep -xE 'InstallInitialize|RemoveExistingProducts' <<<"$actions" | head -2 | tr '\n' ' ')" = \
  "InstallInitialize RemoveExistingProducts "
check "the older MSI installs again, given some settings" win msiexec /i "$(windows_path "$work/old.msi")" \
  PORT="$port" LOG_RUNS=1 MAX_OUTPUT=1048576 ALLOW=127.0.0.1 /qn

service=$(reg_query "$service_key")
echo "$service"
check "its service runs as its virtual account by default" \
  grep -qxF '    ObjectName    REG_SZ    NT SERVICE\qelva-agent' <<<"$service"
# Reset after 86400 s; three restarts, after 5000, 30000 and 60000 ms.
check "it restarts after a failure: 5 s, 30 s, 60 s, reset after a day" grep -qixE \
  ' +FailureActions +REG_BINARY +80510100000000000000000003000000140000000100000088130000010000003075000001000000(60EA0000)' \
  <<<"$service"
check "also after a clean stop with an error" grep -qxE ' +FailureActionsOnNonCrashFailures +REG_DWORD +0x1' <<<"$service"
check "its data folder is made" test -d "$prefix/drive_c/ProgramData/Qelva Agent"
check "the service is running" wait_state RUNNING

# An operator's own entry in the service's environment, beside the agent's.
# One entry per setting, those not given empty (which the agent takes as unset).
agent_entries="QELVA_AGENT_PORT=$port
QELVA_AGENT_ADDRESS=
QELVA_AGENT_ALLOW=127.0.0.1
QELVA_AGENT_TLS_CERT=
QELVA_AGENT_TLS_KEY=
QELVA_AGENT_TLS_CLIENT_CA=
QELVA_AGENT_TLS_THUMBPRINT=
QELVA_AGENT_LOG_RUNS=1
QELVA_AGENT_KILL_TREE=
QELVA_AGENT_MAX_OUTPUT=1048576
QELVA_AGENT_SCRIPTS=
QELVA_AGENT_MAX_RUNS=
QELVA_AGENT_MAX_TIMEOUT=
QELVA_AGENT_IDLE_TIMEOUT=
QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT=
QELVA_AGENT_TLS_CRL=
QELVA_AGENT_TLS_VERIFY_DEPTH=
QELVA_AGENT_METRICS="
environment_entries | sed 's/^/  environment: /'
check "the Environment value holds the agent's entries, one per setting" \
  test "$(environment_entries | sort)" = "$(sort <<<"$agent_entries")"
win reg add "$service_key" /v Environment /t REG_MULTI_SZ \
  /d "$(environment_entries | sed ':a;N;$!ba;s/\n/\\0/g')\\0QELVA_TEST_KEPT=by operator" /f >/dev/null
check "an operator adds an entry" grep -qx 'QELVA_TEST_KEPT=by operator' <(environment_entries)

check "this MSI upgrades it, given no PORT and ACCOUNT=LocalSystem" \
  win msiexec /i "$(windows_path "$msi")" ACCOUNT=LocalSystem /qn
check "one product is installed" test "$(product_keys | grep -c .)" = 1
check "this MSI's version ($this_version)" test "$(product_versions)" = "$this_version"

service=$(reg_query "$service_key")
echo "$service"
check "the service's environment still holds the port, kept from the first install" \
  grep -qx "QELVA_AGENT_PORT=$port" <(environment_entries)
check "and the settings given to it" test "$(environment_entries | grep -vx 'QELVA_TEST_KEPT=by operator' | sort)" = \
  "$(sort <<<"$agent_entries")"
check "and the operator's entry" grep -qx 'QELVA_TEST_KEPT=by operator' <(environment_entries)
check "and nothing else" test "$(environment_entries | grep -c .)" = "$(( $(grep -c . <<<"$agent_entries") + 1 ))"
saved=$(reg_query "$saved_key")
check "the settings are saved for the next upgrade" test "$(awk '$1 ~ /^(LogRuns|MaxOutput|Allow)$/ { print $1 "=" $3 }' \
  <<<"$saved" | sort | tr '\n' ' ')" = "Allow=127.0.0.1 LogRuns=1 MaxOutput=1048576 "
check "the service runs the installed .exe" \
  grep -qxF '    ImagePath    REG_SZ    C:\Program Files\Qelva Agent\qelva-agent.exe' <<<"$service"
check "it starts automatically" grep -qxE ' +Start +REG_DWORD +0x2' <<<"$service"
check "as its own process" grep -qxE ' +Type +REG_DWORD +0x10' <<<"$service"
check "as LocalSystem" grep -qxF '    ObjectName    REG_SZ    LocalSystem' <<<"$service"
check "still restarting after failures" grep -qxE ' +FailureActionsOnNonCrashFailures +REG_DWORD +0x1' <<<"$service"
source_key=$(reg_query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\qelva-agent')
check "the Event Log source names the .exe's message table" \
  grep -qxF '    EventMessageFile    REG_SZ    C:\Program Files\Qelva Agent\qelva-agent.exe' <<<"$source_key"

# Another build of this very version (a new product code) replaces it.
check "another build of version $this_version installs over it, given MAX_OUTPUT anew" \
  win msiexec /i "$(windows_path "$work/rebuild.msi")" MAX_OUTPUT=2097152 /qn
check "one product is still installed" test "$(product_keys | grep -c .)" = 1
environment_entries | sed 's/^/  environment: /'
check "the new MAX_OUTPUT is saved" grep -qxE ' +MaxOutput +REG_SZ +2097152' <(reg_query "$saved_key")
check "and the service's environment holds it" grep -qx 'QELVA_AGENT_MAX_OUTPUT=2097152' <(environment_entries)
# The kept values bring back the older entry too: Windows Installer's append
# replaces only an identical string, and nothing within the installer can
# edit one string of the value.
echo "older MAX_OUTPUT entries left beside it: $(environment_entries | grep -c '^QELVA_AGENT_MAX_OUTPUT=1048576$' || true)"
check "the other settings are kept" grep -qx 'QELVA_AGENT_LOG_RUNS=1' <(environment_entries)
check "the operator's entry is kept" grep -qx 'QELVA_TEST_KEPT=by operator' <(environment_entries)
check "a repair succeeds" win msiexec /i "$(windows_path "$work/rebuild.msi")" REINSTALL=ALL REINSTALLMODE=amus /qn
check "and keeps the operator's entry" grep -qx 'QELVA_TEST_KEPT=by operator' <(environment_entries)
check "and the port" grep -qx "QELVA_AGENT_PORT=$port" <(environment_entries)
check "and the settings" grep -qx 'QELVA_AGENT_ALLOW=127.0.0.1' <(environment_entries)
check "a reinstallation with ACCOUNT=Nobody is refused" bash -c '! "$@"' _ timeout 300 "$wine" msiexec /i \
  "$(windows_path "$work/rebuild.msi")" ACCOUNT=Nobody REINSTALL=ALL REINSTALLMODE=amus /qn
check "the saved account is still LocalSystem" grep -qxE ' +Account +REG_SZ +LocalSystem' <(reg_query "$saved_key")
check "the service still runs as LocalSystem" \
  grep -qxF '    ObjectName    REG_SZ    LocalSystem' <(reg_query "$service_key")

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

reply=$(run "$port" 'cwd')
echo "$reply"
check "scripts start in the service's data folder" test "$reply" = \
  '{"check_id":"svc","status":"success","stdout":"C:\\ProgramData\\Qelva Agent","stderr":"","exit_code":0}'
reply=$(run "$port" 'version C:\\Program Files\\Qelva Agent\\qelva-agent.exe')
echo "$reply"
check "the installed .exe carries the version $this_version, its name and description" test "$reply" = \
  "{\"check_id\":\"svc\",\"status\":\"success\",\"stdout\":\"version:$this_version.0:$this_version.0:$this_version:Qelva Agent:Qelva Agent: runs check scripts sent by a controller over HTTP\",\"stderr\":\"\",\"exit_code\":0}"

# One script sends Ctrl+C to the console that all runs share; the run beside
# it goes on.
rm -f "$prefix/drive_c/qelva-test/sent"
run "$port" 'waitfile C:\\qelva-test\\sent; sleep 1000; out alive' >"$work/beside.json" &
beside=$!
sleep 1
reply=$(run "$port" 'ctrlc; sleep 200; touch C:\\qelva-test\\sent; sleep 200; out sent')
wait "$beside" || true
echo "$reply"
cat "$work/beside.json"; echo
check "a script that sends Ctrl+C goes on" test "$reply" = \
  '{"check_id":"svc","status":"success","stdout":"sent","stderr":"","exit_code":0}'
check "and the run beside it too" test "$(cat "$work/beside.json")" = \
  '{"check_id":"svc","status":"success","stdout":"alive","stderr":"","exit_code":0}'


# A stop while a script runs: the service ends at once, the script not
# waited for and the request not answered.
rm -f "$prefix/drive_c/qelva-test/outlived"
run "$port" "holder 60000; detached 6000 C:\\\\qelva-test\\\\outlived; touch C:\\\\qelva-test\\\\started; sleep 60000" >"$work/held.json" &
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
# What the script left running, detached from the console, would create
# "outlived" 6 s after it started.
sleep 8
check "the running script ended with it, and what it left running" test ! -e "$prefix/drive_c/qelva-test/outlived"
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
check "whose code is the system's, 10048 (address in use)" grep -qE 'SERVICE_EXIT_CODE +: 10048 ' <<<"$status"
check "and the listening failure's text in the Event Log" \
  grep -qE "ReportEventW L\"listen tcp :$port: bind: [^\"]+\"" "$work/services.log"
# Wine's trace of each entry: its type and id, then its text. Information is
# type 4, a warning 2, an error 1; the id's top bits are the level again.
entry_of() { grep -B1 -F "ReportEventW L\"$1" "$work/services.log" | sed -n 's/.*ReportEventW (\([^,]*\),\(0x[0-9a-f]*\),0x0000,\(0x[0-9a-f]*\),.*/\2 \3/p' | sort -u; }
echo "start-up entries: $(entry_of "agent listening on :$port")"
echo "fatal entries: $(entry_of "listen tcp :$port: bind")"
check "the start-up line is information, id 2" test "$(entry_of "agent listening on :$port")" = "0x0004 0x40000002"
check "the listening failure is an error, id 6" test "$(entry_of "listen tcp :$port: bind")" = "0x0001 0xc0000006"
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
check "no product is left" test "$(product_keys | grep -c .)" = 0

echo "Event Log lines as Wine shows them:"
grep -F 'eventlog:ReportEventW' "$work/services.log" || true
if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "all passed"
