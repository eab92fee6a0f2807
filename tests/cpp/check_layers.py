"""Check the include graph of the series core against its layers.

The core (backends/c/) is built in layers that only look down:
record -> product -> arithmetic -> truncated -> kernel -> binding (the
exported surface c_backend.h and the module binding at the top of the folder).
Every folder of the core is one layer. This check fails when a file includes a
file of a higher layer, when an include is not written from backends/c/ (so
that an include shows the layer it reaches into), when an include names no
file of the core, when a folder has no layer, and when the includes form a
circle.

usage: check_layers.py CORE_DIR     check the core in CORE_DIR (backends/c)
       check_layers.py --self-test  check that each fault above is found
"""

from __future__ import annotations

import re
import sys
import tempfile
from pathlib import Path

# The layers, lowest first; "" is the top of the core folder.
LAYERS: tuple[str, ...] = ("record", "product", "arithmetic", "truncated", "graded", "kernel", "")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of(path: str) -> str:
    """Return the layer (first folder, or "" for the top) of a core-relative path."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else ""


def includes_of(core: Path) -> dict[str, list[str]]:
    """Return, for every header and source of the core (core-relative path), its quoted includes."""
    graph: dict[str, list[str]] = {}
    for file in sorted(core.rglob("*")):
        if file.suffix in (".h", ".cpp") and file.is_file():
            text = file.read_text(encoding="utf-8")
            graph[file.relative_to(core).as_posix()] = INCLUDE.findall(text)
    return graph


def find_circle(graph: dict[str, list[str]]) -> list[str] | None:
    """Return one circle of the include graph (its files, the first repeated last), or None."""
    state: dict[str, int] = {}  # 1 on the current path, 2 done

    def visit(node: str, path: list[str]) -> list[str] | None:
        state[node] = 1
        path.append(node)
        for target in graph.get(node, []):
            if state.get(target) == 1:
                return path[path.index(target) :] + [target]
            if target not in state:
                circle = visit(target, path)
                if circle is not None:
                    return circle
        path.pop()
        state[node] = 2
        return None

    for start in graph:
        if start not in state:
            circle = visit(start, [])
            if circle is not None:
                return circle
    return None


def check(core: Path) -> list[str]:
    """Return one message per fault of the core's includes (empty when they follow the layers)."""
    raw = includes_of(core)
    faults: list[str] = []
    graph: dict[str, list[str]] = {}
    for file, includes in raw.items():
        layer = layer_of(file)
        if layer not in LAYERS:
            faults.append(f"{file}: folder {layer}/ has no layer in check_layers.py")
            continue
        graph[file] = []
        for name in includes:
            if name not in raw:
                faults.append(
                    f'{file}: #include "{name}" is not a file of the core written from {core.name}/'
                )
                continue
            graph[file].append(name)
            target = layer_of(name)
            if target in LAYERS and LAYERS.index(target) > LAYERS.index(layer):
                faults.append(
                    f"{file}: includes {name} of the higher layer {target or 'binding'}"
                    f" (layers: {' -> '.join(x or 'binding' for x in LAYERS)})"
                )
    circle = find_circle(graph)
    if circle is not None:
        faults.append("include circle: " + " -> ".join(circle))
    return faults


def check_made_up(files: dict[str, str]) -> list[str]:
    """Return the faults of a made-up core holding `files` (core-relative path: text)."""
    with tempfile.TemporaryDirectory() as tmp:
        core = Path(tmp) / "c"
        for name, text in files.items():
            (core / name).parent.mkdir(parents=True, exist_ok=True)
            (core / name).write_text(text, encoding="utf-8")
        return check(core)


def self_test() -> list[str]:
    """Return the faults that made-up cores with each kind of fault fail to show."""
    up = '#include "kernel/b.h"\n'
    cases: list[tuple[dict[str, str], str]] = [
        ({"record/a.h": up, "kernel/b.h": ""}, "higher layer"),
        (
            {
                "record/a.h": '#include "record/b.h"\n',
                "record/b.h": '#include "record/a.h"\n',
            },
            "circle",
        ),
        (
            {"record/a.h": '#include "b.h"\n', "record/b.h": ""},
            "not a file of the core",
        ),
        ({"stray/a.h": ""}, "has no layer"),
    ]
    missed = [
        f"not found: {fault} in {sorted(files)}"
        for files, fault in cases
        if not any(fault in message for message in check_made_up(files))
    ]
    clean = {"record/a.h": "", "kernel/b.h": '#include "record/a.h"\n', "top.cpp": up}
    return missed + [f"false fault: {message}" for message in check_made_up(clean)]


def main(argv: list[str]) -> int:
    """Run the check named by the arguments; return the exit status."""
    if argv == ["--self-test"]:
        faults = self_test()
    elif len(argv) == 1:
        faults = check(Path(argv[0]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for message in faults:
        print(message, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
