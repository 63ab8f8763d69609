"""The documentation's curl examples, run against the built agent.

Every command of a ```console block that starts with `curl` and calls http://localhost:8080 is run (through
bash, as a reader would paste it) against the agent started on a free port; what it prints must be what the
block shows below it, up to the next command. Only the Date field's value differs from run to run: it is checked
for its form and masked on both sides. A file with no such example fails: the test would prove nothing.

    examples_test.py AGENT FILE.md...
"""

import os
import re
import socket
import subprocess
import sys
import time

DATE = re.compile(r"^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                  r"\d{4} \d\d:\d\d:\d\d GMT$", re.M)
PROMPT = re.compile(r"^(\$ |# |C:\\.*> |PS C:\\.*> )")


def examples(text):
    """(command, expected output) for each curl command of the file's console blocks."""
    found = []
    for block in re.findall(r"^```console\n(.*?)^```", text, re.S | re.M):
        lines = block.split("\n")[:-1]
        i = 0
        while i < len(lines):
            if not lines[i].startswith("$ "):
                i += 1
                continue
            command = [lines[i][2:]]
            i += 1
            while command[-1].endswith("\\") and i < len(lines):
                command.append(lines[i])
                i += 1
            output = []
            while i < len(lines) and not PROMPT.match(lines[i]):
                output.append(lines[i])
                i += 1
            command = "\n".join(command)
            if command.startswith("curl ") and "localhost:8080" in command:
                found.append((command, "".join(line + "\n" for line in output)))
    return found


def free_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


def masked(text):
    return DATE.sub("Date: *", text)


def main():
    agent, files = sys.argv[1], sys.argv[2:]
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("QELVA_AGENT_")}
    env["QELVA_AGENT_PORT"] = str(port)
    process = subprocess.Popen([agent], env=env, stderr=subprocess.PIPE)
    failures = 0
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if process.poll() is not None:
                    sys.exit("the agent ended: " + process.stderr.read().decode(errors="replace"))
                time.sleep(0.01)
        for path in files:
            with open(path, encoding="utf-8") as f:
                cases = examples(f.read())
            if not cases:
                print(f"FAILED: {path}: no curl example of localhost:8080")
                failures += 1
            for command, expected in cases:
                run = subprocess.run(["bash", "-c", command.replace("localhost:8080", f"localhost:{port}")],
                                     capture_output=True, timeout=60, env=env)
                actual = run.stdout.decode("utf-8").replace("\r\n", "\n").replace(f"localhost:{port}",
                                                                                    "localhost:8080")
                dates_shown = len(DATE.findall(expected))
                dates_seen = len(DATE.findall(actual))
                if masked(actual) != masked(expected) or dates_shown != dates_seen or run.returncode != 0:
                    print(f"FAILED: {path}: {command}\n--- shown\n{expected}--- printed (exit {run.returncode})\n"
                          f"{actual}{run.stderr.decode(errors='replace')}")
                    failures += 1
                else:
                    print(f"ok: {path}: {command.splitlines()[0]}")
    finally:
        process.kill()
        process.wait()
    if failures:
        sys.exit(f"{failures} example(s) differ")
    print("all examples as shown")


if __name__ == "__main__":
    main()
