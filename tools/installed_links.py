#!/usr/bin/python3
"""Follows every link of every document in the trees given, as a package or
a zip installs them, and fails on one that leads nowhere in its own tree.

    installed_links.py [--root] TREE...

What counts as a link, by the kind of document:
  *.md         every link target [text](target) and every reference
               definition [label]: target; a relative target must name a
               file of the tree (seen from the document's folder), and a
               #fragment a heading of that file (or of the document itself),
               as the heading's anchor is made from its words. A target
               with a scheme (https:, mailto:) is not followed.
  *.txt, *.TXT, *.LSM
               every word that names a text of the release (ending in .txt,
               .md, .lsm or .1, any case), but for a word after > or >>,
               which names a file that a command makes: with a path (/ or \\)
               it must name a file of the tree seen from its top, without
               one a file beside the document.
  man pages (*.1, *.1.gz)
               with --root (the tree is what a package puts under /): every
               absolute path under /usr/ must name a file of the tree.
Prints each dead link as FILE: TARGET and exits with 1 when there is one.
"""
import gzip
import os
import re
import sys

TEXT_NAME = re.compile(r"(?<![\w.\\/-])([A-Za-z][\w\\/.-]*\.(?:txt|md|lsm|1))(?![\w-])", re.IGNORECASE)
MD_INLINE = re.compile(r"\]\(([^()\s]+)\)")
MD_REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)", re.MULTILINE)
MAN_PATH = re.compile(r"(/usr/[\w./+-]*\w)")


def anchor(heading):
    """The anchor that a Markdown viewer makes of a heading's words."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors_of(path):
    names = set()
    in_fence = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_fence = not in_fence
            elif not in_fence and re.match(r"#{1,6} ", line):
                names.add(anchor(line.lstrip("#")))
    return names


def inside(tree, path):
    tree = os.path.realpath(tree)
    path = os.path.realpath(path)
    return path == tree or path.startswith(tree + os.sep)


def markdown_dead(tree, doc):
    dead = []
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    # Code (fenced blocks and spans) holds no links.
    text = re.sub(r"^```.*?^```", "", text, flags=re.MULTILINE | re.DOTALL)
    text = re.sub(r"`[^`\n]*`", "", text)
    targets = MD_INLINE.findall(text) + MD_REFERENCE.findall(text)
    for target in targets:
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
            continue
        path, _, fragment = target.partition("#")
        file = os.path.normpath(os.path.join(os.path.dirname(doc), path)) if path else doc
        if not inside(tree, file) or not os.path.isfile(file):
            dead.append(target)
        elif fragment and (not file.endswith(".md") or fragment not in anchors_of(file)):
            dead.append(target)
    return dead


def text_dead(tree, doc):
    dead = []
    with open(doc, encoding="ascii", errors="replace") as f:
        text = f.read()
    for match in TEXT_NAME.finditer(text):
        word = match.group(1).rstrip(".")
        before = text[: match.start()].rstrip(" ")
        if before.endswith(">"):
            continue
        if "/" in word or "\\" in word:
            file = os.path.join(tree, *re.split(r"[\\/]", word.strip("\\/")))
        else:
            file = os.path.join(os.path.dirname(doc), word)
        if not inside(tree, file) or not os.path.isfile(file):
            dead.append(word)
    return dead


def man_dead(tree, doc):
    opener = gzip.open if doc.endswith(".gz") else open
    with opener(doc, "rt", encoding="utf-8") as f:
        text = f.read()
    text = text.replace("\\-", "-").replace("\\e", "\\")
    dead = []
    for path in MAN_PATH.findall(text):
        file = os.path.join(tree, path.lstrip("/"))
        if not (os.path.isfile(file) or os.path.isdir(file)):
            dead.append(path)
    return dead


def main(argv):
    root = False
    if argv and argv[0] == "--root":
        root = True
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    dead_count = 0
    documents = 0
    for tree in argv:
        for folder, _, files in os.walk(tree):
            for name in sorted(files):
                doc = os.path.join(folder, name)
                lower = name.lower()
                if lower.endswith(".md"):
                    dead = markdown_dead(tree, doc)
                elif lower.endswith((".txt", ".lsm")):
                    dead = text_dead(tree, doc)
                elif root and re.search(r"\.[1-9](\.gz)?$", lower):
                    dead = man_dead(tree, doc)
                else:
                    continue
                documents += 1
                for target in dead:
                    print(f"{os.path.relpath(doc, tree)}: {target}  (in {tree})")
                dead_count += len(dead)
    if dead_count:
        print(f"installed_links: {dead_count} links lead nowhere", file=sys.stderr)
        return 1
    print(f"installed_links: every link of {documents} documents leads to a file of its tree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
