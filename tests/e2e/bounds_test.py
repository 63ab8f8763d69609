"""What a host will take, against the built agent: the list of scripts allowed by their SHA-256
(QELVA_AGENT_SCRIPTS), how many scripts run at once (QELVA_AGENT_MAX_RUNS), the longest timeout a request may
ask (QELVA_AGENT_MAX_TIMEOUT), and how long a silent client may hold a connection (QELVA_AGENT_IDLE_TIMEOUT).
Each is set through the agent's environment; clients are raw sockets over loopback.

Usage: bounds_test.py AGENT_BINARY
"""

import hashlib
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

AGENT = None
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def connect(port, timeout=30):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class Agent:
    """The agent started with `settings` alone of its own, on a free port."""

    def __init__(self, settings, wait=True):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_") and k != "NOTIFY_SOCKET"}
        env["QELVA_AGENT_PORT"] = str(self.port)
        env.update(settings)
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        if wait:
            deadline = time.monotonic() + 15
            while True:
                if self.process.poll() is not None:
                    raise AssertionError("the agent ended: " + self.log())
                try:
                    connect(self.port, timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise AssertionError("the agent does not listen: " + self.log())
                    time.sleep(0.02)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def messages(self):
        out = []
        for line in self.log().splitlines():
            m = LOG_LINE.match(line)
            assert m, "not a log line: %r" % line
            out.append(m.group(1))
        return out

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_reply(sock):
    """(status code, body) of one reply with a Content-Length, or None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    length = 0
    for line in lines[1:]:
        name, value = line.split(":", 1)
        if name.strip().lower() == "content-length":
            length = int(value)
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return int(lines[0].split(" ")[1]), rest[:length]


def run_request(check_id, script, timeout_seconds, shell="bash"):
    body = json.dumps({"check_id": check_id, "shell": shell, "script": script,
                       "timeout_seconds": timeout_seconds}).encode()
    return (b"POST /run HTTP/1.1\r\nHost: agent\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def post_run(port, check_id, script, timeout_seconds, shell="bash"):
    """(status code, parsed body) of one run on a connection of its own."""
    with connect(port, timeout=60) as s:
        s.sendall(run_request(check_id, script, timeout_seconds, shell))
        reply = read_reply(s)
        assert reply is not None, "the agent closed the connection without a reply"
        return reply[0], json.loads(reply[1])


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def write_file(path, text):
    """Written in place and given a modification time of its own, so that each version is told apart even on a
    file system whose clock is coarse."""
    with open(path, "w", newline="") as f:
        f.write(text)
    write_file.version += 1
    stamp = 1_700_000_000 + write_file.version
    os.utime(path, (stamp, stamp))


write_file.version = 0


def closed_silently(sock, within):
    """Seconds until the peer ended the connection sending nothing, or None when it sent bytes or kept it open
    for `within` seconds."""
    start = time.monotonic()
    sock.settimeout(within)
    try:
        data = sock.recv(65536)
    except ConnectionResetError:
        data = b""
    except (socket.timeout, TimeoutError):
        return None
    return time.monotonic() - start if data == b"" else None


class Work(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


OK = "echo ok\n"
OK_CRLF = "echo ok\r\n"
OTHER = "echo other\n"


class ScriptList(Work):
    def test_listed_scripts_run_and_the_others_are_refused_with_a_line_naming_them(self):
        # The list as sha256sum writes it: text mode ("  "), binary mode ("-b": " *"), a comment, a blank line,
        # a name it had to escape. Line endings are bytes like any other: CRLF is another script than LF.
        write_file(self.path("scripts.sha256"),
                   "# the checks of this host\n\n"
                   "%s  ok.sh\n" % sha256(OK) +
                   "%s *other.sh\n" % sha256(OTHER) +
                   "\\%s  odd\\\\name.sh\n" % sha256("exit 3\n"))
        cases = [
            # (script, allowed)
            (OK, True),
            (OTHER, True),
            ("exit 3\n", True),
            (OK_CRLF, False),
            ("echo ok", False),
            ("echo not listed\n", False),
        ]
        with Agent({"QELVA_AGENT_SCRIPTS": self.path("scripts.sha256")}) as agent:
            for i, (script, allowed) in enumerate(cases):
                status, body = post_run(agent.port, "c%d \"x\"" % i, script, 5)
                if allowed:
                    self.assertEqual(status, 200, script)
                    self.assertIn(body["status"], ("success", "error"), script)
                else:
                    self.assertEqual((status, body), (403, {"error": "script not allowed"}), script)
            refused = [m for m in agent.messages() if m.startswith("run refused ")]
            expected = ["run refused peer=127.0.0.1:%s check_id=\"c%d \\\"x\\\"\" sha256=%s: script not allowed"
                        % ("PORT", i, sha256(script)) for i, (script, allowed) in enumerate(cases) if not allowed]
            self.assertEqual([re.sub(r"peer=127\.0\.0\.1:\d+ ", "peer=127.0.0.1:PORT ", m) for m in refused],
                             expected)

    def test_invalid_requests_are_refused_before_the_list_is_asked(self):
        write_file(self.path("list"), "%s  ok.sh\n" % sha256(OK))
        with Agent({"QELVA_AGENT_SCRIPTS": self.path("list")}) as agent:
            self.assertEqual(post_run(agent.port, "", "echo not listed\n", 5),
                             (400, {"error": "check_id is required"}))
            self.assertEqual(post_run(agent.port, "a", "echo not listed\n", 0),
                             (400, {"error": "timeout_seconds must be greater than zero"}))
            self.assertFalse([m for m in agent.messages() if m.startswith("run refused ")])

    def wait_for(self, port, script, status, seconds=15):
        """The HTTP status a run of `script` gets once the agent has looked at the list again (it looks at most
        once a second); the last one seen when `seconds` pass first."""
        deadline = time.monotonic() + seconds
        while True:
            got, _ = post_run(port, "probe", script, 5)
            if got == status or time.monotonic() > deadline:
                return got
            time.sleep(0.2)

    def test_a_changed_list_takes_effect_and_a_malformed_one_keeps_the_last_good(self):
        listing = self.path("list")
        write_file(listing, "%s  ok.sh\n" % sha256(OK))
        with Agent({"QELVA_AGENT_SCRIPTS": listing}) as agent:
            self.assertEqual(post_run(agent.port, "a", OTHER, 5)[0], 403)
            # Added.
            write_file(listing, "%s  ok.sh\n%s  other.sh\n" % (sha256(OK), sha256(OTHER)))
            self.assertEqual(self.wait_for(agent.port, OTHER, 200), 200)
            # Removed.
            write_file(listing, "%s  other.sh\n" % sha256(OTHER))
            self.assertEqual(self.wait_for(agent.port, OK, 403), 403)
            # Replaced through a rename (another file), by one that is malformed on its second line.
            write_file(self.path("next"), "%s  ok.sh\nnot a hash line\n" % sha256(OK))
            os.rename(self.path("next"), listing)
            problem = ('scripts list "%s": line 2 is not 64 hexadecimal digits, two spaces (or a space and *) and'
                       ' a name; the last good list stays' % listing)
            deadline = time.monotonic() + 15
            while problem not in agent.messages() and time.monotonic() < deadline:
                post_run(agent.port, "probe", OTHER, 5)
                time.sleep(0.2)
            self.assertIn(problem, agent.messages())
            # The last good list: OTHER still runs, OK still does not; the problem is logged once.
            time.sleep(1.2)
            self.assertEqual(post_run(agent.port, "a", OTHER, 5)[0], 200)
            self.assertEqual(post_run(agent.port, "a", OK, 5)[0], 403)
            self.assertEqual(agent.messages().count(problem), 1)
            # Unreadable (gone), then good again.
            os.remove(listing)
            self.assertEqual(self.wait_for(agent.port, OTHER, 403, seconds=3), 200)
            gone = ['scripts list "%s": unreadable (no such file or directory); the last good list stays' % listing]
            self.assertEqual([m for m in agent.messages() if "unreadable" in m], gone)
            write_file(listing, "%s  ok.sh\n" % sha256(OK))
            self.assertEqual(self.wait_for(agent.port, OK, 200), 200)
            self.assertEqual(post_run(agent.port, "a", OTHER, 5)[0], 403)


class MaxRuns(Work):
    N = 2

    def counting_script(self, index):
        """Counts the scripts running at once in a file, under a lock, and records its start in order."""
        return ("exec 9>>'{d}/lock'; flock 9; n=$(( $(cat '{d}/count') + 1 )); echo $n > '{d}/count';"
                " echo \"{i} $n\" >> '{d}/starts'; flock -u 9; sleep 1;"
                " flock 9; echo $(( $(cat '{d}/count') - 1 )) > '{d}/count'; flock -u 9").format(d=self.dir,
                                                                                               i=index)

    def test_at_most_n_run_at_once_and_the_rest_start_in_the_order_they_asked(self):
        with open(self.path("count"), "w") as f:
            f.write("0\n")
        results = {}
        with Agent({"QELVA_AGENT_MAX_RUNS": str(self.N)}) as agent:
            def run(i):
                results[i] = post_run(agent.port, "r%d" % i, self.counting_script(i), 60)

            threads = []
            for i in range(self.N + 5):
                t = threading.Thread(target=run, args=(i,))
                t.start()
                threads.append(t)
                # Far apart enough that they arrive in this order, well within one script's second.
                time.sleep(0.15)
            for t in threads:
                t.join(90)
            for i in range(self.N + 5):
                status, body = results[i]
                self.assertEqual((status, body["status"], body["exit_code"]), (200, "success", 0), body)
            with open(self.path("starts")) as f:
                starts = [line.split() for line in f.read().splitlines()]
            self.assertEqual([int(i) for i, _ in starts], list(range(self.N + 5)))
            self.assertEqual(max(int(n) for _, n in starts), self.N)

    def test_a_run_whose_deadline_passes_while_it_waits_starts_nothing(self):
        with Agent({"QELVA_AGENT_MAX_RUNS": "1"}) as agent:
            holder = threading.Thread(target=post_run, args=(agent.port, "long", "sleep 4", 30))
            holder.start()
            time.sleep(0.5)
            marker = self.path("started")
            start = time.monotonic()
            status, body = post_run(agent.port, "waiting", "touch '%s'" % marker, 1)
            took = time.monotonic() - start
            self.assertEqual((status, body), (200, {
                "check_id": "waiting", "status": "timeout", "stdout": "",
                "stderr": "execution timed out waiting for one of the 1 running scripts to end", "exit_code": -1}))
            self.assertGreaterEqual(took, 0.9)
            self.assertLess(took, 3.5)
            # The health probe is never held back by the runs.
            with connect(agent.port) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: agent\r\n\r\n")
                self.assertEqual(read_reply(s), (200, b'{"status":"ok"}\n'))
            holder.join(30)
            self.assertFalse(os.path.exists(marker))


class MaxTimeout(unittest.TestCase):
    def test_at_below_and_above_the_bound_after_the_four_checks(self):
        cases = [
            # (check_id, shell, timeout, status, error or None)
            ("a", "bash", 9, 200, None),
            ("a", "bash", 10, 200, None),
            ("a", "bash", 11, 400, "timeout_seconds must be at most 10"),
            ("a", "bash", 2 ** 63 - 1, 400, "timeout_seconds must be at most 10"),
            ("a", "", 11, 400, "shell is required"),
            ("", "bash", 11, 400, "check_id is required"),
            ("a", "bash", 0, 400, "timeout_seconds must be greater than zero"),
        ]
        with Agent({"QELVA_AGENT_MAX_TIMEOUT": "10"}) as agent:
            for check_id, shell, timeout, status, error in cases:
                got, body = post_run(agent.port, check_id, "true", timeout, shell)
                self.assertEqual(got, status, (timeout, body))
                if error is None:
                    self.assertEqual(body["status"], "success")
                else:
                    self.assertEqual(body, {"error": error})


class IdleTimeout(unittest.TestCase):
    IDLE = 2

    def test_a_silent_client_is_closed_after_the_idle_time_and_not_before(self):
        half_head = b"POST /run HTTP/1.1\r\nHost: agent\r\n"
        half_body = b"POST /run HTTP/1.1\r\nHost: agent\r\nContent-Length: 100\r\n\r\n{\"check_id\""
        with Agent({"QELVA_AGENT_IDLE_TIMEOUT": str(self.IDLE)}) as agent:
            for name, first in [("nothing sent", b""), ("half a head", half_head), ("half a body", half_body)]:
                with connect(agent.port) as s:
                    if first:
                        s.sendall(first)
                    took = closed_silently(s, self.IDLE + 10)
                    self.assertIsNotNone(took, name)
                    self.assertGreaterEqual(took, self.IDLE - 0.1, name)
            # Idle between requests: the first is answered, then the connection ends.
            with connect(agent.port) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: agent\r\n\r\n")
                self.assertEqual(read_reply(s), (200, b'{"status":"ok"}\n'))
                took = closed_silently(s, self.IDLE + 10)
                self.assertIsNotNone(took)
                self.assertGreaterEqual(took, self.IDLE - 0.2)
            # A client that sends a byte more often than that keeps the connection.
            with connect(agent.port) as s:
                for byte in b"GET /health HTTP/1.1\r\n":
                    s.sendall(bytes([byte]))
                    time.sleep(self.IDLE / 4)
                    if byte == ord("/"):
                        break
                s.sendall(b"health HTTP/1.1\r\nHost: agent\r\n\r\n")
                self.assertEqual(read_reply(s), (200, b'{"status":"ok"}\n'))

    def test_a_run_in_progress_is_not_idle(self):
        with Agent({"QELVA_AGENT_IDLE_TIMEOUT": "1"}) as agent:
            status, body = post_run(agent.port, "slow", "sleep 3; echo done", 10)
            self.assertEqual((status, body["status"], body["stdout"]), (200, "success", "done"))

    def large_reply(self, agent, pause):
        """Bytes of a run's large reply that arrive when the client reads in bursts of a tenth of a second with
        `pause` seconds between them; with None, when it reads nothing until three idle times have passed. The
        client's receive buffer is small, so that the agent waits on it for most of the reply."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(60)
        s.connect(("127.0.0.1", agent.port))
        with s:
            s.sendall(run_request("big", "head -c 8000000 /dev/zero | tr '\\0' x", 30))
            if pause is None:
                time.sleep(3 * self.IDLE + 1)
            received = 0
            burst = time.monotonic()
            while True:
                try:
                    data = s.recv(1 << 20)
                except ConnectionResetError:
                    break
                if not data:
                    break
                received += len(data)
                if pause is not None and time.monotonic() - burst > 0.1:
                    time.sleep(pause)
                    burst = time.monotonic()
            return received

    def test_a_client_that_stops_reading_a_large_reply_is_closed_and_a_slow_one_is_not(self):
        with Agent({"QELVA_AGENT_IDLE_TIMEOUT": str(self.IDLE)}) as agent:
            # Pauses shorter than the idle time: the whole reply arrives.
            self.assertGreater(self.large_reply(agent, pause=self.IDLE * 0.6), 8_000_000)
            self.assertFalse(any(m.startswith("encode response: ") for m in agent.messages()), agent.messages())
            # Not reading: what the buffers held, and the end.
            self.assertLess(self.large_reply(agent, pause=None), 8_000_000)
            self.assertTrue(any(m.startswith("encode response: ") for m in agent.messages()), agent.messages())


class IdleTimeoutTls(Work):
    IDLE = 2

    def test_inside_tls_a_silent_client_is_closed_after_the_idle_time(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", self.path("key.pem"), "-out", self.path("cert.pem"), "-days", "2",
                        "-subj", "/CN=127.0.0.1"], check=True, capture_output=True)
        context = ssl.create_default_context(cafile=self.path("cert.pem"))
        context.check_hostname = False
        with Agent({"QELVA_AGENT_TLS_CERT": self.path("cert.pem"), "QELVA_AGENT_TLS_KEY": self.path("key.pem"),
                    "QELVA_AGENT_IDLE_TIMEOUT": str(self.IDLE)}) as agent:
            for name, first in [("nothing sent", b""), ("half a head", b"GET /health HTTP/1.1\r\n")]:
                with context.wrap_socket(connect(agent.port)) as s:
                    if first:
                        s.sendall(first)
                    start = time.monotonic()
                    s.settimeout(self.IDLE + 10)
                    try:
                        data = s.recv(65536)
                    except (ConnectionResetError, ssl.SSLEOFError):
                        data = b""
                    took = time.monotonic() - start
                    self.assertEqual(data, b"", name)
                    self.assertGreaterEqual(took, self.IDLE - 0.1, name)
                    self.assertLess(took, self.IDLE + 10, name)


