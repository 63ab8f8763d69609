#!/usr/bin/env python3
"""Holds the object file of the cloned child's code to what that code may do.

The child shares the agent's memory and runs on a borrowed stack until exec,
beside a thread of the agent's or instead of it: any call out of its own file
(a sanitizer's hook, a coverage counter, a profiler's entry, a stack guard's
failure routine, a library memset) and any thread-local access (%fs or %gs on
x86-64: errno, a stack guard's canary, a sanitizer's state) would run on that
stack, with the agent's thread-local data, while the agent's thread uses it.

usage: child_object_check.py OBJECT [OBJDUMP] [NM]
Exit status 0 when the object keeps to the rules, 1 with each breach listed,
77 when the object is not x86-64 (its child makes calls by design there).
"""

import re
import subprocess
import sys

BRANCH = re.compile(r"^(?:(?:bnd|notrack|rep|repz|repnz)\s+)*(call|jmp|j[a-z]{1,4}|loop[a-z]*)[a-z]?\b")


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    obj = sys.argv[1]
    objdump = sys.argv[2] if len(sys.argv) > 2 else "objdump"
    nm = sys.argv[3] if len(sys.argv) > 3 else "nm"

    header = run(objdump, "-f", obj)
    if "x86-64" not in header:
        print(f"{obj}: not x86-64; nothing to check")
        return 77

    breaches = []
    # Whatever the object names but does not define is outside the file.
    for line in run(nm, "-u", obj).splitlines():
        name = line.split()[-1]
        breaches.append(f"refers to {name}, which is not in the file")

    instruction = None
    for line in run(objdump, "-d", "-r", "--no-show-raw-insn", "-M", "att", obj).splitlines():
        # "  1f:\tcall   24 <childMain+0x24>" or, after it, its relocation.
        m = re.match(r"^\s+([0-9a-f]+):\s+(.*)$", line)
        if not m:
            continue
        body = m.group(2).strip()
        if body.startswith("R_X86_64_"):
            continue
        instruction = body
        if "%fs:" in instruction or "%gs:" in instruction:
            breaches.append(f"thread-local access at {m.group(1)}: {instruction}")
        b = BRANCH.match(instruction)
        if b:
            operand = instruction[b.end():].strip()
            if operand.startswith("*"):
                breaches.append(f"indirect {b.group(1)} at {m.group(1)}: {instruction}")

    if breaches:
        print(f"{obj}: the child's code leaves its file or touches thread-local state:")
        for breach in breaches:
            print("  " + breach)
        return 1
    print(f"{obj}: no call or jump out of the file, no thread-local access")
    return 0


if __name__ == "__main__":
    sys.exit(main())
