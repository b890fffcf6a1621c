#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""One line per test group from one ctest run of a build.

    test_groups.py TESTS.json JUNIT.xml GROUP...

TESTS.json is `ctest --show-only=json-v1` (each test's labels), JUNIT.xml the
run's `--output-junit` file. Prints, for each GROUP, its tests, how many
passed, failed or were skipped and the time they took, then the output of
every test that failed. Exits 1 when a test failed, a group has no test or a
test belongs to none of the groups (it would never be counted), else 0.
"""
import json
import sys
import xml.etree.ElementTree as ET


def main(argv):
    if len(argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    tests_json, junit, groups = argv[1], argv[2], argv[3:]
    with open(tests_json, encoding="utf-8") as f:
        tests = json.load(f)["tests"]
    labels = {}
    for test in tests:
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels[test["name"]] = prop["value"]
        labels.setdefault(test["name"], [])
    results = {}
    for case in ET.parse(junit).getroot().iter("testcase"):
        out = case.find("system-out")
        status = "skipped" if case.find("skipped") is not None else case.get("status")
        results[case.get("name")] = (status, float(case.get("time") or 0),
                                     out.text if out is not None and out.text else "")
    bad = False
    failed_names = []
    for group in groups:
        names = [n for n, ls in labels.items() if group in ls]
        if not names:
            print(f"   {group}: no tests in this group")
            bad = True
            continue
        passed = failed = skipped = 0
        took = 0.0
        for name in names:
            status, seconds, _ = results.get(name, ("notrun", 0.0, ""))
            took += seconds
            if status == "run":
                passed += 1
            elif status in ("disabled", "skipped"):
                skipped += 1
            else:
                failed += 1
                failed_names.append(name)
        extra = f", {skipped} skipped" if skipped else ""
        print(f"   {group:<12} {len(names):3} tests, {passed:3} passed, {failed} failed{extra}, {took:.1f} s of test time")
        bad = bad or failed > 0
    outside = sorted(n for n, ls in labels.items() if not set(ls) & set(groups))
    if outside:
        print(f"   {len(outside)} tests belong to none of the groups {' '.join(groups)}: {' '.join(outside[:10])}")
        bad = True
    for name in dict.fromkeys(failed_names):
        status, seconds, output = results.get(name, ("not run", 0.0, ""))
        print(f"   -- {name}: {status} after {seconds:.1f} s")
        for line in output.splitlines()[-60:]:
            print(f"   | {line}")
    passed_all = sum(1 for n in labels if results.get(n, ("",))[0] == "run")
    print(f"   counts: {passed_all} passed, {len(set(failed_names))} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