class StartUp(Work):
    def test_bad_values_are_refused_with_one_fatal_line(self):
        malformed = self.path("malformed")
        write_file(malformed, "# fine\n%s  ok.sh\n%s ok.sh\n" % (sha256(OK), sha256(OK)))
        short = self.path("short")
        write_file(short, "%s  ok.sh\n" % sha256(OK)[:63])
        missing = self.path("missing")
        most_runs = "a number of runs from 1 to 1000000"
        most_timeout = "a number of seconds from 1 to 9223372036"
        most_idle = "a number of seconds from 1 to 2147483647"
        cases = [
            ("QELVA_AGENT_MAX_RUNS", "0", most_runs),
            ("QELVA_AGENT_MAX_RUNS", "-1", most_runs),
            ("QELVA_AGENT_MAX_RUNS", "2x", most_runs),
            ("QELVA_AGENT_MAX_RUNS", "1000001", most_runs),
            ("QELVA_AGENT_MAX_TIMEOUT", "0", most_timeout),
            ("QELVA_AGENT_MAX_TIMEOUT", "1.5", most_timeout),
            ("QELVA_AGENT_MAX_TIMEOUT", "9223372037", most_timeout),
            ("QELVA_AGENT_IDLE_TIMEOUT", "0", most_idle),
            ("QELVA_AGENT_IDLE_TIMEOUT", "5s", most_idle),
            ("QELVA_AGENT_IDLE_TIMEOUT", " 5", most_idle),
            ("QELVA_AGENT_SCRIPTS", malformed, "a list as sha256sum writes it (line 3 is not 64 hexadecimal digits,"
                                               " two spaces (or a space and *) and a name)"),
            ("QELVA_AGENT_SCRIPTS", short, "a list as sha256sum writes it (line 1 is not 64 hexadecimal digits,"
                                           " two spaces (or a space and *) and a name)"),
            ("QELVA_AGENT_SCRIPTS", missing, "a readable file (no such file or directory)"),
            ("QELVA_AGENT_SCRIPTS", self.dir, "a readable file (is a directory)"),
        ]
        for name, value, want in cases:
            agent = Agent({name: value}, wait=False)
            try:
                self.assertEqual(agent.process.wait(15), 1, (name, value))
                self.assertEqual(agent.messages(), ['%s: invalid value "%s": want %s' % (name, value, want)])
            finally:
                agent.close()


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
