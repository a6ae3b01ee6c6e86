"""An inotify watcher for the mount bench, started through a link named "dropbox-watch" so that
its process name (comm, taken from the name it was executed by) begins with "dropbox": the view
takes it for the sync client, exactly as it takes the stand-in.

Watches one folder (the secure folder, i.e. the view's mount point) and, optionally, log files
that another program appends to (the stand-in's --events and --log files). Every event is printed
at once as "<CLOCK_MONOTONIC ns> <source> <mask hex> <name or appended line>"; the bench driver
compares these times with the close() times it took on the same clock.

usage: dropbox-watch event_watch.py FOLDER [LABEL=FILE ...]
Prints READY once every watch is set; ends at SIGTERM or when standard input closes."""
import ctypes
import os
import select
import signal
import struct
import sys
import time

IN_MODIFY = 0x00000002
IN_ATTRIB = 0x00000004
IN_CLOSE_WRITE = 0x00000008
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_DELETE = 0x00000200
IN_CLOEXEC = 0o2000000
FOLDER_MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
HEADER = struct.Struct("iIII")


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(IN_CLOEXEC)
    if fd < 0:
        sys.exit(f"inotify_init1: {os.strerror(ctypes.get_errno())}")

    def watch(path, mask):
        wd = libc.inotify_add_watch(fd, os.fsencode(path), mask)
        if wd < 0:
            sys.exit(f"inotify_add_watch {path}: {os.strerror(ctypes.get_errno())}")
        return wd

    folder_wd = watch(sys.argv[1], FOLDER_MASK)
    # Appended lines are read from where the file ends now.
    files = {}
    for arg in sys.argv[2:]:
        label, path = arg.split("=", 1)
        handle = open(path, "rb")
        handle.seek(0, os.SEEK_END)
        files[watch(path, IN_MODIFY)] = [label, handle, b""]
    out = sys.stdout
    out.write("READY\n")
    out.flush()
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([fd, stdin], [], [])
        if stdin in ready and not os.read(stdin, 4096):
            return
        if fd not in ready:
            continue
        data = os.read(fd, 256 * 1024)
        now = time.monotonic_ns()
        lines = []
        offset = 0
        while offset < len(data):
            wd, mask, _cookie, length = HEADER.unpack_from(data, offset)
            name = data[offset + HEADER.size: offset + HEADER.size + length].rstrip(b"\0")
            offset += HEADER.size + length
            if wd == folder_wd and name:
                lines.append(f"{now} inotify {mask:x} {name.decode(errors='replace')}\n")
            elif wd in files:
                entry = files[wd]
                entry[2] += entry[1].read()
                *complete, entry[2] = entry[2].split(b"\n")
                for line in complete:
                    lines.append(f"{now} {entry[0]} 0 {line.decode(errors='replace')}\n")
        if lines:
            out.write("".join(lines))
            out.flush()


if __name__ == "__main__":
    main()
