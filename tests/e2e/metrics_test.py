"""GET /metrics (QELVA_AGENT_METRICS=1) against the built agent, read by the real consumers: Python's
prometheus_client parser, `promtool check metrics`, and a Prometheus server started here on loopback that
scrapes the agent and is asked for the values through its HTTP query API. Every count is checked against the
runs this test made.

Usage: metrics_test.py AGENT_BINARY
"""

import hashlib
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

AGENT = None
IN_CI = bool(os.environ.get("CI"))
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def need(program):
    """The program's path; a skip off CI, a failure in CI, when it is missing."""
    path = shutil.which(program)
    if path:
        return path
    if IN_CI:
        raise AssertionError(program + " is missing (scripts/setup installs it)")
    raise unittest.SkipTest(program + " is not installed (scripts/setup installs it)")


def request(port, method, path, body=None, timeout=60):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=body, method=method)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as reply:
            return reply.status, dict(reply.headers), reply.read()
    except urllib.error.HTTPError as error:
        return error.code, dict(error.headers), error.read()


def run(port, script, timeout=10, check_id="m"):
    body = json.dumps({"check_id": check_id, "shell": "bash", "script": script, "timeout_seconds": timeout})
    status, _, reply = request(port, "POST", "/run", body.encode())
    return status, json.loads(reply)


def scrape(port):
    """The samples, as {(name, frozenset(labels)): value}, and the families by name."""
    status, headers, body = request(port, "GET", "/metrics")
    assert status == 200, (status, body)
    families = {f.name: f for f in text_string_to_metric_families(body.decode("utf-8"))}
    samples = {}
    for family in families.values():
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples, families, headers, body


def value(samples, name, **labels):
    return samples[(name, frozenset(labels.items()))]


