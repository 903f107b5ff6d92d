#!/usr/bin/env python3
"""Every relative link of README.md and docs/, and every repository path they name in code
spans, must exist: a link's file (and, when it names one, a heading of that file), a path's file
or folder. Prints each that does not and exits with 1.
    DocumentLinks.py <repository>"""
import re
import sys
from pathlib import Path

ROOMS = ("app", "core", "speech", "platform", "tests", "tools", "bench", "scripts", "docs",
         "resources", "cmake", ".ci")
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
SPAN = re.compile(r"`([^`\n]+)`")
PATH = re.compile(r"(?:%s)(?:/[\w.+-]+)*/?" % "|".join(re.escape(r) for r in ROOMS))


def prose(text):
    """The text outside fenced code blocks."""
    return re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)


def anchors(markdown):
    """The anchors of a file's headings, as the usual renderers make them."""
    found = set()
    for heading in re.findall(r"^#+\s+(.+?)\s*$", prose(markdown.read_text()), flags=re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower().replace("`", "")).replace(" ", "-")
        found.add(slug)
    return found


def problems(root, document):
    text = prose(document.read_text())
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        file = (document.parent / path).resolve() if path else document
        if not file.exists():
            yield f"{document.relative_to(root)}: link to {target}: no such file"
        elif anchor and file.suffix == ".md" and anchor not in anchors(file):
            yield f"{document.relative_to(root)}: link to {target}: no such heading"
    for span in SPAN.findall(text):
        name = span.strip('"')
        if "/" in name and PATH.fullmatch(name) and not (root / name).exists():
            yield f"{document.relative_to(root)}: names {name}: no such path"


def main():
    root = Path(sys.argv[1]).resolve()
    documents = [root / "README.md"] + sorted((root / "docs").rglob("*.md"))
    found = [p for document in documents for p in problems(root, document)]
    for problem in found:
        print(problem)
    print(f"{len(documents)} documents, {len(found)} broken links or paths")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
