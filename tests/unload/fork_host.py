"""A Python host that forks while its threads are inside the library, and
whose children end with sys.exit(), which runs the library's unload in them.
Every child must end, within a bound; the parent's work goes on unharmed.

Usage: fork_host.py LIBRARY  (the simulator build of the library)
"""

import ctypes
import os
import select
import shutil
import signal
import sys
import tempfile
import threading
import time

# A child's unload takes milliseconds; the bound only turns a hang into a
# failure, also on a slow sanitizer build.
BOUND_SECONDS = 60

KEY_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_void_p)
MONITOR_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32)


class KeyIdentity(ctypes.Structure):
    _fields_ = [("keyPresent", ctypes.c_int32), ("status", ctypes.c_char * 12), ("id", ctypes.c_char * 13),
                ("familyCode", ctypes.c_char * 3), ("crc", ctypes.c_char * 3), ("reserved", ctypes.c_uint8)]


def load_connected_reader(directory, original):
    """A private copy of the library, with a reader connected as device 0."""
    copy = os.path.join(directory, "libTallidorUSBSim.so")
    shutil.copyfile(original, copy)
    library = ctypes.CDLL(copy)
    library.tdSimPlugReader.restype = ctypes.c_void_p
    library.tdSimReaderPlaceKey.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    library.tdSimSetTimeDivisor(50)
    reader = library.tdSimPlugReader(7)
    if library.tdUSBScanDevices() != 0 or library.tdUSBConnectToDevice(0) != 0:
        raise RuntimeError("the simulated reader cannot be connected")
    return library, reader


def fork_children_that_exit(count, before_each=lambda: None):
    """Forks children that end at once with sys.exit(0); the number that did
    not end within the bound (killed then), and of those that ended otherwise.
    The child's SystemExit rises through its copy of the callers, so no caller
    of this function has a finally clause or a with statement around it."""
    children = []
    for _ in range(count):
        before_each()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        children.append(pid)
    hung = failed = 0
    deadline = time.monotonic() + BOUND_SECONDS
    for pid in children:
        ended = os.pidfd_open(pid)
        left = max(0.0, deadline - time.monotonic())
        if not select.select([ended], [], [], left)[0]:
            os.kill(pid, signal.SIGKILL)
            hung += 1
        os.close(ended)
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL:
            continue
        if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
            failed += 1
    return hung, failed


def while_threads_ask_for_the_version(library, reader):
    # The library clears the whole buffer while it holds its use of the shared
    # block, so a large one keeps each ask in flight for a while; each fork
    # comes when a thread is just entering one.
    size = 16 << 20
    stop = threading.Event()
    entering = threading.Event()

    def ask():
        text = ctypes.create_string_buffer(size)
        while not stop.is_set():
            entering.set()
            library.tdUSBGetLibraryVersion(text, size)

    def await_an_ask():
        entering.clear()
        entering.wait(BOUND_SECONDS)

    asking = [threading.Thread(target=ask, daemon=True) for _ in range(4)]
    for thread in asking:
        thread.start()
    ends = fork_children_that_exit(12, await_an_ask)
    stop.set()
    for thread in asking:
        thread.join()
    text = ctypes.create_string_buffer(64)
    healthy = library.tdUSBGetLibraryVersion(text, 64) == 0 and text.value == b"2.3.7"
    return ends, healthy


def while_the_reader_is_watched(library, reader):
    key_seen = threading.Event()
    on_key = KEY_CALLBACK(lambda device_id, identity: key_seen.set())
    if library.tdUSBSetEventmode(0, 1, 1, on_key, None) != 0:
        raise RuntimeError("event mode cannot be switched on")
    ends = fork_children_that_exit(3)
    library.tdSimReaderPlaceKey(reader, b"23", b"0000012345AB", b"7E")
    healthy = key_seen.wait(BOUND_SECONDS)
    library.tdUSBSetEventmode(0, 0, 0, None, None)
    return ends, healthy


def while_a_thread_is_inside_a_monitored_key_query(library, reader):
    library.tdSimReaderPlaceKey(reader, b"23", b"0000012345AB", b"7E")
    entered = threading.Event()
    let_go = threading.Event()

    def hold_first_transfer(report, length, direction):
        entered.set()
        let_go.wait(BOUND_SECONDS)

    monitor = MONITOR_CALLBACK(hold_first_transfer)
    if library.tdUSBEnableMonitoring(0, monitor) != 0:
        raise RuntimeError("monitoring cannot be switched on")
    identity = KeyIdentity()
    outcome = []
    query = threading.Thread(target=lambda: outcome.append(library.tdUSBGetKeyID(0, ctypes.byref(identity))),
                             daemon=True)
    query.start()
    if not entered.wait(BOUND_SECONDS):
        raise RuntimeError("the key query never reached the monitor callback")
    ends = fork_children_that_exit(3)
    let_go.set()
    query.join()
    library.tdUSBDisableMonitoring(0)
    healthy = outcome == [0] and identity.id == b"0000012345AB"
    return ends, healthy


def main(original):
    failures = 0
    for case in (while_threads_ask_for_the_version, while_the_reader_is_watched,
                 while_a_thread_is_inside_a_monitored_key_query):
        # A library copy, and so a shared block, of each case's own.
        directory = tempfile.mkdtemp(prefix="td-fork-host-")
        library, reader = load_connected_reader(directory, original)
        (hung, failed), healthy = case(library, reader)
        shutil.rmtree(directory)
        verdict = "ok" if hung == failed == 0 and healthy else "FAILED"
        print(f"{case.__name__}: {hung} children hung, {failed} ended otherwise, parent "
              f"{'unharmed' if healthy else 'harmed'}: {verdict}")
        failures += verdict != "ok"
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
