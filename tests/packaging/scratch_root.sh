#!/usr/bin/env bash
# The package installed, reinstalled, removed and purged for real, with dpkg and the real adduser and
# deb-systemd-helper, in a throwaway copy of this machine's root: a copy-on-write overlay over / in
# a mount namespace and a PID namespace of this test's own, entered with chroot. What the package
# does there (the account, the files, dpkg's database, the links that enable the unit) is written
# into a tmpfs that disappears with the namespace; every process started there ends with it.
# Nothing on this machine changes. Needs root and permission to make namespaces and mount an
# overlay; where that is missing it says so and exits 0 (the dry run still covers the scripts).
#
#   tests/packaging/scratch_root.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
skip() { echo "scratch root: SKIPPED: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "not root"
for tool in unshare mount chroot setpriv curl; do
  command -v "$tool" >/dev/null || skip "no $tool"
done
probe=$(mktemp -d)
if ! unshare --mount --propagation private sh -c \
    "mount -t tmpfs tmpfs '$probe' && mkdir '$probe/u' '$probe/w' '$probe/m' &&
     mount -t overlay overlay -o 'lowerdir=/,upperdir=$probe/u,workdir=$probe/w' '$probe/m'" 2>"$probe.err"; then
  reason=$(cat "$probe.err"); rm -rf "$probe" "$probe.err"
  skip "cannot mount an overlay of / in a mount namespace: $reason"
fi
rm -rf "$probe" "$probe.err"

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
cp "$deb" "$top/package.deb"
# Inside the scratch root, run by bash as root after chroot.
cat >"$top/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "scratch root: FAIL: $*" >&2; exit 1; }
step() { echo "scratch root: $*"; }
# Runs a command with its output kept aside, shown if it fails.
quiet() { "$@" >/tmp/qelva-test/command.log 2>&1 || { cat /tmp/qelva-test/command.log >&2; fail "$*"; }; }
deb=/tmp/qelva-test/package.deb
export DEBIAN_FRONTEND=noninteractive

account_lines() { grep -c "^qelva-agent:" "$1" || true; }
installed() { [ "$(dpkg-query -W -f='${Status}' qelva-agent 2>/dev/null)" = "install ok installed" ]; }
wants=/etc/systemd/system/multi-user.target.wants/qelva-agent.service

[ -d /run/systemd/system ] && fail "the scratch root says systemd runs"
! getent passwd qelva-agent >/dev/null || fail "a qelva-agent account exists before the installation"

step "apt-get install ./package.deb, where systemd does not run"
cd /tmp/qelva-test
quiet apt-get install -y -q --no-install-recommends ./package.deb
cd /
installed || fail "not installed"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd qelva-agent) || fail "no account"
[ "$uid" -lt 1000 ] || fail "uid $uid is not a system account's"
[ "$(getent group "$gid" | cut -d: -f1)" = qelva-agent ] || fail "primary group is not qelva-agent"
[ "$home" = /nonexistent ] && [ ! -e /nonexistent ] || fail "home $home"
[ "$shell" = /usr/sbin/nologin ] || fail "shell $shell"
dpkg-query -W -f='${Conffiles}\n' qelva-agent | grep -q '^ /etc/default/qelva-agent ' || fail "no conffile"
[ -x /usr/sbin/qelva-agent ] && [ -f /lib/systemd/system/qelva-agent.service ] && [ -f /etc/default/qelva-agent ] ||
  fail "files missing"
[ ! -e "$wants" ] && [ ! -e /var/lib/systemd/deb-systemd-helper-enabled/qelva-agent.service.dsh-also ] ||
  fail "enabled although systemd does not run"
step "account $uid:$gid, home $home, shell $shell; conffile registered; unit not enabled"

step "the installed agent as systemd would start it: as qelva-agent, with the defaults file's port"
started=
for attempt in $(seq 20); do
  port=$((20000 + RANDOM % 30000))
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then continue; fi
  sed -i "s/^#QELVA_AGENT_PORT=.*/QELVA_AGENT_PORT=$port/" /etc/default/qelva-agent
  (set -a; . /etc/default/qelva-agent; set +a
   exec setpriv --reuid=qelva-agent --regid=qelva-agent --init-groups /usr/sbin/qelva-agent) 2>/tmp/qelva-test/agent.log &
  pid=$!
  for i in $(seq 100); do
    if curl -fsS --max-time 2 "http://127.0.0.1:$port/health" >/dev/null 2>&1; then started=1; break; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$started" ] && break
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
done
[ -n "$started" ] || { cat /tmp/qelva-test/agent.log >&2; fail "the agent did not answer"; }
reply=$(curl -fsS --max-time 10 -X POST "http://127.0.0.1:$port/run" \
  -d '{"check_id":"who","shell":"bash","script":"id -un; id -gn; echo $QELVA_AGENT_PORT","timeout_seconds":10}')
