"""The kill tree against scripts that try to outlive it, on the built agent, in both of its Linux forms: a control
group per run (the agent unprivileged, in a folder of its own the way Delegate=yes gives one) and process groups
(the agent unprivileged, with no group it may divide). Also: the deadline's answer for a child that cannot be
ended, with and without the kill tree; and a run whose output the agent cannot hold.

Needs root (to make the folders, run the agent as another user with setpriv and make a setuid-root helper) and
the cgroup v2 hierarchy. Off CI a missing facility skips with its reason; with CI set it fails instead.

Usage: escape_test.py AGENT_BINARY [plain|sanitized]
"""

import http.client
import json
import os
import pwd
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

AGENT = None
# A sanitizer build reserves terabytes of address space for its shadow.
SANITIZED = False
USER = "nobody"
IN_CI = bool(os.environ.get("CI"))

HELPER_SOURCE = r"""
#define _GNU_SOURCE
#include <stdio.h>
#include <unistd.h>
/* Root in every uid, so that no signal of the agent's unprivileged user may end it. */
int main(int argc, char** argv) {
    if (setresuid(0, 0, 0) != 0 || argc < 2) return 2;
    FILE* f = fopen(argv[1], "w");
    if (!f) return 3;
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
    sleep(600);
    return 0;
}
"""


def unavailable(why):
    """A facility the test needs is missing: a failure in CI, a skip elsewhere."""
    if IN_CI:
        raise AssertionError("needed in CI: " + why)
    raise unittest.SkipTest(why)


