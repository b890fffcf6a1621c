#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Puts one fault of the table into a copy of the model. The text it replaces
# must appear exactly once: a fault whose place has changed is an error, never
# a silent copy of the sound model.
# Usage: mutate.py TABLE NAME MODEL OUT
import pathlib
import sys

table, name, model, out = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3]), pathlib.Path(sys.argv[4])
text = model.read_text()
for line in pathlib.Path(table).read_text().splitlines():
    if not line or line.startswith("#"):
        continue
    fields = line.split("\t")
    if fields[0] != name:
        continue
    if len(fields) != 4:
        sys.exit(f"{table}: the line of {name} has {len(fields)} fields, not 4")
    # \\n stands for the two characters of a printf's \n, \n for a line break.
    old, new = (f.replace("\\\\n", "\0").replace("\\n", "\n").replace("\0", "\\n") for f in fields[2:])
    found = text.count(old)
    if found != 1:
        sys.exit(f"{name}: the text it replaces is in the model {found} times, not once:\n{old}")
    out.write_text(text.replace(old, new))
    print(f"fault {name}: {fields[2]}  ->  {fields[3]}")
    sys.exit(0)
sys.exit(f"{table} has no fault named {name}")
