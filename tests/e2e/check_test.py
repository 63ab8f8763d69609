"""qelva-agent --check against the built agent: every setting read and the TLS files loaded as start-up does,
each one's value listed, or the fatal line start-up would end on, and never a listening socket.

Usage: check_test.py AGENT_BINARY
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

AGENT = None
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")
SETTINGS = ("QELVA_AGENT_PORT", "QELVA_AGENT_ADDRESS", "QELVA_AGENT_ALLOW", "QELVA_AGENT_TLS_CERT",
            "QELVA_AGENT_TLS_KEY", "QELVA_AGENT_TLS_CLIENT_CA", "QELVA_AGENT_TLS_THUMBPRINT",
            "QELVA_AGENT_LOG_RUNS", "QELVA_AGENT_KILL_TREE", "QELVA_AGENT_MAX_OUTPUT", "QELVA_AGENT_SCRIPTS",
            "QELVA_AGENT_MAX_RUNS", "QELVA_AGENT_MAX_TIMEOUT", "QELVA_AGENT_IDLE_TIMEOUT",
            "QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT", "QELVA_AGENT_TLS_CRL", "QELVA_AGENT_TLS_VERIFY_DEPTH",
            "QELVA_AGENT_METRICS")
MAX_SIZE = str(2 ** 64 - 1)


def check(settings, arguments=("--check",)):
    """(exit status, stdout, stderr) of the agent run with `settings` alone of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_") and k != "NOTIFY_SOCKET"}
    env.update(settings)
    done = subprocess.run([AGENT, *arguments], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def listing(**given):
    """The listing --check prints: each setting as given (already in the log's quoting), else unset."""
    lines = []
    for name in SETTINGS:
        short = name[len("QELVA_AGENT_"):]
        if short in given:
            lines.append("%s=%s\n" % (name, given[short]))
        elif name == "QELVA_AGENT_PORT":
            lines.append('QELVA_AGENT_PORT="8080" (default)\n')
        else:
            lines.append(name + "=(off)\n")
    return "".join(lines)


def messages(stderr):
    out = []
    for line in stderr.splitlines():
        m = LOG_LINE.match(line)
        assert m, "not a log line: %r" % line
        out.append(m.group(1))
    return out


class Certificates:
    """A CA, a server certificate it issued for 127.0.0.1 and the keys of both, and a key of another pair; ECDSA
    P-256, made with the openssl command."""

    def __init__(self, directory):
        self.dir = directory
        for name in ("ca", "server", "other"):
            self.openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")
            os.chmod(self.path(name + ".key"), 0o600)
        self.openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=ca")
        self.openssl("req", "-new", "-key", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
        self.openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "2",
                     "-days", "2", "-out", "server.pem")
        with open(self.path("not.pem"), "w") as f:
            f.write("not a certificate\n")

    def openssl(self, *args):
        subprocess.run(("openssl",) + args, cwd=self.dir, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def path(self, name):
        return os.path.join(self.dir, name)


class Check(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.certs = Certificates(cls.work.name)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_settings_taken_are_listed(self):
        c = self.certs
        cases = (
            ("nothing set", {}, listing()),
            ("empty is unset", {name: "" for name in SETTINGS}, listing()),
            ("port", {"QELVA_AGENT_PORT": "9000"}, listing(PORT='"9000"')),
            ("port by name", {"QELVA_AGENT_PORT": "http"}, listing(PORT='"http" (port 80)')),
            ("address", {"QELVA_AGENT_ADDRESS": "::1"}, listing(ADDRESS='"::1"')),
            ("allow", {"QELVA_AGENT_ALLOW": "10.0.0.0/8,\tfd00::/64"}, listing(ALLOW='"10.0.0.0/8,\\tfd00::/64"')),
            ("run log on", {"QELVA_AGENT_LOG_RUNS": "1"}, listing(LOG_RUNS='"1"')),
            ("run log off", {"QELVA_AGENT_LOG_RUNS": "0"}, listing(LOG_RUNS='"0"')),
            ("kill tree", {"QELVA_AGENT_KILL_TREE": "1"}, listing(KILL_TREE='"1"')),
            ("output limit", {"QELVA_AGENT_MAX_OUTPUT": "1048576"}, listing(MAX_OUTPUT='"1048576"')),
            ("script list", {"QELVA_AGENT_SCRIPTS": c.path("scripts.sha256")},
             listing(SCRIPTS='"%s" (2 hashes)' % c.path("scripts.sha256"))),
            ("runs, timeout, idle", {"QELVA_AGENT_MAX_RUNS": "8", "QELVA_AGENT_MAX_TIMEOUT": "3600",
                                     "QELVA_AGENT_IDLE_TIMEOUT": "300"},
             listing(MAX_RUNS='"8"', MAX_TIMEOUT='"3600"', IDLE_TIMEOUT='"300"')),
            ("TLS", {"QELVA_AGENT_TLS_CERT": c.path("server.pem"), "QELVA_AGENT_TLS_KEY": c.path("server.key")},
             listing(TLS_CERT='"%s"' % c.path("server.pem"), TLS_KEY='"%s"' % c.path("server.key"))),
            ("TLS with client CA",
             {"QELVA_AGENT_TLS_CERT": c.path("server.pem"), "QELVA_AGENT_TLS_KEY": c.path("server.key"),
              "QELVA_AGENT_TLS_CLIENT_CA": c.path("ca.pem")},
             listing(TLS_CERT='"%s"' % c.path("server.pem"), TLS_KEY='"%s"' % c.path("server.key"),
                     TLS_CLIENT_CA='"%s"' % c.path("ca.pem"))),
        )
        with open(c.path("scripts.sha256"), "w") as f:
            f.write("# two checks, one of them listed twice\n" + "a" * 64 + "  one.sh\n" + "b" * 64 + " *two.sh\n"
                    + "a" * 64 + "  again.sh\n")
        with open(c.path("server.key")) as f:
            key = f.read()
        for name, settings, want in cases:
            with self.subTest(name):
                status, out, err = check(settings)
                self.assertEqual((status, out, err), (0, want, ""))
                # The key file by its path, never by what it holds.
                self.assertNotIn(key.splitlines()[1], out)

    def test_a_bad_value_is_the_fatal_line(self):
        c = self.certs
        cases = (
            ("switch", {"QELVA_AGENT_LOG_RUNS": "yes"}, 'QELVA_AGENT_LOG_RUNS: invalid value "yes": want 1, 0 or unset'),
            ("kill tree", {"QELVA_AGENT_KILL_TREE": "true"},
             'QELVA_AGENT_KILL_TREE: invalid value "true": want 1, 0 or unset'),
            # The value cannot break the line that names it.
            ("switch with a line feed", {"QELVA_AGENT_KILL_TREE": "1\nforged"},
             'QELVA_AGENT_KILL_TREE: invalid value "1\\nforged": want 1, 0 or unset'),
            ("bytes", {"QELVA_AGENT_MAX_OUTPUT": "1MiB"},
             'QELVA_AGENT_MAX_OUTPUT: invalid value "1MiB": want a number of bytes from 1 to ' + MAX_SIZE),
            ("address", {"QELVA_AGENT_ADDRESS": "localhost"},
             'QELVA_AGENT_ADDRESS: invalid value "localhost": want an IPv4 or IPv6 address'),
            ("allow list", {"QELVA_AGENT_ALLOW": "10.0.0.1, localhost"},
             'QELVA_AGENT_ALLOW: "localhost" is not an address or a CIDR block'),
            # A port listening would refuse, with listening's own line.
            ("port out of range", {"QELVA_AGENT_PORT": "99999"}, "listen tcp: address 99999: invalid port"),
            ("port unknown", {"QELVA_AGENT_PORT": "no-such-service"},
             "listen tcp: lookup tcp/no-such-service: unknown port"),
            ("port with a host", {"QELVA_AGENT_PORT": "localhost:1"},
             "listen tcp: address :localhost:1: too many colons in address"),
            # The TLS files are loaded, as at start-up.
            ("certificate without its key", {"QELVA_AGENT_TLS_CERT": c.path("server.pem")},
             "QELVA_AGENT_TLS_KEY: not set, while QELVA_AGENT_TLS_CERT is; TLS needs a certificate and its key"),
            ("certificate missing", {"QELVA_AGENT_TLS_CERT": c.path("absent.pem"),
                                     "QELVA_AGENT_TLS_KEY": c.path("server.key")},
             "QELVA_AGENT_TLS_CERT: open %s: no such file or directory" % c.path("absent.pem")),
            ("not a certificate", {"QELVA_AGENT_TLS_CERT": c.path("not.pem"),
                                   "QELVA_AGENT_TLS_KEY": c.path("server.key")},
             "QELVA_AGENT_TLS_CERT: %s: no PEM certificate" % c.path("not.pem")),
            ("key of another certificate", {"QELVA_AGENT_TLS_CERT": c.path("server.pem"),
                                            "QELVA_AGENT_TLS_KEY": c.path("other.key")},
             "QELVA_AGENT_TLS_KEY: %s: the key does not belong to the certificate in %s"
             % (c.path("other.key"), c.path("server.pem"))),
            ("thumbprint off Windows", {"QELVA_AGENT_TLS_THUMBPRINT": "00" * 20},
             "QELVA_AGENT_TLS_THUMBPRINT: the machine certificate store is Windows' own; on this host name PEM "
             "files in QELVA_AGENT_TLS_CERT and QELVA_AGENT_TLS_KEY"),
        )
        for name, settings, fatal in cases:
            with self.subTest(name):
                status, out, err = check(settings)
                self.assertEqual((status, out), (1, ""), err)
                self.assertEqual(messages(err), [fatal])

    def test_start_up_ends_on_the_same_line(self):
        """What --check refuses, start-up refuses with the same fatal line."""
        for settings in ({"QELVA_AGENT_MAX_OUTPUT": "0"}, {"QELVA_AGENT_ADDRESS": "x"},
                         {"QELVA_AGENT_TLS_CERT": self.certs.path("not.pem"),
                          "QELVA_AGENT_TLS_KEY": self.certs.path("server.key")}):
            with self.subTest(settings):
                status, _, checked = check(settings)
                self.assertEqual(status, 1)
                port = free_port()
                status, _, started = check({"QELVA_AGENT_PORT": str(port), **settings}, arguments=())
                self.assertEqual(status, 1)
                self.assertEqual(messages(started), messages(checked))

    def test_nothing_listens(self):
        """A port already taken is no refusal: --check never binds (and so cannot tell a port in use)."""
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
            holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            holder.bind(("::", 0))
            holder.listen()
            port = holder.getsockname()[1]
            for settings in ({}, {"QELVA_AGENT_ADDRESS": "127.0.0.1"}):
                with self.subTest(settings):
                    status, out, err = check({"QELVA_AGENT_PORT": str(port), **settings})
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.startswith('QELVA_AGENT_PORT="%d"\n' % port), out)

    def test_lists_what_help_names(self):
        """One line a setting, in --help's order."""
        status, out, _ = check({}, arguments=("--help",))
        self.assertEqual(status, 0)
        block = out.split("\nSettings (", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
        named = [line.split()[0] for line in block]
        status, out, _ = check({})
        self.assertEqual(status, 0)
        self.assertEqual([line.split("=", 1)[0] for line in out.splitlines()], named)
        self.assertEqual(tuple(named), SETTINGS)


class Help(unittest.TestCase):
    def test_help_text(self):
        status, out, err = check({}, arguments=("--help",))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, HELP)


HELP = """usage: qelva-agent [--help | --version | --check]

Serves HTTP until it is ended: POST /run runs a check script in bash or powershell
under a time limit and answers with its output; GET /health answers a probe.
It has no authentication: admit only the controller to its port.
--check: reads the settings as start-up does, prints their values, and exits (1: one is bad).

Settings (environment variables, read once at start-up; all but the port are off when unset):
  QELVA_AGENT_PORT           TCP port on every interface (default 8080)
  QELVA_AGENT_ADDRESS        listen on this address only
  QELVA_AGENT_ALLOW          addresses and CIDR blocks allowed to connect
  QELVA_AGENT_TLS_CERT       PEM certificate chain: HTTPS only (with QELVA_AGENT_TLS_KEY)
  QELVA_AGENT_TLS_KEY        PEM private key of that certificate
  QELVA_AGENT_TLS_CLIENT_CA  PEM bundle: clients must present a certificate it signed
  QELVA_AGENT_TLS_THUMBPRINT Windows: certificate in the machine store, by thumbprint
  QELVA_AGENT_LOG_RUNS       1: one log line per run (0 or empty: off)
  QELVA_AGENT_KILL_TREE      1: a deadline ends the script's whole process tree
  QELVA_AGENT_MAX_OUTPUT     bytes of stdout and of stderr kept per run
  QELVA_AGENT_SCRIPTS        file of SHA-256 hashes (sha256sum's form): only those scripts run
  QELVA_AGENT_MAX_RUNS       scripts running at once; more wait in turn
  QELVA_AGENT_MAX_TIMEOUT    seconds: a longer timeout_seconds is refused
  QELVA_AGENT_IDLE_TIMEOUT   seconds a connection may move no byte while the agent waits on it
  QELVA_AGENT_TLS_HANDSHAKE_TIMEOUT seconds a TLS handshake may take (with TLS: 10 if unset)
  QELVA_AGENT_TLS_CRL        PEM CRLs of the client CAs: revoked clients are refused
  QELVA_AGENT_TLS_VERIFY_DEPTH most CAs between a client and its trusted CA (with TLS: 3)
  QELVA_AGENT_METRICS        1: GET /metrics, the agent's state for Prometheus (0 or empty: off)

The agent logs to standard error (the journal or the Event Log when it runs as a service).
More: man 8 qelva-agent, and the README (README.md in the sources,
/usr/share/doc/qelva-agent/README.md.gz when installed from the Debian package).
"""


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        s.bind(("::", 0))
        return s.getsockname()[1]


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
