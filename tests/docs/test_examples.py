"""Every fenced Python block of the docs pages (docs/**/*.md) and of the
README runs, page by page, as a reader would run it: the blocks of one page
in order in one fresh interpreter (a later block may use names of an earlier
one), as the main module, from an empty directory. A ```text block that
follows a Python block right after (only blank lines between) is that
block's printed output and must match it exactly. A block opts out only
with the line `<!-- example: not run (reason) -->` right before it."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted((ROOT / "docs").rglob("*.md")) + [ROOT / "README.md"]
# A fenced block: the line before it (for the opt-out marker), the
# language, the text; and a text block right after it.
BLOCK = re.compile(
    r"(?P<before>^[^\n]*\n)?^```python\n(?P<code>.*?)^```[ \t]*\n"
    r"(?:(?:[ \t]*\n)*^```text\n(?P<output>.*?)^```[ \t]*\n)?",
    re.S | re.M,
)
NOT_RUN = "<!-- example: not run"
# Separates the output of one block from the next.
MARKER = "----- end of block 6f1c2a -----"
# Runs the blocks of one page; guarded, since dask runs the main module
# again in every worker process it starts.
RUNNER = """
import json, sys
if __name__ == "__main__":
    blocks = json.loads(open(sys.argv[1]).read())
    namespace = {"__name__": "__main__"}
    for number, code in enumerate(blocks, 1):
        exec(compile(code, "%s, block %d" % (sys.argv[2], number), "exec"), namespace)
        sys.stdout.flush()
        print(MARKER, flush=True)
""".replace("MARKER", repr(MARKER))


def examples(page):
    """The page's Python blocks to run as (code, expected output or None)."""
    found = []
    for match in BLOCK.finditer(page.read_text()):
        if match["before"] and match["before"].strip().startswith(NOT_RUN):
            continue
        found.append((match["code"], match["output"]))
    return found


def page_id(page):
    return str(page.relative_to(ROOT))


@pytest.mark.parametrize("page", [p for p in PAGES if examples(p)], ids=page_id)
def test_every_python_block_of_the_page_runs_and_prints_its_output(page, tmp_path):
    blocks = examples(page)
    (tmp_path / "blocks.json").write_text(json.dumps([code for code, _ in blocks]))
    (tmp_path / "run_page.py").write_text(RUNNER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    child = subprocess.run(
        [sys.executable, "run_page.py", "blocks.json", page_id(page)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert child.returncode == 0, child.stderr[-4000:]
    outputs = child.stdout.split(MARKER + "\n")
    assert len(outputs) == len(blocks) + 1 and outputs[-1] == ""
    for number, ((_, expected), got) in enumerate(zip(blocks, outputs), 1):
        if expected is not None:
            assert got == expected, "block %d of %s printed\n%s" % (number, page_id(page), got)


def test_the_docs_have_examples_and_markers_name_a_reason():
    pages = [p for p in PAGES if examples(p)]
    assert len(pages) >= 5
    for page in PAGES:
        for line in page.read_text().splitlines():
            if line.startswith(NOT_RUN):
                assert re.match(re.escape(NOT_RUN) + r" \(.+\) -->$", line), (page, line)
