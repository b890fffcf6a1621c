# SPDX-License-Identifier: MIT
# Run by gdb (gdb -batch -x stray_ack_gdb.py --args SERVER): drives the server
# along the stray-ACK trail of the model, then lets it run on, detached. Its
# output goes to $REPLAY_SERVER_OUT, its process id to $REPLAY_PID, and
# $REPLAY_DONE is made once it runs on by itself.
import os
import socket
import struct

import gdb

NO_NUMBER = 0xFFFFFFFF


def run(cmd):
    return gdb.execute(cmd, to_string=True)


def stray_ack():
    # From the client's port to the server's: an ACK whose number, 1, is not
    # the server socket's own.
    header = struct.pack("<HHIIBBB", 1234, 1234, NO_NUMBER, 1, 0, 1, 0)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 13485))
    s.sendto(header, ("127.0.0.1", 13484))
    s.close()


def reception_thread(main_thread):
    """The thread that runs `listening`; on a loaded machine it may not have
    come to it yet, and is then the thread started last: vyr_tcp_socket
    starts it, and nothing starts another before accept."""
    threads = [t for t in gdb.selected_inferior().threads() if t != main_thread]
    for t in threads:
        t.switch()
        frame = gdb.newest_frame()
        while frame is not None:
            if frame.name() and frame.name().split("(")[0].endswith("listening"):
                return t
            frame = frame.older()
    if not threads:
        raise gdb.GdbError("the server has no reception thread")
    print("the reception thread has not come to listening yet: the one started last")
    return max(threads, key=lambda t: t.num)


run("set pagination off")
run("set confirm off")
run("set breakpoint pending off")
run("break vyr_tcp_accept")
run(f"run > {os.environ['REPLAY_SERVER_OUT']} 2>&1 < /dev/null")
with open(os.environ["REPLAY_PID"], "w") as f:
    f.write(str(gdb.selected_inferior().pid))
main_thread = gdb.selected_thread()
print("bound, accept not yet called: the state is WAITING")

# Only the thread chosen runs from here on.
run("set scheduler-locking on")
reception = reception_thread(main_thread)
# The dispatcher lays the PDU out in the trace once it has read the state and
# before any rule acts: a call of its own, where a breakpoint holds, unlike
# the rules' handlers, which the compiler folds into the dispatcher.
before = set(b.number for b in gdb.breakpoints())
run("rbreak display_vyr_tcp_pdu$")
for b in gdb.breakpoints():
    if b.number not in before:
        b.thread = reception.num
stray_ack()
reception.switch()
run("continue")
callers = []
frame = gdb.newest_frame()
while frame is not None:
    callers.append(frame.name() or "")
    frame = frame.older()
if gdb.selected_thread() != reception or not any("process_received_PDU" in name for name in callers):
    raise gdb.GdbError("the reception thread did not come to the dispatcher with the ACK: " + " < ".join(callers))
print("the reception thread read WAITING and holds the ACK; no rule has acted on it yet")

main_thread.switch()
run("break pthread_cond_wait thread %d" % main_thread.num)
run("continue")
if gdb.selected_thread() != main_thread:
    raise gdb.GdbError("vyr_tcp_accept did not come to its wait")
print("vyr_tcp_accept set ACCEPTING, found it not ESTABLISHED and goes to sleep")

run("delete")
run("set scheduler-locking off")
print("both threads go on")
run("detach")
open(os.environ["REPLAY_DONE"], "w").close()
