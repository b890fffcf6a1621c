#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Every relative link of the project's Markdown documents resolves.

    doc_links_test.py SOURCE_DIR

A link to a file must name one that is there; a link with a #fragment into a
Markdown document must name one of its headings, as the forge makes their
anchors (lower case, punctuation dropped, spaces as hyphens). Links to the
web and mail addresses are left alone. Prints each broken link with its file
and line, and exits 1 if there is one.
"""
import os
import re
import subprocess
import sys

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
FENCE = re.compile(r"^\s*(```|~~~)")


def anchors(path):
    found = set()
    seen = {}
    fenced = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if FENCE.match(line):
                fenced = not fenced
                continue
            m = None if fenced else re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower().replace("`", ""))
            slug = slug.replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            found.add(slug if n == 0 else f"{slug}-{n}")
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else ".")
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "--cached", "--others", "--exclude-standard",
                                 "*.md"], capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = [os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root)
                  if "/build" not in d and "/.git" not in d for f in fs if f.endswith(".md")]
    broken = []
    checked = 0
    for rel in sorted(listed):
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            continue
        fenced = False
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            if FENCE.match(line):
                fenced = not fenced
                continue
            if fenced:
                continue
            for m in LINK.finditer(re.sub(r"`[^`]*`", "", line)):
                target = m.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                checked += 1
                file_part, _, fragment = target.partition("#")
                dest = path if not file_part else os.path.normpath(os.path.join(os.path.dirname(path), file_part))
                if not os.path.exists(dest):
                    broken.append(f"{rel}:{number}: {target}: no such file")
                elif fragment and dest.endswith(".md") and fragment not in anchors(dest):
                    broken.append(f"{rel}:{number}: {target}: no heading #{fragment} in {os.path.relpath(dest, root)}")
    for b in broken:
        print(b)
    print(f"{checked} relative links in {len(listed)} documents, {len(broken)} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