class Agent:
    """The agent with `settings` alone of its own, on a free port; `nofile` its descriptor limit."""

    def __init__(self, settings, nofile=None):
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_") and k != "NOTIFY_SOCKET"}
        env["QELVA_AGENT_PORT"] = str(self.port)
        env["QELVA_AGENT_ADDRESS"] = "127.0.0.1"
        env.update(settings)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr, preexec_fn=limit)
        deadline = time.monotonic() + 15
        while True:
            if self.process.poll() is not None:
                raise AssertionError("the agent ended: " + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("the agent does not listen: " + self.log())
                time.sleep(0.02)

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# The known set of runs: three successes, two errors, one timeout.
RUNS = [("printf abc", 10, "success"), ("printf defg", 10, "success"), ("true", 10, "success"),
        ("echo oops >&2; exit 3", 10, "error"), ("exit 1", 10, "error"), ("sleep 30", 1, "timeout")]


def make_runs(port):
    """Makes RUNS; the output bytes the replies carried."""
    kept = 0
    for script, timeout, want in RUNS:
        status, reply = run(port, script, timeout)
        assert status == 200 and reply["status"] == want, (script, status, reply)
        kept += len(reply["stdout"].encode()) + len(reply["stderr"].encode())
    return kept


class WithoutTheSetting(unittest.TestCase):
    def test_no_route(self):
        for settings in ({}, {"QELVA_AGENT_METRICS": "0"}, {"QELVA_AGENT_METRICS": ""}):
            with Agent(settings) as agent:
                for method in ("GET", "HEAD"):
                    status, _, _ = request(agent.port, method, "/metrics")
                    self.assertEqual(status, 404, (settings, method))

    def test_bad_value_is_fatal(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_")}
        env["QELVA_AGENT_METRICS"] = "yes"
        done = subprocess.run([AGENT], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 1)
        self.assertIn(b'QELVA_AGENT_METRICS: invalid value "yes": want 1, 0 or unset', done.stderr)


class Scraped(unittest.TestCase):
    def test_counts_after_known_runs(self):
        with Agent({"QELVA_AGENT_METRICS": "1"}, nofile=777) as agent:
            kept = make_runs(agent.port)
            samples, families, headers, _ = scrape(agent.port)
            self.assertEqual(headers.get("Content-Type"), CONTENT_TYPE)
            self.assertEqual(value(samples, "qelva_agent_runs_started_total", shell="bash"), 6)
            self.assertEqual(value(samples, "qelva_agent_runs_started_total", shell="powershell"), 0)
            for status, count in (("success", 3), ("error", 2), ("timeout", 1)):
                self.assertEqual(value(samples, "qelva_agent_runs_finished_total", shell="bash", status=status),
                                 count, status)
            self.assertEqual(value(samples, "qelva_agent_runs_in_progress"), 0)
            # The timeout took at least its second; the others far less than an hour.
            self.assertEqual(value(samples, "qelva_agent_run_duration_seconds_count", shell="bash"), 6)
            self.assertEqual(value(samples, "qelva_agent_run_duration_seconds_bucket", shell="bash", le="+Inf"), 6)
            self.assertEqual(value(samples, "qelva_agent_run_duration_seconds_bucket", shell="bash", le="3600"), 6)
            self.assertLessEqual(value(samples, "qelva_agent_run_duration_seconds_bucket", shell="bash", le="0.5"), 5)
            self.assertGreaterEqual(value(samples, "qelva_agent_run_duration_seconds_sum", shell="bash"), 1.0)
            self.assertEqual(value(samples, "qelva_agent_run_output_bytes_total", outcome="kept"), kept)
            self.assertEqual(value(samples, "qelva_agent_run_output_bytes_total", outcome="dropped"), 0)
            self.assertEqual(value(samples, "qelva_agent_runs_refused_total"), 0)
            # The process: the limit it was started with, a start within this test.
            self.assertEqual(value(samples, "process_max_fds"), 777)
            self.assertGreater(value(samples, "process_open_fds"), 2)
            self.assertGreater(value(samples, "process_resident_memory_bytes"), 1 << 20)
            self.assertGreaterEqual(value(samples, "process_threads"), 1)
            self.assertLess(abs(value(samples, "process_start_time_seconds") - time.time()), 120)
            self.assertGreaterEqual(value(samples, "process_cpu_seconds_total"), 0)
            version = subprocess.run([AGENT, "--version"], capture_output=True, text=True).stdout.split()[1]
            infos = [labels for (name, labels) in samples if name == "qelva_agent_build_info"]
            self.assertEqual(len(infos), 1)
            self.assertEqual(dict(infos[0])["version"], version)
            # Every family documented and typed, under the agent's prefix or the standard process names.
            for name, family in families.items():
                self.assertTrue(family.documentation, name)
                self.assertNotEqual(family.type, "unknown", name)
                self.assertTrue(name.startswith("qelva_agent_") or name.startswith("process_"), name)
            # HEAD like every GET route.
            self.assertEqual(request(agent.port, "HEAD", "/metrics")[0], 200)

    def test_refused_and_waiting(self):
        with tempfile.TemporaryDirectory() as folder:
            listing = os.path.join(folder, "scripts.sha256")
            allowed = "sleep 20"
            with open(listing, "w") as f:
                f.write("%s  slow.sh\n" % hashlib.sha256(allowed.encode()).hexdigest())
            with Agent({"QELVA_AGENT_METRICS": "1", "QELVA_AGENT_MAX_RUNS": "1",
                        "QELVA_AGENT_SCRIPTS": listing}) as agent:
                self.assertEqual(run(agent.port, "echo not listed")[0], 403)
                self.assertEqual(run(agent.port, "echo not listed either")[0], 403)
                threads = [threading.Thread(target=run, args=(agent.port, allowed, 8)) for _ in range(2)]
                for t in threads:
                    t.start()
                try:
                    # One holds the slot, one waits in line: until both are seen, bounded.
                    deadline = time.monotonic() + 60
                    while True:
                        samples, _, _, _ = scrape(agent.port)
                        if value(samples, "qelva_agent_runs_waiting") == 1 and \
                                value(samples, "qelva_agent_runs_in_progress") == 2:
                            break
                        self.assertLess(time.monotonic(), deadline, samples)
                        time.sleep(0.05)
                    self.assertEqual(value(samples, "qelva_agent_run_slots"), 1)
                    self.assertEqual(value(samples, "qelva_agent_runs_refused_total"), 2)
                finally:
                    for t in threads:
                        t.join()
                samples, _, _, _ = scrape(agent.port)
                self.assertEqual(value(samples, "qelva_agent_runs_waiting"), 0)
                self.assertEqual(value(samples, "qelva_agent_runs_in_progress"), 0)
                self.assertEqual(value(samples, "qelva_agent_runs_finished_total", shell="bash", status="timeout"), 2)


class RealConsumers(unittest.TestCase):
    def test_promtool_finds_nothing(self):
        promtool = need("promtool")
        with Agent({"QELVA_AGENT_METRICS": "1"}) as agent:
            make_runs(agent.port)
            _, _, _, body = scrape(agent.port)
            done = subprocess.run([promtool, "check", "metrics"], input=body, capture_output=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(done.stdout + done.stderr, b"")

    def test_prometheus_scrapes_the_agent(self):
        prometheus = need("prometheus")
        with Agent({"QELVA_AGENT_METRICS": "1"}) as agent, tempfile.TemporaryDirectory() as folder:
            make_runs(agent.port)
            config = os.path.join(folder, "prometheus.yml")
            with open(config, "w") as f:
                f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        "scrape_configs:\n  - job_name: qelva\n    static_configs:\n"
                        "      - targets: ['127.0.0.1:%d']\n" % agent.port)
            port = free_port()
            with open(os.path.join(folder, "log"), "wb") as log:
                server = subprocess.Popen([prometheus, "--config.file=" + config,
                                           "--storage.tsdb.path=" + os.path.join(folder, "data"),
                                           "--web.listen-address=127.0.0.1:%d" % port],
                                          stdin=subprocess.DEVNULL, stdout=log, stderr=log, cwd=folder)
                try:
                    found = self.query_until(port, server, folder)
                finally:
                    server.terminate()
                    try:
                        server.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        server.kill()
                        server.wait()
            self.assertEqual(found, {"success": 3, "error": 2, "timeout": 1})

    def query_until(self, port, server, folder):
        """The finished runs by status as Prometheus holds them, once it holds all three; bounded."""
        query = 'sum by (status) (qelva_agent_runs_finished_total{job="qelva",shell="bash"})'
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": query}))
        deadline = time.monotonic() + 120
        while True:
            if server.poll() is not None:
                with open(os.path.join(folder, "log"), "rb") as log:
                    raise AssertionError("prometheus ended: " + log.read().decode("utf-8", "replace"))
            try:
                with urllib.request.urlopen(url, timeout=10) as reply:
                    result = json.loads(reply.read())["data"]["result"]
                found = {r["metric"]["status"]: float(r["value"][1]) for r in result}
                if len(found) == 3:
                    return found
            except (OSError, ValueError, KeyError):
                pass
            self.assertLess(time.monotonic(), deadline, "prometheus never held the agent's counts")
            time.sleep(0.25)


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
