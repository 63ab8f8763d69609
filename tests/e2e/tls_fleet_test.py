"""TLS for a fleet, against the built agent with real clients (Python's ssl module, curl, openssl s_client) and
certificates made here with the openssl command: handshakes held to a deadline and capped per source and in all,
client certificates that must be for client authentication, trusted intermediates, the verification depth, CRLs,
key files kept from other users, files re-read when they change, and the caller named in the run log line.

Usage: tls_fleet_test.py AGENT_BINARY
"""

import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import access_test  # noqa: E402  (the agent, its log and the certificates, shared with the access tests)
from access_test import CLIENT_AUTH, HEALTH_OK, Agent, Certificates, closed_without_bytes, connect, fatal_start  # noqa: E402

CA_EXT = "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign"


class FleetCertificates(Certificates):
    """The access tests' certificates, and: clients without an extended key usage or with the server's only, a
    client of the intermediate CA, one three CAs below the root, a CA whose CRL revokes one of its two clients, an
    expired CA, a server key too weak for security level 2."""

    def __init__(self, directory):
        super().__init__(directory)
        self.make_leaf("plain-client", "ca")
        self.make_leaf("server-auth-client", "ca", "extendedKeyUsage=serverAuth")
        self.make_leaf("inter-client", "intermediate", CLIENT_AUTH)
        self.make_leaf("inter2", "intermediate", CA_EXT)
        self.make_leaf("inter3", "inter2", CA_EXT)
        self.make_leaf("deep-client", "inter3", CLIENT_AUTH)
        self.concatenate("deep-client-chain.pem", "deep-client.pem", "inter3.pem", "inter2.pem", "intermediate.pem")
        self.make_leaf("expired-ca", "ca", CA_EXT, dates=("20200101000000Z", "20200102000000Z"))
        # The revoking CAs keep the openssl ca command's database.
        self.make_ca("crl-ca")
        self.make_leaf("kept-client", "crl-ca", CLIENT_AUTH)
        self.make_leaf("revoked-client", "crl-ca", CLIENT_AUTH)
        self.crl_ca("crl-ca", "-revoke", "revoked-client.pem")
        self.crl_ca("crl-ca", "-gencrl", "-out", "crl.pem")
        # One that is out of date a second after it is made.
        self.crl_ca("crl-ca", "-gencrl", "-crlsec", "1", "-out", "stale-crl.pem")
        # The intermediate's, for a bundle that trusts the intermediate as it stands.
        self.make_leaf("inter-revoked-client", "intermediate", CLIENT_AUTH)
        self.crl_ca("intermediate", "-revoke", "inter-revoked-client.pem")
        self.crl_ca("intermediate", "-gencrl", "-out", "intermediate-crl.pem")
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "weak.key")
        os.chmod(self.path("weak.key"), 0o600)
        self.openssl("req", "-new", "-key", "weak.key", "-out", "weak.csr", "-subj", "/CN=weak")
        self.openssl("x509", "-req", "-in", "weak.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "99",
                     "-days", "2", "-out", "weak.pem")

    def crl_ca(self, ca, *args):
        """The openssl ca command as `ca`, with a database of its own."""
        work = self.path(ca + "-db")
        config = os.path.join(work, "ca.cnf")
        if not os.path.exists(work):
            os.mkdir(work)
            open(os.path.join(work, "index.txt"), "w").close()
            with open(os.path.join(work, "crlnumber"), "w") as f:
                f.write("01\n")
            with open(config, "w") as f:
                f.write("[ca]\ndefault_ca = t\n[t]\ndatabase = %s/index.txt\ncrlnumber = %s/crlnumber\n"
                        "default_md = sha256\ndefault_crl_days = 1\n" % (work, work))
        self.openssl("ca", "-config", config, "-cert", ca + ".pem", "-keyfile", ca + ".key", *args)

    def concatenate(self, out, *names):
        with open(self.path(out), "w") as target:
            for name in names:
                with open(self.path(name)) as f:
                    target.write(f.read())

    def sha256(self, name):
        done = subprocess.run(["openssl", "x509", "-in", self.path(name), "-noout", "-fingerprint", "-sha256"],
                              capture_output=True, check=True, text=True)
        return done.stdout.strip().split("=", 1)[1].replace(":", "").lower()

    def der(self, name):
        with open(self.path(name)) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())


def health(agent, context, source):
    """The reply to GET /health over a new TLS connection from `source`, or the client's exception."""
    try:
        with context.wrap_socket(connect("127.0.0.1", agent.port, source=source),
                                 server_hostname="127.0.0.1") as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return data
                data += chunk
    except (ssl.SSLError, OSError) as e:
        return e


