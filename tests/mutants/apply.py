#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Puts one fault of the table into a copy of the sources, and prints the tests
# it must fail and the targets to build for them, a line each. The text it
# replaces must appear exactly once: a fault whose place has changed is an
# error, never a silent copy of the sound code.
# Usage: apply.py TABLE NAME SOURCE_COPY
import pathlib
import sys

table, name, root = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
for line in pathlib.Path(table).read_text().splitlines():
    if not line or line.startswith("#"):
        continue
    fields = line.split("\t")
    if fields[0] != name:
        continue
    if len(fields) != 6:
        sys.exit(f"{table}: the line of {name} has {len(fields)} fields, not 6")
    path = root / fields[1]
    text = path.read_text()
    old, new = (f.replace("\\n", "\n") for f in fields[4:])
    found = text.count(old)
    if found != 1:
        sys.exit(f"{name}: the text it replaces is in {fields[1]} {found} times, not once:\n{old}")
    path.write_text(text.replace(old, new))
    print(fields[2])
    print(fields[3])
    sys.exit(0)
sys.exit(f"{table} has no fault named {name}")
