#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Replays a trail of the model against the real programs, inside a network
namespace of the caller's own (the two fixed ports are its alone). Every
process started here is ended and waited for here.

replay.py restart SERVER CLIENT
    The client is started again against a server that has taken a first
    client's message: the new client's SYN is ignored, again and again, and
    it never connects.
replay.py stray_ack SERVER CLIENT
    The server runs under gdb. An ACK with number 1 from the client's port
    reaches it while it is bound; the reception thread is held after it has
    read WAITING, before any rule acts on the ACK; vyr_tcp_accept
    then sets ACCEPTING and goes to sleep; the reception thread goes on. A
    client must then connect and be heard, as if no ACK had come."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from exchange import SERVER_UDP_PORT, _stop, _udp_port_bound, _wait_for, program_command  # noqa: E402

SKIP = 77


def command(path):
    return program_command([path])


def stop(proc):
    """SIGTERM, which makes a program flush its output, then SIGKILL."""
    _stop(proc, signal.SIGTERM, 10)


def stop_pid(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(500):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def client(path, lines, out):
    proc = subprocess.Popen(command(path), stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT)
    proc.stdin.write("".join(line + "\n" for line in lines).encode())
    proc.stdin.close()
    return proc


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def syns_ignored(out):
    """The SYNs the server reported as unexpected: the PDU it printed last
    before each report carried the SYN flag."""
    count = 0
    for before in out.split("PDU inattendu recu")[:-1]:
        flag = before.rfind("SYN Flag: ")
        count += flag >= 0 and before[flag + len("SYN Flag: ")] == "1"
    return count


def restart(server_path, client_path, work):
    procs = []
    try:
        with open(f"{work}/server.out", "w") as out:
            server = subprocess.Popen(command(server_path), stdout=out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        procs.append(server)
        _wait_for(lambda: _udp_port_bound(SERVER_UDP_PORT), 30, "the server to bind its port")
        time.sleep(0.2)
        with open(f"{work}/first.out", "w") as out:
            first = client(client_path, ["premier"], out)
            procs.append(first)
            if first.wait(timeout=60) != 0:
                raise RuntimeError("the first client failed: " + read(f"{work}/first.out"))
        with open(f"{work}/second.out", "w") as out:
            second = client(client_path, ["second"], out)
            procs.append(second)
            # Its SYN goes about every two time-outs (1 s each): three of them.
            try:
                second.wait(timeout=5)
                raise RuntimeError("the restarted client connected: " + read(f"{work}/second.out"))
            except subprocess.TimeoutExpired:
                pass
    finally:
        for p in reversed(procs):
            stop(p)
    out = read(f"{work}/server.out")
    print(out[-3000:])
    assert "premier" in out, "the first client's message was not printed"
    assert "second" not in out, "the restarted client's message was printed"
    # The first client's SYN takes the server to SYN_RECEIVED; every later SYN
    # finds it ESTABLISHED and is reported as unexpected.
    ignored = syns_ignored(out)
    assert ignored >= 2, f"{ignored} SYNs reported as unexpected: the restarted client's were not ignored"
    print(f"the restarted client never connected; the server reported {ignored} of its SYNs as unexpected")


def stray_ack(server_path, client_path, work):
    if not shutil.which("gdb"):
        print("gdb is not installed: skipped (scripts/setup.sh installs it)")
        sys.exit(SKIP)
    pid_file, done_file = f"{work}/server.pid", f"{work}/detached"
    env = dict(os.environ, REPLAY_SERVER_OUT=f"{work}/server.out", REPLAY_PID=pid_file, REPLAY_DONE=done_file)
    gdb = subprocess.run(["gdb", "-nx", "-batch", "-x", os.path.join(HERE, "stray_ack_gdb.py"), "--args",
                          *command(server_path)], env=env, capture_output=True, text=True, timeout=120,
                         stdin=subprocess.DEVNULL)
    print(gdb.stdout[-4000:])
    print(gdb.stderr[-4000:], file=sys.stderr)
    if "ptrace: Operation not permitted" in gdb.stdout + gdb.stderr:
        print("gdb may not trace a program here: skipped")
        sys.exit(SKIP)
    pid = int(read(pid_file)) if os.path.exists(pid_file) else None
    second = None
    try:
        if gdb.returncode != 0 or pid is None or not os.path.exists(done_file):
            raise RuntimeError("the server could not be driven along the trail")
        with open(f"{work}/client.out", "w") as out:
            second = client(client_path, ["bonjour"], out)
            try:
                status = second.wait(timeout=10)
            except subprocess.TimeoutExpired:
                status = None
    finally:
        if second is not None:
            stop(second)
        if pid is not None:
            stop_pid(pid)
    out = read(f"{work}/server.out")
    print(out[-3000:])
    if status is None:
        raise AssertionError("the client never connected: vyr_tcp_accept sleeps on a socket the ACK made "
                             "ESTABLISHED, and no broadcast will come")
    assert status == 0, f"the client ended with {status}"
    assert "Accept sur le socket VYRTCP: OK" in out, "accept did not return"
    assert "bonjour" in out, "the client's message was not printed"
    print("the ACK left the accepting socket as it was; the client connected and was heard")


def main():
    mode, server_path, client_path = sys.argv[1:4]
    with tempfile.TemporaryDirectory() as work:
        {"restart": restart, "stray_ack": stray_ack}[mode](server_path, client_path, work)


if __name__ == "__main__":
    main()