def client_hello():
    """The bytes of a TLS ClientHello, and nothing after it."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    hello = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        hello.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def sanitized():
    """Whether the agent is built with AddressSanitizer or ThreadSanitizer."""
    with open(access_test.AGENT, "rb") as f:
        binary = f.read()
    return b"__asan_init" in binary or b"__tsan_init" in binary


def rss_kib(pid, field="RssAnon"):
    """The agent's resident memory of its own (its heap, its stacks), not the library pages it has touched."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.certs = FleetCertificates(cls.dir)
        c = cls.certs.path
        cls.server = {"QELVA_AGENT_TLS_CERT": c("server.pem"), "QELVA_AGENT_TLS_KEY": c("server.key")}
        cls.mutual = dict(cls.server, QELVA_AGENT_TLS_CLIENT_CA=c("ca.pem"))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def context(self, certificate=None, chain=None):
        context = ssl.create_default_context(cafile=self.certs.path("ca.pem"))
        if certificate:
            context.load_cert_chain(self.certs.path(chain or certificate + ".pem"),
                                    self.certs.path(certificate + ".key"))
        return context

    def test_client_certificates(self):
        c = self.certs.path
        unsuitable = "certificate verify failed: unsuitable certificate purpose"
        # (settings beyond the server's, client certificate, its chain file, None: served, or the reason logged)
        rows = [
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")}, "client", None, None),
            # No extended key usage at all: any certificate of the CA, an agent's own among them.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")}, "plain-client", None, unsuitable),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")}, "server-auth-client", None, unsuitable),
            # An intermediate CA in the bundle is trusted as it stands.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("intermediate.pem")}, "inter-client", None, None),
            # Python's client sends the root along with its certificate; the root is not in the bundle.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("intermediate.pem")}, "client", None,
             "certificate verify failed: self-signed certificate in certificate chain"),
            # Three CAs between the client and the root: the default depth takes them, a smaller one does not.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")}, "deep-client", "deep-client-chain.pem", None),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem"), "QELVA_AGENT_TLS_VERIFY_DEPTH": "3"}, "deep-client",
             "deep-client-chain.pem", None),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem"), "QELVA_AGENT_TLS_VERIFY_DEPTH": "2"}, "deep-client",
             "deep-client-chain.pem", "certificate verify failed: certificate chain too long"),
            # Revocation.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("crl-ca.pem"), "QELVA_AGENT_TLS_CRL": c("crl.pem")}, "kept-client",
             None, None),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("crl-ca.pem"), "QELVA_AGENT_TLS_CRL": c("crl.pem")}, "revoked-client",
             None, "certificate verify failed: certificate revoked"),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("crl-ca.pem")}, "revoked-client", None, None),
            # A trusted intermediate needs its own CRL only, not its issuer's.
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("intermediate.pem"), "QELVA_AGENT_TLS_CRL": c("intermediate-crl.pem")},
             "inter-client", None, None),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("intermediate.pem"), "QELVA_AGENT_TLS_CRL": c("intermediate-crl.pem")},
             "inter-revoked-client", None, "certificate verify failed: certificate revoked"),
        ]
        for number, (settings, certificate, chain, reason) in enumerate(rows):
            with self.subTest(settings=settings, certificate=certificate):
                agent = Agent(dict(self.server, **settings))
                try:
                    source = "127.0.2.%d" % (number + 1)
                    got = health(agent, self.context(certificate, chain), source)
                    if reason is None:
                        self.assertIsInstance(got, bytes, agent.log())
                        self.assertTrue(got.endswith(HEALTH_OK), got)
                        continue
                    self.assertNotIsInstance(got, bytes, got)
                    prefix = "tls: handshake with %s:" % source
                    found = agent.wait_message(lambda m: m.startswith(prefix))
                    self.assertEqual(len(found), 1, agent.log())
                    self.assertTrue(found[0].endswith(" failed: " + reason), found[0])
                finally:
                    agent.close()

    def test_start_up_refusals(self):
        c = self.certs.path
        self.certs.concatenate("ca-and-key.pem", "ca.pem", "ca.key")
        self.certs.concatenate("ca-and-crl.pem", "ca.pem", "crl.pem")
        self.certs.concatenate("two-cas.pem", "ca.pem", "crl-ca.pem")
        for name, mode in (("open.key", 0o644), ("writable.key", 0o602), ("group.key", 0o640),
                           ("other-group.key", 0o600)):
            shutil.copy(c("server.key"), c(name))
            os.chmod(c(name), mode)
        os.chown(c("group.key"), -1, 65534)
        os.chown(c("other-group.key"), -1, 65534)
        with open(c("lax-openssl.cnf"), "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = lax\n"
                    "[lax]\nCipherString = DEFAULT@SECLEVEL=0\n")
        time.sleep(1.2)  # stale-crl.pem is out of date by now
        group = subprocess.run(["getent", "group", "65534"], capture_output=True, text=True).stdout.split(":")[0]
        own = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
        crl_ca = {"QELVA_AGENT_TLS_CLIENT_CA": c("crl-ca.pem")}
        rows = [
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca-and-key.pem")},
             'QELVA_AGENT_TLS_CLIENT_CA: %s: PEM block 2 is "PRIVATE KEY", not a certificate; a private key has no '
             'place here, and one that was stored with the bundle should be replaced' % c("ca-and-key.pem")),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("ca-and-crl.pem")},
             'QELVA_AGENT_TLS_CLIENT_CA: %s: PEM block 2 is "X509 CRL", not a certificate; the bundle holds CA '
             'certificates only (CRLs go in QELVA_AGENT_TLS_CRL)' % c("ca-and-crl.pem")),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("expired-ca.pem")},
             "QELVA_AGENT_TLS_CLIENT_CA: %s: every CA certificate in it has expired" % c("expired-ca.pem")),
            (dict(crl_ca, QELVA_AGENT_TLS_CRL=c("ca.pem")),
             'QELVA_AGENT_TLS_CRL: %s: PEM block 1 is "CERTIFICATE", not a CRL; the file holds CRLs only' % c("ca.pem")),
            ({"QELVA_AGENT_TLS_CRL": c("crl.pem")},
             "QELVA_AGENT_TLS_CRL: set without QELVA_AGENT_TLS_CLIENT_CA; the CRLs revoke client certificates, "
             "which only a client CA asks for"),
            ({"QELVA_AGENT_TLS_CLIENT_CA": c("two-cas.pem"), "QELVA_AGENT_TLS_CRL": c("crl.pem")},
             "QELVA_AGENT_TLS_CRL: %s: no CRL of /CN=ca, a CA of QELVA_AGENT_TLS_CLIENT_CA; every CA there needs "
             "its CRL" % c("crl.pem")),
            ({"QELVA_AGENT_TLS_KEY": c("open.key")},
             "QELVA_AGENT_TLS_KEY: %s: the key file is readable by every user (mode 0644); mend with chmod 0640 %s"
             % (c("open.key"), c("open.key"))),
            ({"QELVA_AGENT_TLS_KEY": c("writable.key")},
             "QELVA_AGENT_TLS_KEY: %s: the key file is writable by every user (mode 0602); mend with chmod 0640 %s"
             % (c("writable.key"), c("writable.key"))),
            ({"QELVA_AGENT_TLS_KEY": c("group.key")},
             "QELVA_AGENT_TLS_KEY: %s: the key file is open to group %s (mode 0640), not the agent's; mend with "
             "chgrp %s %s, or chmod 0600 %s" % (c("group.key"), group, own, c("group.key"), c("group.key"))),
            # The security level is the agent's own, not the host's configuration's.
            ({"QELVA_AGENT_TLS_CERT": c("weak.pem"), "QELVA_AGENT_TLS_KEY": c("weak.key"),
              "OPENSSL_CONF": c("lax-openssl.cnf")},
             "QELVA_AGENT_TLS_CERT: %s: ee key too small" % c("weak.pem")),
        ]
        stale = dict(crl_ca, QELVA_AGENT_TLS_CRL=c("stale-crl.pem"))
        for settings, fatal in rows:
            fatal_start(self, dict(self.server, **settings), fatal)
        # The date in the line is the CRL's own.
        agent = Agent(dict(self.server, **stale), wait=False)
        try:
            self.assertEqual(agent.wait_exit(), 1)
            lines = agent.messages()
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith("QELVA_AGENT_TLS_CRL: %s: the CRL of /CN=crl-ca is out of date since "
                                                % c("stale-crl.pem")), lines[0])
            self.assertTrue(lines[0].endswith(" UTC; fetch a current one from its CA"), lines[0])
        finally:
            agent.close()
        # A key file shared with no group, whatever its group, is the agent's alone.
        agent = Agent(dict(self.server, QELVA_AGENT_TLS_KEY=c("other-group.key")))
        agent.close()

    def test_the_server_sends_its_own_chain_only(self):
        c = self.certs.path
        for settings, want in ((self.mutual, 1),
                               ({"QELVA_AGENT_TLS_CERT": c("chained-server-chain.pem"),
                                 "QELVA_AGENT_TLS_KEY": c("chained-server.key"),
                                 "QELVA_AGENT_TLS_CLIENT_CA": c("ca.pem")}, 2)):
            agent = Agent(settings)
            try:
                done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % agent.port, "-showcerts",
                                       "-cert", c("client.pem"), "-key", c("client.key")],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                # The client CA (here also the server's issuer) is never sent along.
                self.assertEqual(done.stdout.count("-----BEGIN CERTIFICATE-----"), want, done.stdout)
            finally:
                agent.close()

    def test_a_handshake_has_a_deadline(self):
        agent = Agent(dict(self.mutual, QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT="2"))
        try:
            hello = client_hello()
            for source, send in (("127.0.3.1", b""), ("127.0.3.2", hello)):
                with connect("127.0.0.1", agent.port, source=source) as s:
                    started = time.monotonic()
                    if send:
                        s.sendall(send)
                        s.settimeout(10)
                        self.assertTrue(s.recv(65536))  # the agent's half, then it waits for ours
                    self.assertTrue(closed_without_bytes(s, within=12), source)
                    waited = time.monotonic() - started
                    # Never before the deadline (measured from before the agent accepted).
                    self.assertGreaterEqual(waited, 1.9, source)
                    self.assertLess(waited, 12, source)
                found = agent.wait_message(lambda m: m.startswith("tls: handshake with %s:" % source))
                self.assertEqual(len(found), 1, agent.log())
                self.assertTrue(found[0].endswith(" failed: no handshake within 2s"), found[0])
        finally:
            agent.close()

    def test_stalled_handshakes_do_not_lock_the_controller_out(self):
        c = self.certs.path
        agent = Agent(dict(self.mutual, QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT="3"))
        stalled = []
        try:
            # Connections are dealt to the serving loops in turn: each loop (its thread's stack and heap) has
            # served a handshake before the measure is taken.
            for _ in range(2 * (os.cpu_count() or 1) + 2):
                self.assertTrue(health(agent, self.context("client"), "127.0.0.1").endswith(HEALTH_OK))
            descriptors, rss = agent.lasting_descriptors(), rss_kib(agent.process.pid)
            hello = client_hello()
            sources = ["127.0.4.%d" % i for i in range(1, 9)]
            # 8 sources, 300 connections each: some send their hello and stop there, the rest send nothing.
            for round_ in range(300):
                for source in sources:
                    s = connect("127.0.0.1", agent.port, source=source)
                    if round_ % 3 == 0:
                        s.sendall(hello)
                    stalled.append(s)
            # The controller from its own address is served, well within its time.
            started = time.monotonic()
            ok = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", c("ca.pem"), "--cert",
                                 c("client.pem"), "--key", c("client.key"), "--interface", "127.0.0.1",
                                 "https://127.0.0.1:%d/health" % agent.port], capture_output=True)
            self.assertEqual((ok.returncode, ok.stdout), (0, HEALTH_OK), ok.stderr)
            self.assertLess(time.monotonic() - started, 3, "the controller waited")
            # At most 16 handshakes a source were let in: the agent holds no more descriptors than that.
            self.assertLessEqual(agent.descriptors(), descriptors + 16 * len(sources) + 4)
            for source in sources:
                found = agent.wait_message(lambda m: m.startswith("refused connection from %s:" % source) or
                                           m == "refused connection from %s: 16 TLS handshakes from this source "
                                                "in progress already" % source)
                self.assertEqual(found, ["refused connection from %s: 16 TLS handshakes from this source in "
                                         "progress already" % source], agent.log())
            # Past the deadline, everything is given back.
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and agent.descriptors() > descriptors:
                time.sleep(0.1)
            self.assertEqual(agent.lasting_descriptors(), descriptors)
            # A sanitizer's allocator keeps what is freed in quarantine: memory says nothing there.
            if not sanitized():
                after = rss_kib(agent.process.pid)
                self.assertLess(after, rss + 1024, "memory kept after the deadline: %d KiB, was %d KiB" % (after, rss))
            self.assertTrue(health(agent, self.context("client"), "127.0.4.1").endswith(HEALTH_OK))
        finally:
            for s in stalled:
                s.close()
            agent.close()

    def test_the_cap_in_all(self):
        agent = Agent(dict(self.mutual, QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT="30"))
        stalled = []
        try:
            for i in range(64):
                for _ in range(16):
                    stalled.append(connect("127.0.0.1", agent.port, source="127.0.5.%d" % (i + 1)))
            time.sleep(0.5)
            late = connect("127.0.0.1", agent.port, source="127.0.6.1")
            stalled.append(late)
            self.assertTrue(closed_without_bytes(late, within=10))
            found = agent.wait_message(lambda m: m.startswith("refused connection from 127.0.6.1"))
            self.assertEqual(found, ["refused connection from 127.0.6.1: 1024 TLS handshakes in progress already"])
            # One given back is a place for the next.
            stalled.pop(0).close()
            time.sleep(0.5)
            self.assertTrue(health(agent, self.context("client"), "127.0.6.2").endswith(HEALTH_OK))
        finally:
            for s in stalled:
                s.close()
            agent.close()

    def test_the_run_log_names_the_caller(self):
        c = self.certs.path
        run = '{"check_id":"c1","shell":"bash","script":"true","timeout_seconds":10}'
        rows = [
            (self.mutual, ["--cert", c("client.pem"), "--key", c("client.key")],
             ' client="CN=client" client_sha256=%s check_id="c1" ' % self.certs.sha256("client.pem")),
            (self.server, [], ' check_id="c1" '),
        ]
        for settings, args, fields in rows:
            agent = Agent(dict(settings, QELVA_AGENT_LOG_RUNS="1"))
            try:
                done = subprocess.run(["curl", "-sS", "--max-time", "10", "--cacert", c("ca.pem"), *args, "-d", run,
                                       "https://127.0.0.1:%d/run" % agent.port], capture_output=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                found = agent.wait_message(lambda m: m.startswith("run "))
                self.assertEqual(len(found), 1, agent.log())
                self.assertRegex(found[0], r"^run peer=127\.0\.0\.1:\d+" + fields.replace(".", r"\.") + "shell=")
                if "client=" not in fields:
                    self.assertNotIn("client", found[0])
            finally:
                agent.close()

    def test_renewed_files_are_used_by_new_connections(self):
        c = self.certs.path
        live = os.path.join(self.dir, "live")
        os.mkdir(live)
        for name in ("server.pem", "server.key"):
            shutil.copy(c(name), os.path.join(live, name))
        self.certs.make_leaf("renewed-server", "ca", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost")
        agent = Agent(dict(self.mutual, QELVA_AGENT_TLS_CERT=os.path.join(live, "server.pem"),
                           QELVA_AGENT_TLS_KEY=os.path.join(live, "server.key")))
        try:
            old, new = self.certs.der("server.pem"), self.certs.der("renewed-server.pem")
            kept = self.context("client").wrap_socket(connect("127.0.0.1", agent.port), server_hostname="127.0.0.1")
            self.assertEqual(kept.getpeercert(binary_form=True), old)
            # A renewal tool writes beside the files and renames over them.
            for name, source in (("server.key", "renewed-server.key"), ("server.pem", "renewed-server.pem")):
                shutil.copy(c(source), os.path.join(live, name + ".new"))
                os.chmod(os.path.join(live, name + ".new"), 0o600)
                os.rename(os.path.join(live, name + ".new"), os.path.join(live, name))
            seen = None
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                with self.context("client").wrap_socket(connect("127.0.0.1", agent.port),
                                                        server_hostname="127.0.0.1") as s:
                    seen = s.getpeercert(binary_form=True)
                if seen == new:
                    break
                time.sleep(0.2)
            self.assertEqual(seen, new, agent.log())
            self.assertTrue(agent.wait_message(lambda m: m == "tls: the TLS files changed; new connections use them"))
            # The connection that was up keeps its credentials and is still served.
            kept.sendall(b"GET /health HTTP/1.1\r\nHost: a\r\n\r\n")
            self.assertTrue(kept.recv(65536).endswith(HEALTH_OK))
            kept.close()
            # A file half written keeps the set in use, and says why once.
            with open(c("server.pem")) as f:
                text = f.read()
            with open(os.path.join(live, "server.pem"), "w") as f:
                f.write(text[:len(text) // 2])
            refused = lambda m: m.startswith("tls: the TLS files changed but cannot be used, the ones loaded before "
                                             "stay in use: QELVA_AGENT_TLS_CERT: ")
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                with self.context("client").wrap_socket(connect("127.0.0.1", agent.port),
                                                        server_hostname="127.0.0.1") as s:
                    self.assertEqual(s.getpeercert(binary_form=True), new)
                time.sleep(0.2)
            self.assertEqual(len([m for m in agent.messages() if refused(m)]), 1, agent.log())
        finally:
            agent.close()


if __name__ == "__main__":
    access_test.AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