def hierarchy():
    """The cgroup v2 mount point and the folder of this process's own group, or None."""
    with open("/proc/self/cgroup") as f:
        own = next((line[3:].strip() for line in f if line.startswith("0::")), None)
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            if right.split()[0] == "cgroup2":
                fields = left.split()
                root, point = fields[3], fields[4]
                if own is None or not own.startswith(root):
                    return None
                rest = own[len(root):] if root != "/" else own
                return point, (point + rest).rstrip("/")
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    """Whether `pid` runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


class Agent:
    """The built agent as `USER` (or as root), started inside the control-group folder `folder`, with `settings`."""

    def __init__(self, folder, settings, headroom=None, as_user=True):
        # A port another test took between the look and the bind: started again on another.
        for attempt in range(5):
            if self.start(folder, settings, headroom, as_user):
                return
        raise AssertionError("the agent did not start: %r" % self.lines)

    def start(self, folder, settings, headroom, as_user):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_")}
        env.update(settings)
        env["QELVA_AGENT_PORT"] = str(self.port)
        command = [AGENT]
        if as_user:
            user = pwd.getpwnam(USER)
            command[:0] = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--"]

        def enter():
            with open(os.path.join(folder, "cgroup.procs"), "w") as f:
                f.write("0")

        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, preexec_fn=enter, cwd="/")
        self.lines = []
        while True:
            line = self.process.stderr.readline().decode()
            if not line:
                self.process.wait()
                self.process.stderr.close()
                return False
            self.lines.append(line.split(" ", 2)[2].rstrip("\n"))
            if self.lines[-1].startswith("agent listening on"):
                break
        # The line comes just before the socket listens.
        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return True
            except OSError:
                return False
        if not wait_for(lambda: self.process.poll() is not None or listening()) or self.process.poll() is not None:
            self.stop(signal.SIGKILL)
            return False
        if headroom:
            # The serving threads start beside the listening socket: the limit comes once they all run, so
            # that none of them fails to start under it.
            tasks = "/proc/%d/task" % self.process.pid
            counts = []
            end = time.monotonic() + 10
            while time.monotonic() < end and (len(counts) < 5 or len(set(counts[-5:])) > 1):
                counts.append(len(os.listdir(tasks)))
                time.sleep(0.1)
            # What the agent has mapped by now (thread stacks with every core) and `headroom` more.
            with open("/proc/%d/status" % self.process.pid) as f:
                size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
            resource.prlimit(self.process.pid, resource.RLIMIT_AS, (size + headroom, size + headroom))
        return True

    def run(self, script, timeout):
        """(reply, seconds from the request to the reply)."""
        body = json.dumps({"check_id": "e", "shell": "bash", "script": script, "timeout_seconds": timeout})
        started = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        try:
            connection.request("POST", "/run", body=body.encode())
            reply = connection.getresponse().read()
        finally:
            connection.close()
        elapsed = time.monotonic() - started
        return json.loads(reply), elapsed

    def start_run(self, script, timeout):
        """A run in flight: its connection, left open."""
        body = json.dumps({"check_id": "e", "shell": "bash", "script": script, "timeout_seconds": timeout})
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(("POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
        return s

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=20)
        finally:
            self.process.stderr.close()


# Each escape starts a process that writes its own pid to the file named by $1 and then waits for long after the
# deadline; `pgroups` is whether the process-group form reaches it too.
ESCAPES = [
    ("setsid sleep", "setsid sh -c 'echo $$ > \"$1\"; exec sleep 3001' sh \"$1\" &", False),
    ("setsid() daemon, double fork",
     "python3 -c 'import os,sys,time\nif os.fork(): os._exit(0)\nos.setsid()\nif os.fork(): os._exit(0)\n"
     "open(sys.argv[1],\"w\").write(str(os.getpid()))\ntime.sleep(3002)' \"$1\" &", False),
    ("timeout 600 sleep", "timeout 600 sh -c 'echo $$ > \"$1\"; exec sleep 3003' sh \"$1\" &", False),
    ("python os.setpgid",
     "python3 -c 'import os,sys,time; os.setpgid(0,0); open(sys.argv[1],\"w\").write(str(os.getpid()));"
     " time.sleep(3004)' \"$1\" &", False),
    ("perl setpgrp", "perl -e 'setpgrp(0,0); open(F,\">\",$ARGV[0]); print F $$; close F; sleep 3005' \"$1\" &",
     False),
    ("setuid-root sleep", "\"$HELPER\" \"$1\" &", False),
    ("background job", "sh -c 'echo $$ > \"$1\"; exec sleep 3006' sh \"$1\" &", True),
    ("double fork", "(sh -c 'echo $$ > \"$1\"; exec sleep 3007' sh \"$1\" &)", True),
    ("nohup", "nohup sh -c 'echo $$ > \"$1\"; exec sleep 3008' sh \"$1\" >/dev/null 2>&1 &", True),
]


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            unavailable("not root")
        found = hierarchy()
        if found is None:
            unavailable("no cgroup v2 hierarchy holding this process")
        cls.mount, cls.own = found
        for tool in ("setpriv", "prlimit", "python3", "perl", "timeout", "setsid", "g++"):
            if shutil.which(tool) is None:
                unavailable("no " + tool)
        cls.work = tempfile.mkdtemp(prefix="qelva-escape-")
        os.chmod(cls.work, 0o777)
        helper = os.path.join(cls.work, "suid-sleep")
        subprocess.run(["g++", "-x", "c", "-o", helper, "-"], input=HELPER_SOURCE.encode(), check=True)
        os.chmod(helper, 0o4755)
        cls.helper = helper
        cls.folders = []
        cls.pids = []

    @classmethod
    def tearDownClass(cls):
        for pid in cls.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for folder in reversed(cls.folders):
            for name in sorted(os.listdir(folder), reverse=True):
                path = os.path.join(folder, name)
                if os.path.isdir(path):
                    with open(os.path.join(path, "cgroup.procs")) as f:
                        for pid in f.read().split():
                            with open(os.path.join(cls.own, "cgroup.procs"), "w") as back:
                                back.write(pid)
                    os.rmdir(path)
            with open(os.path.join(folder, "cgroup.procs")) as f:
                for pid in f.read().split():
                    with open(os.path.join(cls.own, "cgroup.procs"), "w") as back:
                        back.write(pid)
            os.rmdir(folder)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def folder(cls, name, delegated):
        """A control-group folder below this process's own; owned by `USER` the way Delegate=yes gives one."""
        path = os.path.join(cls.own, "qelva-escape-%d-%s" % (os.getpid(), name))
        os.mkdir(path)
        cls.folders.append(path)
        if delegated:
            user = pwd.getpwnam(USER)
            for item in ("", "cgroup.procs", "cgroup.subtree_control", "cgroup.threads"):
                os.chown(os.path.join(path, item), user.pw_uid, user.pw_gid)
        return path

    def pid_file(self, name):
        plain = "".join(c if c.isalnum() else "_" for c in name)
        return os.path.join(self.work, "%s-%d" % (plain, time.monotonic_ns()))

    def read_pid(self, path):
        self.assertTrue(wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0), path)
        with open(path) as f:
            pid = int(f.read().strip())
        type(self).pids.append(pid)
        return pid

    def script(self, escape, path):
        return "set -- %s; HELPER=%s\n%s\necho started; sleep 600" % (path, self.helper, escape)

    def run_groups(self, folder):
        return [n for n in os.listdir(folder) if n.startswith("run-")]


