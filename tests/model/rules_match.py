#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The model and the code name each other's rules: every "rule NAME: FUNCTION"
# of the model has exactly one "Model: NAME." comment in the sources, in a file
# that mentions FUNCTION, and every such comment names a rule of the model.
# Usage: rules_match.py MODEL SOURCE_DIR
import pathlib
import re
import sys

model_path, src_dir = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
model_rules = {}
problems = []
for name, function in re.findall(r"/\*\s*rule ([a-z_]+): ([A-Za-z_][A-Za-z0-9_]*),", model_path.read_text()):
    if name in model_rules:
        problems.append(f"the model names rule {name} twice")
    model_rules[name] = function

code_rules = {}
for path in sorted(src_dir.rglob("*")):
    if path.suffix not in (".cpp", ".h"):
        continue
    text = path.read_text(encoding="utf-8")
    for name in re.findall(r"//.*\bModel: ([a-z_]+)\.", text):
        code_rules.setdefault(name, []).append(path)

for name, function in sorted(model_rules.items()):
    places = code_rules.get(name, [])
    if not places:
        problems.append(f"rule {name} ({function}) is in the model but no code comment names it")
    elif len(places) > 1:
        problems.append(f"rule {name} is named by {len(places)} code comments: {', '.join(map(str, places))}")
    elif not re.search(rf"\b{re.escape(function)}\b", places[0].read_text(encoding="utf-8")):
        problems.append(f"rule {name}: the model says {function}, but {places[0]} does not mention it")
for name, places in sorted(code_rules.items()):
    if name not in model_rules:
        problems.append(f"{places[0]} names rule {name}, which the model does not have")

for p in problems:
    print(p)
print(f"{len(model_rules)} rules in the model, {len(code_rules)} named in the code, {len(problems)} mismatches")
sys.exit(1 if problems or not model_rules else 0)
