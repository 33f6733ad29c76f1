#!/usr/bin/env python3
"""Checks a system-call trace of the proxy against its systemd unit's sandbox.

    check-syscalls.py TRACE UNIT

TRACE is `strace -f` output of a run of the proxy; UNIT the installed unit
file. The system calls the run made must pass the unit's SystemCallFilter
lines (expanded with `systemd-analyze syscall-filter`), the sockets it
created must be of a family RestrictAddressFamilies allows, and with
MemoryDenyWriteExecute no mapping may become writable and executable, or
executable after the fact. Prints one line per violation; exit status 1 if
there was any.
"""
import re
import subprocess
import sys

CALL = re.compile(r"^\d+\s+([a-z0-9_]+)\((.*)")


def expand(name, seen=None):
    """System call names of a systemd group (@name) or the name itself."""
    if not name.startswith("@"):
        return {name}
    seen = seen if seen is not None else set()
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    names = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            names |= expand(item, seen)
    return names


def unit_settings(path):
    filters, families, mdwe = [], None, False
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("SystemCallFilter="):
            filters.append(line.split("=", 1)[1])
        elif line.startswith("RestrictAddressFamilies="):
            families = set(line.split("=", 1)[1].split())
        elif line == "MemoryDenyWriteExecute=yes":
            mdwe = True
    return filters, families, mdwe


def allowed_syscalls(filters):
    allowed = None
    for f in filters:
        deny = f.startswith("~")
        names = set()
        for item in f.lstrip("~").split():
            names |= expand(item)
        if allowed is None:
            # The first line decides between an allow list and a deny list.
            allowed = (None, names) if deny else (names, set())
        elif deny:
            allowed = (allowed[0] - names, allowed[1] | names) if allowed[0] is not None \
                else (None, allowed[1] | names)
        else:
            allowed = (allowed[0] | names, allowed[1] - names) if allowed[0] is not None \
                else (None, allowed[1] - names)
    return allowed


def main():
    trace_path, unit_path = sys.argv[1], sys.argv[2]
    filters, families, mdwe = unit_settings(unit_path)
    allow, deny = allowed_syscalls(filters) if filters else (None, set())
    problems = []
    used = {}
    started = False
    for line in open(trace_path, encoding="utf-8", errors="replace"):
        if not started:
            started = 'execve("/usr/bin/vellumgate"' in line
            if not started:
                continue
        m = CALL.match(line)
        if not m:
            continue
        name, args = m.group(1), m.group(2)
        used[name] = used.get(name, 0) + 1
        if families is not None and name == "socket":
            family = args.split(",", 1)[0].strip()
            if family not in families:
                problems.append(f"socket family {family} not in RestrictAddressFamilies")
        if mdwe and name in ("mmap", "mprotect", "pkey_mprotect"):
            fields = args.split(",")
            prot = fields[2].strip() if len(fields) > 2 else ""
            if name == "mmap" and "PROT_WRITE" in prot and "PROT_EXEC" in prot:
                problems.append(f"writable and executable mapping: {line.strip()}")
            if name != "mmap" and "PROT_EXEC" in prot:
                problems.append(f"mapping made executable: {line.strip()}")
    if not started:
        problems.append("the trace holds no execve of /usr/bin/vellumgate")
    for name in sorted(used):
        if (allow is not None and name not in allow) or name in deny:
            problems.append(f"system call {name} ({used[name]}x) is refused by SystemCallFilter")
    for p in dict.fromkeys(problems):
        print(p)
    print(f"{len(used)} distinct system calls, {sum(used.values())} calls checked")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
