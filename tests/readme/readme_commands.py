"""Runs the shell commands of README.md as printed, in the order printed.

Commands are the lines of the README's indented code blocks, of fenced blocks
marked sh/bash/shell/console, and inline code that runs a ``scripts/`` command
(Python and CMake blocks are not shell). They run one after another in a
single bash (so an ``export`` reaches the commands after it) from the
repository root, with an environment that holds none of the project's
variables, and stop at the first failure.

A command is left out only when SKIP below names it with the reason; every
entry there must still match a README command, so the list cannot go stale.

The commands write outside the checkout (the main job's registry and the C
example under /tmp, the C library's install prefix under /opt).  So that
the check leaves nothing behind, they run in a private mount namespace where
/tmp is an empty tmpfs and /opt an overlay whose writes land in that tmpfs:
everything vanishes when the commands end.  Where a namespace cannot be made
(not root, or mounts not allowed), the paths below /tmp and /opt that the
commands name and that did not exist before are removed afterwards instead.
"""

from __future__ import annotations

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# (pattern matched at the start of a command, why it is not run here)
SKIP: list[tuple[str, str]] = [
    (r"scripts/test\.sh", "it is the test command that runs this check"),
    (r"scripts/bench\.sh", "installs the benchmark peers (RapidJSON, zstd, msgpack, protobuf) and runs for minutes"),
]

# Run inside the namespace before the commands: a fresh /tmp, and /opt seen
# through an overlay whose changes stay in that /tmp.
SANDBOX = """set -e
mount -t tmpfs -o mode=1777 kv-readme-tmp /tmp
mkdir -p /tmp/.kv-readme-opt/upper /tmp/.kv-readme-opt/work
mount -t overlay kv-readme-opt -o lowerdir=/opt,upperdir=/tmp/.kv-readme-opt/upper,workdir=/tmp/.kv-readme-opt/work /opt
if [ -n "${TMPDIR:-}" ]; then mkdir -p "$TMPDIR"; fi
"""
OUTSIDE = re.compile(r"(?<![\w./-])(/tmp|/opt)/([\w.+-]+)")

FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
SHELL_FENCES = {"sh", "bash", "shell", "console"}


def commands(text: str) -> list[str]:
    found: list[str] = []
    fence: str | None = None
    shell_fence = False
    prev_blank = True
    in_indented = False
    for line in text.splitlines():
        m = FENCE.match(line)
        if fence is None and m:
            fence, shell_fence = m.group(1), m.group(2).lower() in SHELL_FENCES
            in_indented = False
            continue
        if fence is not None:
            if line.strip().startswith(fence):
                fence = None
            elif shell_fence and line.strip():
                found.append(line.strip().removeprefix("$ "))
            continue
        if line.startswith("    ") and line.strip() and (prev_blank or in_indented):
            in_indented = True
            found.append(line.strip())
        elif line.strip():
            in_indented = False
            # Inline code naming a script with arguments, or a .sh script; a
            # bare `scripts/python` is the name of the wrapper, not a command.
            found += [m.group(1) for m in re.finditer(r"`(scripts/[^`]+)`", line)
                      if " " in m.group(1) or m.group(1).endswith(".sh")]
        prev_blank = not line.strip()
    return found


def skip_reason(cmd: str) -> str | None:
    for pattern, reason in SKIP:
        if re.match(pattern, cmd):
            return reason
    return None


def sandbox_works() -> bool:
    """True when a private mount namespace with the sandbox's mounts can be made,
    and the checkout itself is not under the folders it replaces (a clone in
    /tmp would vanish inside it)."""
    if any(ROOT == Path(d) or Path(d) in ROOT.parents for d in ("/tmp", "/opt")):
        return False
    probe = ["unshare", "--mount", "--propagation", "private", "bash", "-c", SANDBOX + "test -d /opt"]
    try:
        return subprocess.run(probe, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def named_outside(cmds: list[str]) -> set[Path]:
    """The entries directly below /tmp and /opt that the commands name."""
    return {Path(m.group(1)) / m.group(2) for cmd in cmds for m in OUTSIDE.finditer(cmd)}


def remove(paths: set[Path]) -> None:
    for path in sorted(paths):
        print(f"removing {path}, which the README commands made")
        if path.is_dir() and not path.is_symlink():
            shutil.rmtree(path)
        else:
            path.unlink(missing_ok=True)


def main() -> int:
    cmds = commands((ROOT / "README.md").read_text(encoding="utf-8"))
    if not cmds:
        print("README.md: no shell commands found")
        return 1
    stale = [p for p, _ in SKIP if not any(re.match(p, c) for c in cmds)]
    if stale:
        print(f"skip entries that match no README command (remove them): {stale}")
        return 1
    script = ["set -eo pipefail"]
    ran = 0
    for cmd in cmds:
        reason = skip_reason(cmd)
        if reason:
            print(f"skipped: {cmd}  ({reason})")
            continue
        ran += 1
        script.append(f"printf '\\n$ %s\\n' {shlex.quote(cmd)}")
        script.append(cmd)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "KORVANTESSEL_LIBRARY", "KV_MODULE_FILE", "VIRTUAL_ENV")}
    ran_cmds = [c for c in cmds if not skip_reason(c)]
    if sandbox_works():
        print("running in a private mount namespace: /tmp and /opt changes vanish afterwards")
        argv = ["unshare", "--mount", "--propagation", "private", "bash", "-c", SANDBOX + "\n".join(script)]
        made: set[Path] = set()
    else:
        made = {p for p in named_outside(ran_cmds) if not os.path.lexists(p)}
        print(f"no private mount namespace here; afterwards removing what they make of {sorted(map(str, made))}")
        argv = ["bash", "-c", "\n".join(script)]
    try:
        res = subprocess.run(argv, cwd=ROOT, env=env, stdin=subprocess.DEVNULL, timeout=3600)
    finally:
        remove({p for p in made if os.path.lexists(p)})
    if res.returncode != 0:
        print(f"\nREADME command failed (status {res.returncode}): the last one shown above")
        return 1
    print(f"\n{ran} README commands ran, {len(cmds) - ran} skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
