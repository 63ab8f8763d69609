#!/usr/bin/env bash
# Dry run of the package's maintainer scripts: each runs as dpkg would run it, for each argument dpkg
# passes, with every command that touches accounts or systemd replaced by a stub that records its
# call, and the calls are compared with the expected ones. Where systemd runs is decided by a
# directory of this run's own instead of /run/systemd/system (the scripts are run from copies
# that differ in that path only). Nothing on this machine changes.
#
#   tests/packaging/maintainer_scripts.sh DIR     DIR: the control files (dpkg-deb --control)
set -euo pipefail

control=$1
fail() { echo "maintainer scripts: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/stubs" "$work/scripts" "$work/state"

for script in postinst prerm postrm; do
  sh -n "$control/$script" || fail "$script: sh -n"
  grep -q '/run/systemd/system' "$control/$script" || fail "$script does not ask whether systemd runs"
  sed "s|/run/systemd/system|$work/run/systemd/system|g" "$control/$script" >"$work/scripts/$script"
done

# Stubs: every command that adds or removes an account or talks to systemd. The queries answer from
# the files in $work/state and are not recorded; every other call is recorded and succeeds, or fails
# where $work/state/fail-<command> exists.
cat >"$work/stubs/stub" <<'STUB'
#!/bin/sh
name=$(basename "$0")
state=$STUB_DIR/state
case "$name $*" in
getent\ *) [ -e "$state/$1-$2" ]; exit ;;
"deb-systemd-helper --quiet was-enabled "*) [ -e "$state/was-enabled" ]; exit ;;
"deb-systemd-helper debian-installed "*) [ -e "$state/debian-installed" ]; exit ;;
esac
echo "$name $*" >>"$STUB_DIR/calls"
[ ! -e "$state/fail-$name" ]
STUB
chmod +x "$work/stubs/stub"
for name in getent adduser addgroup deluser delgroup useradd userdel groupadd groupdel usermod \
            systemctl deb-systemd-helper deb-systemd-invoke invoke-rc.d update-rc.d service; do
  ln -s stub "$work/stubs/$name"
done

# run NAME SYSTEMD STATE SCRIPT ARGS... -- EXPECTED CALLS...
#   SYSTEMD: running | absent; STATE: space-separated files of $work/state (passwd-qelva-agent,
#   group-qelva-agent, was-enabled, debian-installed, fail-<command>). The script must exit with
#   $expected_status (0 unless set for one call).
cases=0
run() {
  local name=$1 systemd=$2 state=$3; shift 3
  local args=()
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  rm -rf "$work/run" "$work/state" "$work/calls"
  mkdir -p "$work/state"
  touch "$work/calls"
  if [ "$systemd" = running ]; then mkdir -p "$work/run/systemd/system"; fi
  local file
  for file in $state; do touch "$work/state/$file"; done
  local status=0
  env -i STUB_DIR="$work" PATH="$work/stubs:/usr/bin:/bin" \
    sh "$work/scripts/${args[0]}" "${args[@]:1}" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq "${expected_status:-0}" ] || { cat "$work/out" >&2; fail "$name: ${args[*]} exited with $status"; }
  local expected=""
  if [ $# -gt 0 ]; then expected=$(printf '%s\n' "$@"); fi
  if [ "$(cat "$work/calls")" != "$expected" ]; then
    echo "expected:" >&2; if [ $# -gt 0 ]; then printf '  %s\n' "$@" >&2; else echo "  (no call)" >&2; fi
    echo "called:" >&2; sed 's/^/  /' "$work/calls" >&2
    fail "$name: ${args[*]}"
  fi
  cases=$((cases + 1))
}

account=qelva-agent
add_group="addgroup --system --quiet $account"
add_user="adduser --system --quiet --ingroup $account --no-create-home --home /nonexistent $account"
exists="passwd-$account group-$account"

# postinst configure [previous version]
# deb-systemd-helper's was-enabled holds where it has no record of the unit yet.
run "first installation" running "was-enabled" postinst configure -- \
  "$add_group" "$add_user" \
  "deb-systemd-helper enable qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start qelva-agent.service"
run "upgrade of an enabled unit" running "$exists was-enabled" postinst configure 0.9.0 -- \
  "deb-systemd-helper enable qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke restart qelva-agent.service"
run "upgrade after systemctl disable" running "$exists" postinst configure 0.9.0 -- \
  "deb-systemd-helper update-state qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke restart qelva-agent.service"
run "group made by the administrator" running "group-$account was-enabled" postinst configure -- \
  "$add_user" \
  "deb-systemd-helper enable qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start qelva-agent.service"
failing_systemd="fail-systemctl fail-deb-systemd-helper fail-deb-systemd-invoke"
run "systemd commands that fail" running "was-enabled $failing_systemd" postinst configure -- \
  "$add_group" "$add_user" \
  "deb-systemd-helper enable qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke start qelva-agent.service"
run "abort-upgrade" running "$exists was-enabled" postinst abort-upgrade 1.0.0 -- \
  "deb-systemd-helper enable qelva-agent.service" \
  "systemctl --system daemon-reload" \
  "deb-systemd-invoke restart qelva-agent.service"
# An account that cannot be made fails the installation: the unit could not start without it.
expected_status=1 run "adduser fails" running "was-enabled fail-adduser" postinst configure -- "$add_group" "$add_user"
run "first installation without systemd" absent "was-enabled" postinst configure -- \
  "$add_group" "$add_user"
run "upgrade without systemd" absent "$exists was-enabled" postinst configure 0.9.0 --
run "abort-upgrade without systemd" absent "$exists was-enabled" postinst abort-upgrade 1.0.0 --

# prerm remove | upgrade
run "removal" running "$exists" prerm remove -- "deb-systemd-invoke stop qelva-agent.service"
run "removal, stop fails" running "$exists $failing_systemd" prerm remove -- "deb-systemd-invoke stop qelva-agent.service"
run "upgrade" running "$exists" prerm upgrade 1.0.1 --
run "removal without systemd" absent "$exists" prerm remove --

# postrm remove | purge | upgrade
run "removal" running "$exists debian-installed" postrm remove -- "systemctl --system daemon-reload"
run "removal without systemd" absent "$exists debian-installed" postrm remove --
run "purge" running "$exists debian-installed" postrm purge -- \
  "deb-systemd-helper purge qelva-agent.service" \
  "deluser --system --quiet $account" \
  "delgroup --system --only-if-empty --quiet $account"
run "purge, deluser fails" running "$exists debian-installed fail-deluser fail-delgroup $failing_systemd" postrm purge -- \
  "deb-systemd-helper purge qelva-agent.service" \
  "deluser --system --quiet $account" \
  "delgroup --system --only-if-empty --quiet $account"
run "purge without systemd, never enabled" absent "$exists" postrm purge -- \
  "deluser --system --quiet $account" \
  "delgroup --system --only-if-empty --quiet $account"
run "purge without systemd, enabled earlier" absent "$exists debian-installed" postrm purge -- \
  "deb-systemd-helper purge qelva-agent.service" \
  "deluser --system --quiet $account" \
  "delgroup --system --only-if-empty --quiet $account"
run "purge, account already gone" absent "" postrm purge --
run "upgrade" running "$exists debian-installed" postrm upgrade 1.0.1 --

echo "maintainer scripts: ok: sh -n, and $cases dry runs with the expected calls"
