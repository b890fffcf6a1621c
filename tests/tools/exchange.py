# SPDX-License-Identifier: MIT
"""Runs a server and a client while tshark captures their datagrams on the
loopback interface. The caller is inside a network namespace of its own, so
the two fixed ports and the interface are its alone. Every process started
here is ended and waited for here, on failure paths too."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests
CAPTURE_FILTER = "udp port 13484 or udp port 13485"
SERVER_UDP_PORT = 13484


def tshark_path():
    return shutil.which("tshark")


def _lua_plugin_folders(env):
    out = subprocess.run([tshark_path(), "-G", "folders"], capture_output=True, text=True, env=env).stdout
    for line in out.splitlines():
        name, _, folder = line.partition(":")
        if name.strip() in ("Global Lua Plugins", "Personal Lua Plugins"):
            yield folder.strip()


def _other_copies(dissector, env):
    """The dissectors (by the protocol's description, which two copies cannot
    both register) tshark would load by itself that are not, byte for byte,
    `dissector`: loaded before it, they would decode in its place."""
    with open(dissector, "rb") as f:
        ours = f.read()
    copies = []
    for folder in _lua_plugin_folders(env):
        for root, _dirs, files in os.walk(folder):
            for name in files:
                path = os.path.join(root, name)
                if not name.endswith(".lua"):
                    continue
                with open(path, "rb") as f:
                    text = f.read()
                if text != ours and b'"VYR-TCP"' in text:
                    copies.append(path)
    return copies


def tshark_command(args, dissector, env=None):
    """tshark with `args`, decoding with `dissector` whatever is installed: any
    other copy tshark would load first is hidden behind an empty file, in a
    mount namespace of its own (as root). Raises unittest.SkipTest when such a
    copy is there and cannot be hidden."""
    hidden = _other_copies(dissector, env)
    command = [tshark_path()] + list(args)
    if not hidden:
        return command
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        import unittest
        raise unittest.SkipTest("another VYR-TCP dissector is installed (%s) and only root can hide it"
                                % ", ".join(hidden))
    script = 'n=$1; shift; while [ "$n" -gt 0 ]; do mount --bind /dev/null "$1" || exit 1; shift; n=$((n-1)); done; ' \
             'exec "$@"'
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", str(len(hidden))] + \
        hidden + command


def exit_unless_tshark():
    """Ends the test script as skipped when tshark is not installed."""
    if tshark_path() is None:
        print("tshark is not installed: skipped (scripts/setup.sh installs it)")
        sys.exit(SKIP)


def tools_or_exit(usage, least):
    """The start of a script that reads captures with the dissector and the
    ladder tool: ends with `usage` when it is given fewer than `least`
    arguments, and as skipped when tshark is not installed. Otherwise the
    dissector's and the ladder tool's paths, made absolute, and the arguments
    after them."""
    if len(sys.argv) < least + 1:
        sys.exit(usage)
    exit_unless_tshark()
    return os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3:]


def _stop(proc, sig, grace):
    """Sends `sig`, waits up to `grace` seconds, then kills; returns the status."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            return proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
    return proc.wait()


def _wait_for(predicate, limit, what):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


def _udp_port_bound(port):
    with open("/proc/net/udp") as f:
        next(f)
        return any(line.split()[1].endswith(":%04X" % port) for line in f)


def program_command(command):
    """The command that runs `command`, a program of the build and its
    arguments, here: under a cross build's emulator, whose words the test run
    sets in VYRTCP_TEST_EMULATOR, through it."""
    return os.environ.get("VYRTCP_TEST_EMULATOR", "").split() + list(command)


