"""Every document that lists the agent's settings or options lists exactly the agent's own, each once.

The settings and the options come from the built agent's --help (its settings' lines are made from the one table
of settings, its usage line names every option); a setting described as "Windows: ..." there is one the Debian
settings file leaves out. Then each document is parsed:

- README.md: the first column of the table under "## Settings", and each option somewhere in the text;
- packaging/linux/qelva-agent.default: each "#NAME=" or "NAME=" line;
- packaging/windows/qelva-agent.wxs: each setting's entry of the service's environment ("[~]NAME=[PROPERTY]"),
  the saved value that remembers it (Property SAVED_PROPERTY), and its line in the properties listed up top;
- packaging/linux/qelva-agent.8: the settings under ENVIRONMENT, the options under SYNOPSIS and OPTIONS.

    settings_test.py AGENT README.md qelva-agent.default qelva-agent.wxs qelva-agent.8
"""

import re
import subprocess
import sys
import unittest

AGENT = README = DEFAULTS = WXS = MAN = None
PREFIX = "QELVA_AGENT_"


def help_text():
    done = subprocess.run([AGENT, "--help"], capture_output=True, check=True, timeout=30)
    return done.stdout.decode("utf-8")


def agent_settings():
    """(every setting's name in --help's order, the names of the Windows-only ones)."""
    lines = help_text().split("\nSettings (", 1)[1].split("\n\n", 1)[0].splitlines()[1:]
    names, windows = [], set()
    for line in lines:
        name, description = line.split(None, 1)
        names.append(name)
        if description.startswith("Windows:"):
            windows.add(name)
    return names, windows


def agent_options():
    usage = help_text().splitlines()[0]
    return re.findall(r"--[a-z]+", usage)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def section(text, start, end):
    """The part of `text` from the first match of `start` to the next match of `end` after it."""
    m = re.search(start, text, re.M)
    assert m, "no %r" % start
    rest = text[m.end():]
    n = re.search(end, rest, re.M)
    return rest[:n.start()] if n else rest


def readme_settings(text):
    table = section(text, r"^## Settings$", r"^#")
    names = []
    for row in re.findall(r"^\| (`[^|]*) \|", table, re.M):
        names += re.findall(r"`(%s[A-Z_]+)`" % PREFIX, row)
    return names


def defaults_settings(text):
    return re.findall(r"^#?(%s[A-Z_]+)=" % PREFIX, text, re.M)


def wxs_settings(text):
    """(settings with an environment entry, their saved properties, the properties listed up top)."""
    entries = re.findall(r'Value="\[~\](%s([A-Z_]+))=\[([A-Z_]+)\]"' % PREFIX, text)
    saved = set(re.findall(r'<Property Id="SAVED_([A-Z_]+)"', text))
    header = section(text, r"Installer properties:", r"^  All are kept")
    listed = set(re.findall(r"^    ([A-Z_]+) .*\b%s\1\b" % PREFIX, header, re.M))
    return entries, saved, listed


def man_settings(text):
    environment = section(text, r"^\.SH ENVIRONMENT$", r"^\.SH ")
    names = []
    for line in re.findall(r"^\.TP\n\.BR? (.*)$", environment, re.M):
        names += re.findall(r"\b(%s[A-Z_]+)\b" % PREFIX, line)
    return names


def man_options(text, name):
    part = section(text, r"^\.SH %s$" % name, r"^\.SH ")
    return re.findall(r"\\-\\-([a-z]+)", part)


class Settings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names, cls.windows = agent_settings()
        assert len(cls.names) >= 10 and all(n.startswith(PREFIX) for n in cls.names), cls.names

    def test_readme_table(self):
        self.assertEqual(sorted(readme_settings(read(README))), sorted(self.names))

    def test_debian_settings_file(self):
        want = sorted(name for name in self.names if name not in self.windows)
        self.assertEqual(sorted(defaults_settings(read(DEFAULTS))), want)

    def test_installer_properties(self):
        entries, saved, listed = wxs_settings(read(WXS))
        self.assertEqual(sorted(name for name, _, _ in entries), sorted(self.names))
        for name, short, prop in entries:
            with self.subTest(name):
                # The property is named as the setting, without the prefix.
                self.assertEqual(prop, short)
                self.assertIn(short, saved)
        # And each is listed up top with its property.
        self.assertEqual(listed, {name[len(PREFIX):] for name in self.names})

    def test_manual_page(self):
        self.assertEqual(sorted(man_settings(read(MAN))), sorted(self.names))


class Options(unittest.TestCase):
    def test_each_option_is_documented(self):
        options = agent_options()
        self.assertEqual(options, ["--help", "--version", "--check"])
        man = read(MAN)
        readme = read(README)
        for option in options:
            with self.subTest(option):
                self.assertIn(option[2:], man_options(man, "SYNOPSIS"))
                self.assertIn(option[2:], man_options(man, "OPTIONS"))
                self.assertTrue(re.search(r"(?<![\w-])%s\b" % option, readme), "README.md does not name " + option)


if __name__ == "__main__":
    AGENT, README, DEFAULTS, WXS, MAN = sys.argv[1:6]
    del sys.argv[1:6]
    unittest.main(verbosity=2)
