"""Who may call the built agent: its listen address, its allow list and TLS
with client certificates, each set through its environment and checked with
real clients (curl, Python's ssl module) over loopback.

Usage: access_test.py AGENT_BINARY
"""

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

AGENT = None
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
HEALTH_OK = b'{"status":"ok"}\n'
SETTINGS = ("QELVA_AGENT_PORT", "QELVA_AGENT_ADDRESS", "QELVA_AGENT_ALLOW", "QELVA_AGENT_TLS_CERT",
            "QELVA_AGENT_TLS_KEY", "QELVA_AGENT_TLS_CLIENT_CA", "QELVA_AGENT_TLS_THUMBPRINT",
            "QELVA_AGENT_LOG_RUNS", "QELVA_AGENT_KILL_TREE", "QELVA_AGENT_MAX_OUTPUT", "QELVA_AGENT_SCRIPTS",
            "QELVA_AGENT_MAX_RUNS", "QELVA_AGENT_MAX_TIMEOUT", "QELVA_AGENT_IDLE_TIMEOUT",
            "QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "QELVA_AGENT_TLS_CRL", "QELVA_AGENT_TLS_VERIFY_DEPTH")


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


def connect(host, port, source=None, timeout=10):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        if source:
            s.bind((source, 0))
        s.connect((host, port))
    except BaseException:
        s.close()
        raise
    return s


class Agent:
    """The agent started with `settings` (name to value) on a free port."""

    def __init__(self, settings, port=None, wait=True):
        self.port = port or free_port()
        env = {k: v for k, v in os.environ.items() if k not in SETTINGS}
        env["QELVA_AGENT_PORT"] = str(self.port)
        env.update(settings)
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.stderr)
        self.probe_host = "::1" if settings.get("QELVA_AGENT_ADDRESS", "").count(":") else "127.0.0.1"
        if wait:
            self.wait_listening()

    def wait_listening(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the agent ended: " + self.log())
            try:
                connect(self.probe_host, self.port, timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise AssertionError("the agent does not listen: " + self.log())

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")

    def messages(self):
        """The log's messages, each checked for its time stamp."""
        out = []
        for line in self.log().splitlines():
            m = LOG_LINE.match(line)
            assert m, "not a log line: %r" % line
            out.append(m.group(1))
        return out

    def wait_message(self, predicate, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = [m for m in self.messages() if predicate(m)]
            if found:
                return found
            time.sleep(0.02)
        return []

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def lasting_descriptors(self):
        """The fewest of several readings (sanitizer runtimes open passing ones)."""
        fewest = self.descriptors()
        for _ in range(5):
            time.sleep(0.02)
            fewest = min(fewest, self.descriptors())
        return fewest

    def wait_exit(self, seconds=15):
        return self.process.wait(seconds)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()


def fatal_start(test, settings, fatal):
    """The agent refuses to start: exactly one line, the fatal one, and exit status 1."""
    agent = Agent(settings, wait=False)
    try:
        test.assertEqual(agent.wait_exit(), 1, settings)
        test.assertEqual(agent.messages(), [fatal], settings)
    finally:
        agent.close()


def read_response(sock, head_only=False):
    """One HTTP response from `sock`: (status line, {lower-cased field: value}, body), or None at the end of
    the stream before a whole one."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.strip().lower()] = value.strip()
    status = lines[0]
    code = int(status.split(" ")[1])
    if head_only or code in (100, 204, 304):
        sock.pending_bytes = rest
        return status, fields, b""

    def more():
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        return chunk

    if "content-length" in fields:
        n = int(fields["content-length"])
        while len(rest) < n:
            rest += more()
        body, rest = rest[:n], rest[n:]
    elif fields.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += more()
            line, rest = rest.split(b"\r\n", 1)
            size = int(line.split(b";")[0], 16)
            while len(rest) < size + 2:
                rest += more()
            body += rest[:size]
            rest = rest[size + 2:]
            if size == 0:
                break
    else:
        body = rest
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                body += chunk
        except (ssl.SSLError, ConnectionError):
            pass
        rest = b""
    return status, fields, body


def closed_without_bytes(sock, within=3.0):
    """Whether the peer ends the connection within `within` seconds sending nothing (more)."""
    sock.settimeout(within)
    try:
        return sock.recv(65536) == b""
    except (ConnectionResetError, ssl.SSLEOFError, ssl.SSLZeroReturnError):
        return True
    except (socket.timeout, TimeoutError):
        return False


# What a controller's certificate says of itself: it is for client authentication.
CLIENT_AUTH = "extendedKeyUsage=clientAuth"


class Certificates:
    """A CA, a server certificate for 127.0.0.1 and ::1, client certificates of that CA and of another one,
    an expired client certificate; ECDSA P-256, made with the openssl command."""

    def __init__(self, directory):
        self.dir = directory
        self.make_ca("ca")
        self.make_ca("other-ca")
        self.make_leaf("server", "ca", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost")
        self.make_leaf("client", "ca", CLIENT_AUTH)
        self.make_leaf("stranger", "other-ca", CLIENT_AUTH)
        self.make_leaf("expired-client", "ca", CLIENT_AUTH, dates=("20200101000000Z", "20200102000000Z"))
        self.make_leaf("expired-server", "ca", "subjectAltName=IP:127.0.0.1", dates=("20200101000000Z",
                                                                                   "20200102000000Z"))
        # A server certificate issued by an intermediate CA, the chain after it in one file.
        self.make_leaf("intermediate", "ca", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign")
        self.make_leaf("chained-server", "intermediate", "subjectAltName=IP:127.0.0.1")
        with open(self.path("chained-server-chain.pem"), "w") as out:
            for name in ("chained-server.pem", "intermediate.pem"):
                with open(self.path(name)) as f:
                    out.write(f.read())
        self.make_leaf("future-server", "ca", "subjectAltName=IP:127.0.0.1", dates=("20990101000000Z",
                                                                                 "21000101000000Z"))
        self.key("unrelated")

    def path(self, name):
        return os.path.join(self.dir, name)

    def openssl(self, *args):
        subprocess.run(("openssl",) + args, cwd=self.dir, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def key(self, name):
        self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")
        os.chmod(self.path(name + ".key"), 0o600)

    def make_ca(self, name):
        self.key(name)
        self.openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".pem", "-days", "2",
                     "-subj", "/CN=" + name)

    def make_leaf(self, name, ca, extension=None, dates=None):
        self.key(name)
        self.openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        ext = []
        if extension:
            with open(self.path(name + ".ext"), "w") as f:
                f.write(extension + "\n")
            ext = ["-extfile", name + ".ext"]
        if dates is None:
            self.openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                         "-set_serial", str(abs(hash(name)) % 100000 + 2), "-days", "2", "-out", name + ".pem",
                         *ext)
            return
        # Past validity needs the ca command, which takes explicit dates.
        work = self.path(name + "-ca")
        os.mkdir(work)
        open(os.path.join(work, "index.txt"), "w").close()
        with open(os.path.join(work, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(work, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca = test\n[test]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                    "serial = %s/serial\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n"
                    "[leaf]\n%s\n" % (work, work, work, extension or "basicConstraints=CA:FALSE"))
        self.openssl("ca", "-batch", "-config", os.path.join(work, "ca.cnf"), "-cert", ca + ".pem", "-keyfile",
                     ca + ".key", "-in", name + ".csr", "-out", name + ".pem", "-startdate", dates[0],
                     "-enddate", dates[1], "-notext", "-extensions", "leaf")


class ListenAddress(unittest.TestCase):
    def test_listens_on_the_address_only_and_shows_it(self):
        for host, shown, other in (("127.0.0.1", "127.0.0.1", "::1"), ("::1", "[::1]", "127.0.0.1")):
            agent = Agent({"QELVA_AGENT_ADDRESS": host})
            try:
                self.assertEqual(agent.messages(), ["agent listening on %s:%d" % (shown, agent.port)])
                with connect(host, agent.port) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(read_response(s)[2], HEALTH_OK)
                with self.assertRaises(ConnectionRefusedError, msg=host):
                    connect(other, agent.port).close()
            finally:
                agent.close()
        # Another loopback address is another address.
        agent = Agent({"QELVA_AGENT_ADDRESS": "127.0.0.1"})
        try:
            with self.assertRaises(ConnectionRefusedError):
                connect("127.0.0.2", agent.port).close()
        finally:
            agent.close()

    def test_an_address_with_a_zone_listens_and_is_shown_with_it(self):
        # A link-local style zone on loopback: the host's own name for lo.
        agent = Agent({"QELVA_AGENT_ADDRESS": "::1%lo"})
        try:
            self.assertEqual(agent.messages(), ["agent listening on [::1%%lo]:%d" % agent.port])
            with connect("::1", agent.port) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(read_response(s)[2], HEALTH_OK)
            with self.assertRaises(ConnectionRefusedError):
                connect("127.0.0.1", agent.port).close()
        finally:
            agent.close()

    def test_bind_failure_names_the_address(self):
        holder = Agent({"QELVA_AGENT_ADDRESS": "127.0.0.1"})
        try:
            for host, shown in (("127.0.0.1", "127.0.0.1"), ("::ffff:127.0.0.1", "[::ffff:127.0.0.1]")):
                agent = Agent({"QELVA_AGENT_ADDRESS": host}, port=holder.port, wait=False)
                try:
                    self.assertEqual(agent.wait_exit(), 1)
                    address = "%s:%d" % (shown, holder.port)
                    self.assertEqual(agent.messages(), ["agent listening on " + address,
                                                        "listen tcp %s: bind: address already in use" % address])
                finally:
                    agent.close()
        finally:
            holder.close()

    def test_a_value_that_is_not_an_address_is_fatal(self):
        for value in ("localhost", " 127.0.0.1", "127.0.0.1:80", "[::1]", "1.2.3", "0x7f.1"):
            fatal_start(self, {"QELVA_AGENT_ADDRESS": value},
                        'QELVA_AGENT_ADDRESS: invalid value "%s": want an IPv4 or IPv6 address' % value)

    def test_empty_is_unset(self):
        agent = Agent({"QELVA_AGENT_ADDRESS": "", "QELVA_AGENT_ALLOW": ""})
        try:
            self.assertEqual(agent.messages(), ["agent listening on :%d" % agent.port])
            with connect("::1", agent.port) as s, connect("127.0.0.2", agent.port) as t:
                for c in (s, t):
                    c.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(read_response(c)[2], HEALTH_OK)
        finally:
            agent.close()


class EmptyIsUnset(unittest.TestCase):
    """Every opt-in setting set to the empty string, as the Windows installer writes one that was not given:
    the agent starts and serves plain HTTP exactly as with none set."""

    # More output than a limit would be likely to keep, so that an empty limit read as some default shows.
    SCRIPT = (b'{"check_id":"e","shell":"bash","script":"head -c 1100000 /dev/zero | tr \'\\\\0\' x; '
              b'printf err >&2","timeout_seconds":10}')

    def observe(self, settings):
        """The start-up line, /health on both families, a run's reply and every line logged after it."""
        agent = Agent(settings)
        try:
            seen = [agent.messages()]
            for host in ("127.0.0.1", "::1"):
                with connect(host, agent.port) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
                    seen.append(read_response(s)[2])
            with connect("127.0.0.1", agent.port) as s:
                s.sendall(post_run(b"HTTP/1.1", b"Connection: close\r\n", self.SCRIPT))
                seen.append(read_response(s)[:3:2])
            # A run's log line, were one written, comes with the reply; give it a moment.
            seen.append(agent.wait_message(lambda m: not m.startswith("agent listening"), seconds=0.5))
            return agent.port, seen
        finally:
            agent.close()

    def test_each_setting_alone_and_all_together(self):
        port, unset = self.observe({})
        listening = ["agent listening on :%d" % port]
        self.assertEqual(unset[0], listening)
        self.assertEqual(unset[1:3], [HEALTH_OK, HEALTH_OK])
        self.assertEqual(unset[3][1], b'{"check_id":"e","status":"success","stdout":"' + b"x" * 1100000
                         + b'","stderr":"err","exit_code":0}\n')
        self.assertEqual(unset[4], [])
        optional = SETTINGS[1:]
        for settings in [{name: ""} for name in optional] + [{name: "" for name in optional}]:
            with self.subTest(settings=sorted(settings)):
                port, seen = self.observe(settings)
                self.assertEqual(seen[0], ["agent listening on :%d" % port])
                self.assertEqual(seen[1:], unset[1:])


class AllowedSources(unittest.TestCase):
    def check(self, allow, allowed, refused):
        agent = Agent({"QELVA_AGENT_ALLOW": allow})
        try:
            for source in allowed:
                host = "::1" if ":" in source else "127.0.0.1"
                with connect(host, agent.port, source=source) as s:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(read_response(s)[2], HEALTH_OK, (allow, source))
            # Counted once a connection has been served: the agent listens
            # before its serving threads have opened their loops' descriptors.
            baseline = agent.lasting_descriptors()
            for source in refused:
                host = "::1" if ":" in source else "127.0.0.1"
                for _ in range(3):
                    with connect(host, agent.port, source=source) as s:
                        try:
                            s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                        except OSError:
                            pass
                        self.assertTrue(closed_without_bytes(s), (allow, source))
            shown = lambda s: "[%s]" % s if ":" in s else s
            for source in refused:
                line = "refused connection from %s: not in QELVA_AGENT_ALLOW" % shown(source)
                self.assertTrue(agent.wait_message(lambda m: m == line), agent.log())
            # Three refusals from one source within the minute: one line each.
            time.sleep(0.2)
            messages = agent.messages()
            self.assertEqual(messages[0], "agent listening on :%d" % agent.port)
            self.assertEqual(sorted(messages[1:]),
                             sorted("refused connection from %s: not in QELVA_AGENT_ALLOW" % shown(s)
                                    for s in refused))
            self.assertEqual(agent.lasting_descriptors(), baseline)
        finally:
            agent.close()

    def test_one_loopback_address_allowed_the_other_refused(self):
        self.check("127.0.0.1", ["127.0.0.1"], ["127.0.0.2"])

    def test_and_the_other_way_round(self):
        self.check("127.0.0.2/32", ["127.0.0.2"], ["127.0.0.1"])

    def test_blocks_and_ipv6(self):
        self.check("10.0.0.0/8, 127.0.0.0/31", ["127.0.0.1"], ["127.0.0.2", "::1"])
        self.check("::1", ["::1"], ["127.0.0.1"])

    def test_malformed_list_is_fatal_naming_the_entry(self):
        for value, entry in (("127.0.0.1, 10.0.0.0/33", "10.0.0.0/33"), ("localhost", "localhost"),
                             ("127.0.0.1;10.0.0.1", "127.0.0.1;10.0.0.1")):
            fatal_start(self, {"QELVA_AGENT_ALLOW": value},
                        'QELVA_AGENT_ALLOW: "%s" is not an address or a CIDR block' % entry)
        fatal_start(self, {"QELVA_AGENT_ALLOW": "127.0.0.1,"}, 'QELVA_AGENT_ALLOW: empty entry in "127.0.0.1,"')


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.certs = Certificates(cls.dir)
        c = cls.certs.path
        cls.settings = {"QELVA_AGENT_TLS_CERT": c("server.pem"), "QELVA_AGENT_TLS_KEY": c("server.key")}
        cls.mutual = dict(cls.settings, QELVA_AGENT_TLS_CLIENT_CA=c("ca.pem"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def curl(self, agent, *args, source=None, path="/health"):
        command = ["curl", "-sS", "--max-time", "10", "--cacert", self.certs.path("ca.pem")]
        if source:
            command += ["--interface", source]
        command += list(args) + ["https://127.0.0.1:%d%s" % (agent.port, path)]
        return subprocess.run(command, capture_output=True)

    def client_context(self, certificate="client"):
        context = ssl.create_default_context(cafile=self.certs.path("ca.pem"))
        if certificate:
            context.load_cert_chain(self.certs.path(certificate + ".pem"), self.certs.path(certificate + ".key"))
        return context

    def secure(self, agent, context, source=None):
        return context.wrap_socket(connect("127.0.0.1", agent.port, source=source), server_hostname="127.0.0.1")

    def test_curl_with_and_without_a_client_certificate(self):
        c = self.certs.path
        agent = Agent(self.mutual)
        try:
            ok = self.curl(agent, "--cert", c("client.pem"), "--key", c("client.key"))
            self.assertEqual((ok.returncode, ok.stdout), (0, HEALTH_OK), ok.stderr)
            run = self.curl(agent, "--cert", c("client.pem"), "--key", c("client.key"), "-d",
                            '{"check_id":"t","shell":"bash","script":"echo over tls","timeout_seconds":10}',
                            path="/run")
            self.assertEqual(run.stdout, b'{"check_id":"t","status":"success","stdout":"over tls","stderr":"",'
                                         b'"exit_code":0}\n', run.stderr)
            # Counted once a connection has been served (see AllowedSources).
            baseline = agent.lasting_descriptors()
            # Refused handshakes, each from a source of its own (one line per source a minute).
            refused = [
                ("127.0.0.3", [], "peer did not return a certificate"),
                ("127.0.0.4", ["--cert", c("stranger.pem"), "--key", c("stranger.key")],
                 "certificate verify failed: unable to get local issuer certificate"),
                ("127.0.0.5", ["--cert", c("expired-client.pem"), "--key", c("expired-client.key")],
                 "certificate verify failed: certificate has expired"),
                ("127.0.0.6", ["--cert", c("client.pem"), "--key", c("client.key"), "--tlsv1.1", "--tls-max", "1.1",
                               "--ciphers", "DEFAULT@SECLEVEL=0"], "unsupported protocol"),
            ]
            for source, args, reason in refused:
                failed = self.curl(agent, *args, source=source)
                self.assertNotEqual(failed.returncode, 0, (source, failed.stdout))
                self.assertEqual(failed.stdout, b"")
                prefix = "tls: handshake with %s:" % source
                found = agent.wait_message(lambda m: m.startswith(prefix))
                self.assertEqual(len(found), 1, agent.log())
                self.assertTrue(found[0].endswith(" failed: " + reason), found[0])
            # The same failure again from one source within the minute: no new line.
            self.curl(agent, source="127.0.0.3")
            time.sleep(0.3)
            self.assertEqual(len([m for m in agent.messages() if m.startswith("tls: handshake with 127.0.0.3:")]), 1)
            self.assertEqual(agent.lasting_descriptors(), baseline)
        finally:
            agent.close()

    def test_without_client_ca_any_client_is_served(self):
        agent = Agent(self.settings)
        try:
            ok = self.curl(agent)
            self.assertEqual((ok.returncode, ok.stdout), (0, HEALTH_OK), ok.stderr)
            # TLS 1.2 is spoken, with a forward-secret AEAD suite; older suites are not.
            ok12 = self.curl(agent, "--tls-max", "1.2")
            self.assertEqual((ok12.returncode, ok12.stdout), (0, HEALTH_OK), ok12.stderr)
            # Suites the certificate could serve but that are not AEAD ones.
            weak = self.curl(agent, "--tls-max", "1.2", "--ciphers",
                             "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384",
                             source="127.0.0.7")
            self.assertEqual(weak.returncode, 35, weak.stderr)
            context = self.client_context(None)
            context.maximum_version = ssl.TLSVersion.TLSv1_2
            with self.secure(agent, context) as s:
                name, version, _ = s.cipher()
                self.assertEqual(version, "TLSv1.2")
                self.assertTrue(name.startswith("ECDHE-ECDSA-") and ("GCM" in name or "CHACHA20" in name), name)
                self.assertIsNone(s.compression())
            with self.secure(agent, self.client_context(None)) as s:
                self.assertEqual(s.version(), "TLSv1.3")
        finally:
            agent.close()

    def test_renegotiation_is_refused(self):
        agent = Agent(self.settings)
        try:
            # The openssl client renegotiates on a line "R", then sends a request.
            client = subprocess.Popen(["openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:%d" % agent.port,
                                       "-CAfile", self.certs.path("ca.pem")], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            try:
                time.sleep(0.5)
                client.stdin.write(b"R\n")
                client.stdin.flush()
                time.sleep(0.5)
                client.stdin.write(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                client.stdin.flush()
                output, _ = client.communicate(timeout=10)
            except BrokenPipeError:
                output, _ = client.communicate(timeout=10)
            finally:
                if client.poll() is None:
                    client.kill()
                    client.wait()
            self.assertIn(b"RENEGOTIATING", output)
            self.assertIn(b"no renegotiation", output)
            self.assertNotIn(HEALTH_OK, output)
        finally:
            agent.close()

    def test_the_chain_after_the_certificate_is_sent(self):
        c = self.certs.path
        agent = Agent({"QELVA_AGENT_TLS_CERT": c("chained-server-chain.pem"),
                       "QELVA_AGENT_TLS_KEY": c("chained-server.key")})
        try:
            # The client knows the root only.
            ok = self.curl(agent)
            self.assertEqual((ok.returncode, ok.stdout), (0, HEALTH_OK), ok.stderr)
        finally:
            agent.close()
        # Without the intermediate in the file, the same client cannot verify it.
        agent = Agent({"QELVA_AGENT_TLS_CERT": c("chained-server.pem"), "QELVA_AGENT_TLS_KEY": c("chained-server.key")})
        try:
            self.assertEqual(self.curl(agent).returncode, 60)
        finally:
            agent.close()

    def test_a_kept_alive_connection_ends_with_close_notify(self):
        agent = Agent(self.settings)
        try:
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                context = self.client_context(None)
                context.minimum_version = context.maximum_version = version
                s = self.secure(agent, context)
                try:
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                    status, fields, body = read_response(s)
                    self.assertEqual((status, body), ("HTTP/1.1 200 OK", HEALTH_OK))
                    self.assertNotIn("connection", fields)
                    # The client ends the session and waits for the agent's
                    # close_notify in return (RFC 8446, 6.1).
                    plain = s.unwrap()
                    self.assertEqual(plain.recv(1), b"", version)
                    plain.close()
                finally:
                    s.close()
        finally:
            agent.close()

    def test_a_connection_the_agent_ends_ends_with_close_notify(self):
        # Its own close, asked for by the client or for a request it refuses:
        # close_notify comes before the TCP end, so that a client that does
        # not take a bare end for a clean one (suppress_ragged_eofs off) reads
        # the reply as whole.
        requests = [(b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"),
                    (b"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header")]
        agent = Agent(self.settings)
        try:
            for version in (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3):
                for request, status in requests:
                    with self.subTest(version=version.name, status=status):
                        self.ends_with_close_notify(agent, version, request, status)
        finally:
            agent.close()

    def ends_with_close_notify(self, agent, version, request, status):
        context = self.client_context(None)
        context.minimum_version = context.maximum_version = version
        with context.wrap_socket(connect("127.0.0.1", agent.port), server_hostname="127.0.0.1",
                                 suppress_ragged_eofs=False) as s:
            s.sendall(request)
            received = b""
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    received += chunk
            except ssl.SSLEOFError:
                self.fail("the TCP connection ended without close_notify after %r" % received)
            self.assertTrue(received.startswith(status.encode() + b"\r\n"), received)

    def test_a_client_leaving_mid_handshake_is_logged_as_gone(self):
        agent = Agent(self.settings)
        try:
            # A port probe that sends nothing is no handshake and is not logged.
            connect("127.0.0.1", agent.port, source="127.0.0.8").close()
            # A client that sends its hello and leaves without a word.
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            hello = self.client_context(None).wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
            with self.assertRaises(ssl.SSLWantReadError):
                hello.do_handshake()
            with connect("127.0.0.1", agent.port, source="127.0.0.9") as s:
                s.sendall(outgoing.read())
                s.shutdown(socket.SHUT_WR)
                self.assertTrue(s.recv(65536))  # the agent's half of the handshake
            found = agent.wait_message(lambda m: m.startswith("tls: handshake with 127.0.0.9:"))
            self.assertEqual(len(found), 1, agent.log())
            self.assertTrue(found[0].endswith(" failed: connection closed"), found[0])
            self.assertEqual([m for m in agent.messages() if "127.0.0.8" in m], [])
        finally:
            agent.close()

    def test_plain_http_to_the_tls_port_gets_no_reply(self):
        agent = Agent(self.settings)
        try:
            with connect("127.0.0.1", agent.port) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertTrue(closed_without_bytes(s))
        finally:
            agent.close()

    def test_start_up_failures(self):
        c = self.certs.path
        with open(c("garbage.pem"), "w") as f:
            f.write("not a certificate\n")
        missing = c("missing.pem")
        cases = [
            ({"QELVA_AGENT_TLS_CERT": missing, "QELVA_AGENT_TLS_KEY": c("server.key")},
             "QELVA_AGENT_TLS_CERT: open %s: no such file or directory" % missing),
            ({"QELVA_AGENT_TLS_CERT": c("server.pem"), "QELVA_AGENT_TLS_KEY": missing},
             "QELVA_AGENT_TLS_KEY: open %s: no such file or directory" % missing),
            ({"QELVA_AGENT_TLS_CERT": c("server.pem"), "QELVA_AGENT_TLS_KEY": c("unrelated.key")},
             "QELVA_AGENT_TLS_KEY: %s: the key does not belong to the certificate in %s"
             % (c("unrelated.key"), c("server.pem"))),
            ({"QELVA_AGENT_TLS_CERT": c("expired-server.pem"), "QELVA_AGENT_TLS_KEY": c("expired-server.key")},
             "QELVA_AGENT_TLS_CERT: %s: the certificate expired on 2020-01-02 00:00:00 UTC" % c("expired-server.pem")),
            ({"QELVA_AGENT_TLS_CERT": c("future-server.pem"), "QELVA_AGENT_TLS_KEY": c("future-server.key")},
             "QELVA_AGENT_TLS_CERT: %s: the certificate is not valid before 2099-01-01 00:00:00 UTC"
             % c("future-server.pem")),
            ({"QELVA_AGENT_TLS_CERT": c("garbage.pem"), "QELVA_AGENT_TLS_KEY": c("server.key")},
             "QELVA_AGENT_TLS_CERT: %s: no PEM certificate" % c("garbage.pem")),
            ({"QELVA_AGENT_TLS_CERT": c("server.pem"), "QELVA_AGENT_TLS_KEY": c("garbage.pem")},
             "QELVA_AGENT_TLS_KEY: %s: no unencrypted PEM private key" % c("garbage.pem")),
            (dict(self.settings, QELVA_AGENT_TLS_CLIENT_CA=c("garbage.pem")),
             "QELVA_AGENT_TLS_CLIENT_CA: %s: no PEM certificate" % c("garbage.pem")),
            (dict(self.settings, QELVA_AGENT_TLS_CLIENT_CA=missing),
             "QELVA_AGENT_TLS_CLIENT_CA: open %s: no such file or directory" % missing),
            ({"QELVA_AGENT_TLS_CERT": c("server.pem")},
             "QELVA_AGENT_TLS_KEY: not set, while QELVA_AGENT_TLS_CERT is; TLS needs a certificate and its key"),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")},
             "QELVA_AGENT_TLS_CERT: not set, while other TLS settings are; TLS needs a certificate and its key"),
            (dict(self.settings, QELVA_AGENT_TLS_THUMBPRINT="00" * 20),
             "QELVA_AGENT_TLS_THUMBPRINT: the machine certificate store is Windows' own; on this host name PEM "
             "files in QELVA_AGENT_TLS_CERT and QELVA_AGENT_TLS_KEY"),
        ]
        if os.geteuid() != 0:  # root reads any file
            os.chmod(c("garbage.pem"), 0)
            cases.append(({"QELVA_AGENT_TLS_CERT": c("garbage.pem"), "QELVA_AGENT_TLS_KEY": c("server.key")},
                          "QELVA_AGENT_TLS_CERT: open %s: permission denied" % c("garbage.pem")))
        for settings, fatal in cases:
            fatal_start(self, settings, fatal)

    def test_serving_rules_hold_inside_tls(self):
        agent = Agent(self.mutual)
        try:
            for row in SERVING_ROWS:
                with self.subTest(row=row[0]):
                    self.serve_row(agent, *row)
            # A second request on the same connection, and an idle wait between them.
            with self.secure(agent, self.client_context()) as s:
                for _ in range(3):
                    s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                    self.assertEqual(read_response(s)[2], HEALTH_OK)
                    time.sleep(0.1)
                # Pipelined: both answered, in order.
                s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\nGET /run HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(read_response(s)[0], "HTTP/1.1 200 OK")
                self.assertEqual(read_response(s)[0], "HTTP/1.1 405 Method Not Allowed")
        finally:
            agent.close()

    def serve_row(self, agent, name, request, status, connection, closes, body=None, after_continue=None):
        with self.secure(agent, self.client_context()) as s:
            s.sendall(request)
            if after_continue is not None:
                interim = read_response(s, head_only=True)
                self.assertEqual(interim[0], "HTTP/1.1 100 Continue", name)
                s.sendall(after_continue)
            reply = read_response(s, head_only=request.startswith(b"HEAD "))
            self.assertIsNotNone(reply, name)
            self.assertEqual(reply[0], status, name)
            self.assertEqual(reply[1].get("connection"), connection, name)
            if body is not None:
                self.assertEqual(reply[2], body, name)
            if closes:
                self.assertTrue(closed_without_bytes(s), name)
            else:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
                self.assertEqual(read_response(s)[2], HEALTH_OK, name)


HEAD_LIMIT = 1048576 + 4096
DISCARD_LIMIT = 262144
CHECK_ID_REQUIRED = b'{"error":"check_id is required"}\n'
INVALID_JSON = b'{"error":"invalid JSON body"}\n'
CHUNKED = b"Transfer-Encoding: chunked\r\n"


def chunk_line(size, length):
    line = b"%x;a=" % size
    return line + b"b" * (length - len(line) - 2) + b"\r\n"


def post_run(version, fields, body):
    return (b"POST /run " + version + b"\r\nHost: a\r\n" + fields + b"Content-Length: %d\r\n\r\n" % len(body)
            + body)


# The rows of the plain serving table that bear on framing, persistence and
# the fixed replies, the same bytes over TLS: name, request, status line,
# Connection field, whether the connection closes, body, bytes sent after
# "100 Continue".
SERVING_ROWS = [
    ("Health", b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", None, False, HEALTH_OK),
    ("HeadHealth", b"HEAD /health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", None, False, b""),
    ("Redirect", b"GET //health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 301 Moved Permanently", None, False),
    ("NotFound", b"GET /Health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found", None, False,
     b"404 page not found\n"),
    ("ChunkLineAtLimit", b"POST /run HTTP/1.1\r\nHost: a\r\n" + CHUNKED + b"\r\n" + chunk_line(2, 4096)
     + b"{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", None, False, CHECK_ID_REQUIRED),
    ("ChunkLineOverLimit", b"POST /run HTTP/1.1\r\nHost: a\r\n" + CHUNKED + b"\r\n" + chunk_line(2, 4097)
     + b"{}\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request", "close", True, INVALID_JSON),
    ("TrailerOverLimitOnAnotherRoute", b"POST /health HTTP/1.1\r\nHost: a\r\n" + CHUNKED + b"\r\n0\r\nX-Pad:"
     + b"t" * (HEAD_LIMIT + 1 - 10) + b"\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", "close", True,
     b"Method Not Allowed\n"),
    ("CloseAmongTokensAnyCase", b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: foo,\t CLOSE ,bar\r\n\r\n",
     "HTTP/1.1 200 OK", "close", True),
    ("Plain10", b"GET /health HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", None, True, HEALTH_OK),
    ("KeepAlive10", b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "keep-alive",
     False, HEALTH_OK),
    ("KeepAlive10ReplyOfUnknownLength",
     post_run(b"HTTP/1.0", b"Connection: keep-alive\r\n",
              b'{"check_id":"l","shell":"bash","script":"head -c 3000 /dev/zero | tr \'\\\\0\' x",'
              b'"timeout_seconds":10}'), "HTTP/1.0 200 OK", None, True),
    ("ChunkedReplyOver2048", post_run(b"HTTP/1.1", b"",
                                      b'{"check_id":"l","shell":"bash","script":"head -c 3000 /dev/zero | tr '
                                      b'\'\\\\0\' x","timeout_seconds":10}'), "HTTP/1.1 200 OK", None, False),
    ("UnreadAfterValueAtLimit", post_run(b"HTTP/1.1", b"", b"{}" + b" " * DISCARD_LIMIT),
     "HTTP/1.1 400 Bad Request", None, False, CHECK_ID_REQUIRED),
    ("UnreadAfterValueOverLimit", b"POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: %d\r\n\r\n{}"
     % (2 + DISCARD_LIMIT + 1), "HTTP/1.1 400 Bad Request", "close", True, CHECK_ID_REQUIRED),
    ("ContinueBodyReadToItsEnd", b"POST /run HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2"
     b"\r\n\r\n", "HTTP/1.1 400 Bad Request", None, False, CHECK_ID_REQUIRED, b"{}"),
    ("ContinueBodyWithOneByteUnread", b"POST /run HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
     b"Content-Length: 3\r\n\r\n", "HTTP/1.1 400 Bad Request", "close", True, CHECK_ID_REQUIRED, b"{} "),
    ("OtherExpectation", b"GET /health HTTP/1.1\r\nHost: a\r\nExpect: x\r\n\r\n",
     "HTTP/1.1 417 Expectation Failed", "close", True),
    ("CodingBeforeLength", b"POST /run HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n"
     b"Content-Length: 2\r\n\r\n{}", "HTTP/1.1 501 Not Implemented", "close", True,
     b"Unsupported transfer encoding"),
    ("ChunkedBesideLength", b"POST /run HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nTransfer-Encoding: chunked"
     b"\r\n\r\n{}", "HTTP/1.1 400 Bad Request", "close", True, b"400 Bad Request"),
    ("MissingHost", b"GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header",
     "close", True, b"400 Bad Request: missing required Host header"),
    ("Version2", b"GET /health HTTP/2.0\r\nHost: a\r\n\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version", "close", True),
    ("HeadTooLarge", b"GET /health HTTP/1.1\r\nHost: a\r\nX: " + b"x" * HEAD_LIMIT + b"\r\n\r\n",
     "HTTP/1.1 431 Request Header Fields Too Large", "close", True, b"431 Request Header Fields Too Large"),
    ("CrlfsBeforeTheFirstRequest", b"\r\n\r\nGET /health HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK", None,
     False, HEALTH_OK),
]


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
