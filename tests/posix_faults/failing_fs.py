#!/usr/bin/python3
"""A FUSE file system that shows a backing folder and fails chosen requests.

    failing_fs.py BACKING MOUNTPOINT [RULE ...]

Every file of BACKING appears in MOUNTPOINT; reads, writes, flushes (the
close of a file), syncs and unlinks go through to it, except where a rule
says:

    read:NAME:OFFSET[:ERRNO]   a read of NAME that reaches OFFSET gives the
                               bytes before it, and one that starts there fails
    write:NAME:OFFSET[:ERRNO]  likewise for writes: the bytes before OFFSET are
                               written and the request reports only them
    flush:NAME[:ERRNO]         every close of NAME fails
    fsync:NAME[:ERRNO]         every sync of NAME (fsync, fdatasync) fails
    unlink:NAME[:ERRNO]        the erasure of NAME fails
    stat:NAME[:ERRNO]          every look at NAME's attributes (its size)
                               fails once NAME has been read from its first
                               byte, as a scan of it does

ERRNO is a name such as EIO (the default) or ENXIO. Requests go straight to
this process (direct_io), so that the program's reads and writes arrive here
as it makes them, not as whole pages. Runs until unmounted.
"""
import errno
import os
import sys

from fusepy import FUSE, FuseOSError, Operations


class Rule:
    def __init__(self, text):
        parts = text.split(":")
        self.op = parts[0]
        self.name = "/" + parts[1]
        self.offset = None
        rest = parts[2:]
        if self.op in ("read", "write"):
            self.offset = int(rest.pop(0))
        self.errno = getattr(errno, rest[0]) if rest else errno.EIO


class FailingFs(Operations):
    def __init__(self, backing, rules):
        self.backing = backing
        self.rules = rules
        self.read_from_start = set()

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _rule(self, op, path):
        for rule in self.rules:
            if rule.op == op and rule.name == path:
                return rule
        return None

    def getattr(self, path, fh=None):
        rule = self._rule("stat", path)
        if rule is not None and path in self.read_from_start:
            raise FuseOSError(rule.errno)
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_size", "st_nlink", "st_uid", "st_gid",
                "st_atime", "st_mtime", "st_ctime")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        try:
            return os.open(self._path(path), flags & ~(os.O_CREAT | os.O_EXCL))
        except OSError as e:
            raise FuseOSError(e.errno)

    def _limit(self, op, path, size, offset):
        """How many of `size` bytes at `offset` may pass."""
        rule = self._rule(op, path)
        if rule is None or offset + size <= rule.offset:
            return size
        if offset >= rule.offset:
            raise FuseOSError(rule.errno)
        return rule.offset - offset

    def read(self, path, size, offset, fh):
        if offset == 0:
            self.read_from_start.add(path)
        return os.pread(fh, self._limit("read", path, size, offset), offset)

    def write(self, path, data, offset, fh):
        n = self._limit("write", path, len(data), offset)
        return os.pwrite(fh, data[:n], offset)

    def flush(self, path, fh):
        rule = self._rule("flush", path)
        if rule is not None:
            raise FuseOSError(rule.errno)
        return 0

    def fsync(self, path, datasync, fh):
        rule = self._rule("fsync", path)
        if rule is not None:
            raise FuseOSError(rule.errno)
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def unlink(self, path):
        rule = self._rule("unlink", path)
        if rule is not None:
            raise FuseOSError(rule.errno)
        os.unlink(self._path(path))


def main():
    backing, mountpoint = sys.argv[1], sys.argv[2]
    rules = [Rule(text) for text in sys.argv[3:]]
    FUSE(FailingFs(backing, rules), mountpoint, foreground=True, direct_io=True,
         attr_timeout=0, entry_timeout=0, fsname="qvfailing")


if __name__ == "__main__":
    main()