class ControlGroups(Fixture):
    """The agent in a delegated folder: every escape ends at the deadline and at the agent's end."""

    def setUp(self):
        self.dir = self.folder("cg-%d" % time.monotonic_ns(), delegated=True)
        self.agent = Agent(self.dir, {"QELVA_AGENT_KILL_TREE": "1"})

    def tearDown(self):
        self.agent.stop()

    def test_says_which_form_at_start_up(self):
        self.assertEqual(self.agent.lines[0],
                         "kill tree: control groups in %s (the agent in %s/agent, each run in run-<n> beside it)"
                         % (self.dir, self.dir))
        with open(os.path.join(self.dir, "agent", "cgroup.procs")) as f:
            self.assertEqual(f.read().split(), [str(self.agent.process.pid)])

    def test_nothing_outlives_the_deadline(self):
        for name, escape, _ in ESCAPES:
            with self.subTest(escape=name):
                path = self.pid_file(name)
                reply, _ = self.agent.run(self.script(escape, path), 2)
                self.assertEqual((reply["status"], reply["stdout"]), ("timeout", "started"), reply)
                pid = self.read_pid(path)
                self.assertTrue(wait_for(lambda: not alive(pid)), "%s: %d survived" % (name, pid))
        # Each run's group goes once it is empty.
        self.assertTrue(wait_for(lambda: not self.run_groups(self.dir)), self.run_groups(self.dir))

    def test_a_run_that_ends_by_itself_leaves_its_background_running_until_the_agent_ends(self):
        path = self.pid_file("left")
        reply, _ = self.agent.run("setsid sh -c 'echo $$ > %s; exec sleep 3010' >/dev/null 2>&1 & echo done" % path,
                                  10)
        self.assertEqual((reply["status"], reply["stdout"]), ("success", "done"))
        pid = self.read_pid(path)
        time.sleep(0.3)
        self.assertTrue(alive(pid))
        self.assertEqual(len(self.run_groups(self.dir)), 1)
        os.kill(pid, signal.SIGKILL)
        # Empty now: removed without the agent's end.
        self.assertTrue(wait_for(lambda: not self.run_groups(self.dir)), self.run_groups(self.dir))

    def test_the_agents_end_leaves_nothing(self):
        rows = [row for row in ESCAPES if not row[2]][:5]
        paths = [self.pid_file(name) for name, _, _ in rows]
        runs = [self.agent.start_run(self.script(escape, path), 60) for (_, escape, _), path in zip(rows, paths)]
        pids = [self.read_pid(path) for path in paths]
        # A run left by itself too: its leftovers end with the agent.
        left = self.pid_file("left-at-end")
        reply, _ = self.agent.run("setsid sh -c 'echo $$ > %s; exec sleep 3011' >/dev/null 2>&1 &" % left, 10)
        self.assertEqual(reply["status"], "success")
        pids.append(self.read_pid(left))
        for pid in pids:
            self.assertTrue(alive(pid), pid)
        status = self.agent.stop(signal.SIGTERM)
        self.assertEqual(status, -signal.SIGTERM)
        for run in runs:
            run.close()
        for pid in pids:
            self.assertTrue(wait_for(lambda: not alive(pid)), "%d survived the agent's end" % pid)
        self.assertEqual(self.run_groups(self.dir), [])


class ProcessGroups(Fixture):
    """The agent with no group it may divide: today's process groups, and a start-up line that says why."""

    def setUp(self):
        self.dir = self.folder("pg-%d" % time.monotonic_ns(), delegated=False)
        self.agent = Agent(self.dir, {"QELVA_AGENT_KILL_TREE": "1"})

    def tearDown(self):
        self.agent.stop()

    def test_says_which_form_and_why(self):
        self.assertEqual(self.agent.lines[0], "kill tree: process groups (cannot create a control group in %s: "
                                              "permission denied)" % self.dir)

    def test_reaches_what_stays_in_the_group_only(self):
        for name, escape, reached in ESCAPES:
            with self.subTest(escape=name):
                path = self.pid_file(name)
                reply, elapsed = self.agent.run(self.script(escape, path), 2)
                self.assertEqual((reply["status"], reply["stdout"]), ("timeout", "started"), reply)
                self.assertLess(elapsed, 2.5)
                pid = self.read_pid(path)
                if reached:
                    self.assertTrue(wait_for(lambda: not alive(pid)), "%s: %d survived" % (name, pid))
                else:
                    time.sleep(0.2)
                    self.assertTrue(alive(pid), "%s: %d was reached after all" % (name, pid))
                    os.kill(pid, signal.SIGKILL)


