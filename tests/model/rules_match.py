#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# The model and the code name each other's rules: every "rule NAME: FUNCTION"
# of the model has exactly one "Model: NAME." comment in the sources, and
# that comment lies in FUNCTION: in its body, or among the comments right
# above its definition. Where a comment lies is read from the code's own
# structure (its braces and the definitions they open), not from lines.
# Usage: rules_match.py MODEL SOURCE_DIR
import pathlib
import re
import sys

CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "alignof", "decltype", "noexcept"}
AFTER_PARAMS = {"const", "noexcept", "override", "final", "volatile", "&", "&&"}


def tokens(text):
    """The tokens of a C++ source, each with its offset; comments, string and
    character literals are kept whole, preprocessor lines dropped."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if line_start and c == "#":
            # A directive, with its continued lines.
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        line_start = False
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(("comment", text[i:j], i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(("comment", text[i:j], i))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(("literal", "", i))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(("literal", "", i))
            i = j + 1
        elif c.isalpha() or c == "_":
            m = re.match(r"[A-Za-z_][A-Za-z0-9_]*", text[i:])
            out.append(("word", m.group(0), i))
            i += len(m.group(0))
        elif text.startswith("::", i) or text.startswith("&&", i) or text.startswith("->", i):
            out.append(("punct", text[i:i + 2], i))
            i += 2
        else:
            out.append(("punct", c, i))
            i += 1
    return out


def function_name(code, brace):
    """The name of the function whose body the brace at code[brace] opens, or
    None when it opens anything else (a namespace, a class, an initialiser)."""
    j = brace - 1
    while j >= 0 and code[j][1] in AFTER_PARAMS:
        j -= 1
    if j < 0 or code[j][1] != ")":
        return None
    depth = 0
    while j >= 0:
        if code[j][1] == ")":
            depth += 1
        elif code[j][1] == "(":
            depth -= 1
            if depth == 0:
                break
        j -= 1
    j -= 1
    if j < 0 or code[j][0] != "word" or code[j][1] in CONTROL:
        return None
    return code[j][1]


def places(text):
    """For each comment of the source, the function it belongs to: the one
    whose body holds it, or, at namespace scope, the definition it stands
    right above (nothing but comments and the definition's own head between)."""
    toks = tokens(text)
    code = [t for t in toks if t[0] != "comment"]
    index_of = {t[2]: k for k, t in enumerate(code)}
    owner = {}         # offset of an opening brace at namespace scope -> function
    stack = []         # for each open brace: the function it opens, or None
    body_of = []       # per code token: the function whose body holds it
    for k, t in enumerate(code):
        inside = next((f for f in reversed(stack) if f), None)
        body_of.append(inside)
        if t[1] == "{":
            name = function_name(code, k) if inside is None else None
            if name:
                owner[k] = name
            stack.append(name)
        elif t[1] == "}" and stack:
            stack.pop()
    result = []
    k = 0
    for t in toks:
        if t[0] != "comment":
            k = index_of[t[2]] + 1
            continue
        if k < len(code) and body_of[k] is not None:
            result.append((t, body_of[k]))
            continue
        # At namespace scope: the next function body opened before any ";" or
        # "}" ends a declaration.
        name = None
        for j in range(k, len(code)):
            if code[j][1] in (";", "}"):
                break
            if code[j][1] == "{":
                name = owner.get(j)
                break
        result.append((t, name))
    return result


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
    for (kind, comment, offset), function in places(path.read_text(encoding="utf-8")):
        for name in re.findall(r"\bModel: ([a-z_]+)\.", comment):
            code_rules.setdefault(name, []).append((path, function))

for name, function in sorted(model_rules.items()):
    found = code_rules.get(name, [])
    if not found:
        problems.append(f"rule {name} ({function}) is in the model but no code comment names it")
    elif len(found) > 1:
        problems.append(f"rule {name} is named by {len(found)} code comments: {', '.join(str(p) for p, _ in found)}")
    elif found[0][1] != function:
        where = f"in {found[0][1]}" if found[0][1] else "outside every function"
        problems.append(f"rule {name}: the model says {function}, but its comment in {found[0][0]} is {where}")
for name, found in sorted(code_rules.items()):
    if name not in model_rules:
        problems.append(f"{found[0][0]} names rule {name}, which the model does not have")

for p in problems:
    print(p)
print(f"{len(model_rules)} rules in the model, {len(code_rules)} named in the code, {len(problems)} mismatches")
sys.exit(1 if problems or not model_rules else 0)