def run_exchange(capture_file, server_cmd, client_cmd, lines, workdir, file_format=None):
    """Captures one exchange into `capture_file`: the server starts, the client
    sends `lines` and ends, the server is interrupted. Returns the client's exit
    status and the two programs' outputs."""
    server_cmd, client_cmd = program_command(server_cmd), program_command(client_cmd)
    tshark = tshark_path()
    cmd = [tshark, "-q", "-i", "lo", "-f", CAPTURE_FILTER, "-w", capture_file]
    if file_format:
        cmd[1:1] = ["-F", file_format]
    tshark_log = os.path.join(workdir, "tshark.log")
    server_log = os.path.join(workdir, "server.out")
    client_log = os.path.join(workdir, "client.out")
    procs = []
    try:
        with open(tshark_log, "w") as log:
            capture = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # SIGTERM: a child may have started with SIGINT ignored, and keeps it so.
        procs.append((capture, signal.SIGTERM))

        def capturing():
            if capture.poll() is not None:
                raise RuntimeError("tshark ended: " + open(tshark_log).read())
            return "Capturing on" in open(tshark_log).read()

        _wait_for(capturing, 30, "tshark to start capturing")

        with open(server_log, "w") as out:
            server = subprocess.Popen(server_cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append((server, signal.SIGTERM))
        _wait_for(lambda: server.poll() is None and _udp_port_bound(SERVER_UDP_PORT) or server.poll() is not None,
                  30, "the server to bind its port")
        if server.poll() is not None:
            raise RuntimeError("the server ended early: " + open(server_log).read())
        # Binding comes just before accept; a SYN that came between the two
        # would only be repeated two seconds later.
        time.sleep(0.2)

        with open(client_log, "w") as out:
            client = subprocess.Popen(client_cmd, stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
        procs.append((client, signal.SIGKILL))
        client.stdin.write("".join(line + "\n" for line in lines).encode())
        client.stdin.close()
        try:
            client_status = client.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise RuntimeError("the client did not end: " + open(client_log).read())
        # The server's last ACK is on the wire before the client ends; give the
        # capture a moment to take it.
        time.sleep(0.5)
    finally:
        for proc, sig in reversed(procs):
            _stop(proc, sig, 10)
    with open(server_log, errors="replace") as s, open(client_log, errors="replace") as c:
        return client_status, s.read(), c.read()


def dissect(capture_file, dissector, fields, extra=()):
    """Rows of the chosen fields, one per frame, as tshark decodes the capture
    with the dissector loaded."""
    args = ["-n", "-r", capture_file, "-X", "lua_script:" + dissector, "-T", "fields",
            "-E", "separator=\t", "-E", "occurrence=a", "-E", "aggregator=|"]
    args += list(extra)
    for name in fields:
        args += ["-e", name]
    out = subprocess.run(tshark_command(args, dissector), check=True, capture_output=True, text=True).stdout
    return [dict(zip(fields, line.split("\t"))) for line in out.splitlines()]


# A PDU's line of the ladder tool's text: its number, its time in ms, the
# arrow (a lost one crossed), its label, and the payload's first bytes.
LADDER_ROW = re.compile(r'^ *(\d+) +(\d+\.\d{3})  c (------>|<------|---x   |   x---) s  (.+?)(?:  (".*))?$')
LADDER_MARK = re.compile(r"^ {30}([!~*.] .*)$")
LADDER_MARK_GOES_ON = re.compile(r"^ {32}(\S.*)$")


def ladder_rows(text):
    """The PDUs of the ladder tool's text, in order, each with its marks
    (a mark wrapped over lines joined again)."""
    rows = []
    for line in text.splitlines():
        m = LADDER_ROW.match(line)
        if m:
            rows.append({"index": int(m.group(1)), "ms": float(m.group(2)), "from_client": m.group(3).startswith("-"),
                         "lost": "x" in m.group(3), "label": m.group(4), "payload": m.group(5), "marks": [],
                         "line": line})
            continue
        m = LADDER_MARK.match(line)
        if m and rows:
            rows[-1]["marks"].append(m.group(1))
            continue
        m = LADDER_MARK_GOES_ON.match(line)
        if m and rows and rows[-1]["marks"]:
            rows[-1]["marks"][-1] += " " + m.group(1)
    return rows