class UnendableChild(Fixture):
    """A setuid-root program run directly by the shell, which the unprivileged agent cannot kill: the reply
    comes at the deadline all the same, in every form, and the child is reaped once it ends."""

    FORMS = [
        ("kill tree off, no group of its own", False, {}),
        ("process groups", False, {"QELVA_AGENT_KILL_TREE": "1"}),
        ("control groups", True, {"QELVA_AGENT_KILL_TREE": "1"}),
    ]

    def test_the_reply_comes_at_the_deadline(self):
        for name, delegated, settings in self.FORMS:
            with self.subTest(form=name):
                folder = self.folder("un-%d" % time.monotonic_ns(), delegated)
                agent = Agent(folder, settings)
                try:
                    path = self.pid_file("direct")
                    reply, elapsed = agent.run("\"%s\" %s" % (self.helper, path), 2)
                    self.assertEqual(reply["status"], "timeout")
                    self.assertLess(elapsed, 2.5)
                    self.assertGreaterEqual(elapsed, 1.9)
                    pid = self.read_pid(path)
                    if not delegated:
                        # Not ended: still the agent's child, followed in the background.
                        self.assertTrue(alive(pid))
                        self.assertEqual(int(open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[1]),
                                         agent.process.pid)
                    else:
                        # Reached through the control group: ended with the others.
                        self.assertTrue(wait_for(lambda: not alive(pid)), pid)
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    # Reaped once it ends: no zombie left with the agent.
                    self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)), pid)
                    # The agent still answers.
                    self.assertEqual(agent.run("echo ok", 5)[0]["stdout"], "ok")
                finally:
                    agent.stop()


    def test_its_slot_stays_taken_until_it_has_ended(self):
        # With one script at a time, the reply at the deadline does not free the slot: the child still runs.
        folder = self.folder("slot-%d" % time.monotonic_ns(), False)
        agent = Agent(folder, {"QELVA_AGENT_MAX_RUNS": "1"})
        try:
            path = self.pid_file("slot")
            reply, _ = agent.run("\"%s\" %s" % (self.helper, path), 2)
            self.assertEqual(reply["status"], "timeout")
            pid = self.read_pid(path)
            self.assertTrue(alive(pid))
            waited, _ = agent.run("echo ok", 1)
            self.assertEqual((waited["status"], waited["stderr"]),
                             ("timeout", "execution timed out waiting for one of the 1 running scripts to end"))
            os.kill(pid, signal.SIGKILL)
            self.assertTrue(wait_for(lambda: not os.path.exists("/proc/%d" % pid)), pid)
            # Reaped: the slot is free again.
            self.assertTrue(wait_for(lambda: agent.run("echo ok", 5)[0]["stdout"] == "ok"))
        finally:
            agent.stop()


class OutputBeyondMemory(Fixture):
    """200 MB of output with 96 MiB of address space to spare: what fits is kept, the rest read and counted, and
    the reply comes when the script ends, with its own status."""

    def test_answers_with_the_scripts_status_and_the_dropped_counts(self):
        if SANITIZED:
            self.skipTest("a sanitizer build cannot run under an address-space limit")
        folder = self.folder("as-%d" % time.monotonic_ns(), delegated=False)
        # As root: another user's limits are not this process's to set.
        # One malloc arena: which serving thread takes the run must not decide how much room there is.
        agent = Agent(folder, {"MALLOC_ARENA_MAX": "1"}, headroom=96 * 1024 * 1024, as_user=False)
        try:
            try:
                reply, elapsed = agent.run("yes | head -c 200000000; exit 7", 60)
            except OSError as e:
                time.sleep(0.5)
                ended = agent.process.poll()
                raise AssertionError("no reply (%s); the agent %s" % (
                    e, "runs" if ended is None else "ended with %s: %s" % (ended, agent.process.stderr.read())))
            self.assertEqual((reply["status"], reply["exit_code"]), ("error", 7), reply.get("stderr"))
            self.assertGreater(reply.get("stdout_dropped", 0), 0)
            # Held and dropped make the whole, less what trimming took from the end of what was held.
            self.assertIn(200000000 - len(reply["stdout"]) - reply["stdout_dropped"], (0, 1))
            self.assertLess(elapsed, 50)
        finally:
            agent.stop()


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    if len(sys.argv) > 1 and sys.argv[1] in ("plain", "sanitized"):
        SANITIZED = sys.argv.pop(1) == "sanitized"
    unittest.main(verbosity=2)
