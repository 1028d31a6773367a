#!/usr/bin/python3
"""A stand-in for the rsh client: records its argv, its open descriptors and what its
standard streams are into $RSH_RECORD_DIR/<pid>.json, writes more output than a pipe holds,
and notes that every write went through (a reader that closed early would end it by SIGPIPE)."""
import json
import os
import sys

fds = []
for fd in range(0, 1024):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
streams = {str(fd): os.readlink("/proc/self/fd/%d" % fd) for fd in (0, 1, 2) if fd in fds}
path = os.path.join(os.environ["RSH_RECORD_DIR"], "%d.json" % os.getpid())
record = {"argv": sys.argv[1:], "fds": fds, "streams": streams, "written": False}
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(path + ".tmp", path)
chunk = b"x" * 65536
for _ in range(4):
    os.write(1, chunk)
os.write(2, b"done\n")
record["written"] = True
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(path + ".tmp", path)
