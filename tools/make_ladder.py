#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes vyrtcp-ladder, one executable file: the package tools/vyrtcp_ladder
and its page template in a zip archive that python3 runs (as the standard
library's zipapp makes them), with the library's facts the tool uses read
from the library's public header into one module of it: the version, the "no
number" value, the names of the states, of the PDU kinds and of the steps.
The archive is the same for the same sources: its entries in order, each
dated SOURCE_DATE_EPOCH (else 1980).

    make_ladder.py INCLUDE/vyrtcp.h TOOLS_DIR OUT
"""

import io
import os
import re
import sys
import time
import zipfile

SHEBANG = b"#!/usr/bin/python3\n"


def enumerators(text, type_name, prefix):
    """The enumerators of the typedef'd enum `type_name`, by value, less `prefix`."""
    m = re.search(r"typedef enum(?: \w+)? \{(.*?)\}\s*%s;" % re.escape(type_name), text, re.S)
    if m is None:
        sys.exit("ladder_facts.py: no enum %s in the header" % type_name)
    found = re.findall(r"^\s*%s(\w+)\s*=\s*(\d+)," % re.escape(prefix), m.group(1), re.M)
    names = [None] * (max(int(v) for _, v in found) + 1)
    for name, value in found:
        names[int(value)] = name
    if None in names:
        sys.exit("ladder_facts.py: %s is not numbered from 0 without gaps" % type_name)
    return names


def facts(text):
    """The module of the library's facts, as text."""
    version = ".".join(re.search(r"#define VYRTCP_VERSION_%s (\d+)" % part, text).group(1)
                       for part in ("MAJOR", "MINOR", "PATCH"))
    no_number = int(re.search(r"#define VYR_TCP_NO_NUMBER (0x[0-9A-Fa-f]+)u?", text).group(1), 16)
    states = enumerators(text, "vyr_tcp_protocol_state", "VYR_TCP_")
    # vyr_tcp_kind_name(): the enumerator's name, "_" written "-", OTHER in
    # small letters.
    kinds = [("other" if k == "OTHER" else k.replace("_", "-")) for k in enumerators(text, "vyr_tcp_pdu_kind",
                                                                                      "VYR_TCP_KIND_")]
    # The record names each step by its enumerator in small letters.
    steps = [s.lower() for s in enumerators(text, "vyr_tcp_step_kind", "VYR_TCP_STEP_")]
    return ("# SPDX-License-Identifier: MIT\n# Made at build time from include/vyrtcp.h: edit that.\n"
            "VERSION = %r\nNO_NUMBER = 0x%08X\nSTATES = %r\nKINDS = %r\nSTEPS = %r\n"
            % (version, no_number, tuple(states), tuple(kinds), tuple(steps)))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    header, tools, out = sys.argv[1:4]
    with open(header, encoding="utf-8") as f:
        entries = {"vyrtcp_ladder/_library.py": facts(f.read()).encode("utf-8")}
    package = os.path.join(tools, "vyrtcp_ladder")
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") or name.endswith(".html"):
            with open(os.path.join(package, name), "rb") as f:
                # The package's __main__ runs the archive.
                entries[name if name == "__main__.py" else "vyrtcp_ladder/" + name] = f.read()
    stamp = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))[:6]
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name in sorted(entries):
            info = zipfile.ZipInfo(name, stamp)
            info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, entries[name])
    temp = out + ".new"
    with open(temp, "wb") as f:
        f.write(SHEBANG + archive.getvalue())
    os.chmod(temp, 0o755)
    os.replace(temp, out)


if __name__ == "__main__":
    main()