kill "$pid"; wait "$pid" 2>/dev/null || true
expected="{\"check_id\":\"who\",\"status\":\"success\",\"stdout\":\"qelva-agent\\nqelva-agent\\n$port\",\"stderr\":\"\",\"exit_code\":0}"
[ "$reply" = "$expected" ] || fail "run: $reply"
step "a script ran as qelva-agent:qelva-agent and saw QELVA_AGENT_PORT=$port"

step "dpkg --install again (postinst configure 1.0.0): one account still"
quiet dpkg --install "$deb"
[ "$(account_lines /etc/passwd)" = 1 ] && [ "$(account_lines /etc/group)" = 1 ] || fail "account duplicated"

step "dpkg --remove: program and unit go; the edited defaults file and the account stay"
quiet dpkg --remove qelva-agent
[ ! -e /usr/sbin/qelva-agent ] && [ ! -e /lib/systemd/system/qelva-agent.service ] || fail "files left"
grep -qx "QELVA_AGENT_PORT=$port" /etc/default/qelva-agent || fail "the edited conffile is gone"
[ "$(dpkg-query -W -f='${Status}' qelva-agent)" = "deinstall ok config-files" ] || fail "status after remove"
getent passwd qelva-agent >/dev/null || fail "account removed on remove"

step "dpkg --install over the removed package keeps the edit"
quiet dpkg --install "$deb"
grep -qx "QELVA_AGENT_PORT=$port" /etc/default/qelva-agent || fail "the edit was lost"

step "dpkg --purge: defaults file, account and group go"
quiet dpkg --purge qelva-agent
[ ! -e /etc/default/qelva-agent ] || fail "conffile left after purge"
! getent passwd qelva-agent >/dev/null || fail "account left after purge"
! getent group qelva-agent >/dev/null || fail "group left after purge"
installed && fail "still installed"

step "where systemd runs (only its directory: systemctl sees the chroot and does nothing):"
mkdir -p /run/systemd/system
quiet dpkg --install "$deb"
[ "$(readlink "$wants")" = /lib/systemd/system/qelva-agent.service ] || fail "not enabled"
step "  installed: enabled by deb-systemd-helper ($wants)"
quiet systemctl disable qelva-agent.service
[ ! -e "$wants" ] || fail "systemctl disable"
quiet dpkg --install "$deb"
[ ! -e "$wants" ] || fail "an upgrade enabled a unit the administrator disabled"
step "  after systemctl disable, a reinstallation leaves it disabled"
quiet systemctl enable qelva-agent.service
quiet dpkg --remove qelva-agent
quiet dpkg --purge qelva-agent
[ ! -L "$wants" ] && [ ! -e /var/lib/systemd/deb-systemd-helper-enabled/qelva-agent.service.dsh-also ] ||
  fail "purge left the enablement"
! getent passwd qelva-agent >/dev/null || fail "account left after purge"
step "  purged: the links and deb-systemd-helper's record are gone, and the account"
INSIDE

# The namespace's first process: the overlay, /dev and /proc, then the checks in the chroot.
unshare --mount --propagation private --pid --fork bash -euo pipefail -c '
  top=$1
  mkdir "$top/ns"
  mount -t tmpfs tmpfs "$top/ns"
  mkdir "$top/ns/upper" "$top/ns/work" "$top/ns/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$top/ns/upper,workdir=$top/ns/work" "$top/ns/root"
  root=$top/ns/root
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir "$root/tmp/qelva-test"
  cp "$top/package.deb" "$top/inside.sh" "$root/tmp/qelva-test/"
  # Not the last command: bash would exec it, and PID 1 would be inside the chroot, where systemctl
  # could no longer tell it runs in one.
  status=0
  chroot "$root" /bin/bash /tmp/qelva-test/inside.sh || status=$?
  exit "$status"
' scratch-root "$top" || { echo "scratch root: FAIL" >&2; exit 1; }
