#!/usr/bin/python3
"""A FUSE file system whose disk is a backing folder and whose cache is
this process's memory: what it has not been asked to sync is lost when the
process is killed, as a machine's cache is lost when the power fails.

    power_cut_fs.py BACKING MOUNTPOINT [log=PATH] [cut=WHEN:OP:NAME:N]

Every file of BACKING appears in MOUNTPOINT. A write, and a change of size,
stays in memory until the file is synced (fsync or fdatasync); reads see
it. Closing a file syncs nothing. Creating and erasing a file goes to the
disk at once, as a journalling file system may commit the metadata before
the data written earlier: a created file is on the disk empty until it is
synced. This is the worst case a page cache allows: no write-back of its
own, ever.

log=PATH gets one line for each sync and erasure, in the order they
happen ("fsync qv.exe", "unlink setup.qv"), so that a test can tell the
order in which the program made its files durable.

cut=WHEN:OP:NAME:N cuts the power at the Nth sync (OP fsync) or erasure
(OP unlink) of NAME since the mount: the process kills itself before the
request is carried out (WHEN before) or right after (WHEN after), and the
request under way fails.

Requests go straight to this process (direct_io), so that no page cache of
the kernel holds data behind it. Runs until unmounted or killed; kill it
with SIGKILL for a power cut.
"""
import os
import signal
import sys

from fusepy import FUSE, FuseOSError, Operations


class PowerCutFs(Operations):
    def __init__(self, backing, log, cut):
        self.backing = backing
        self.log = log
        self.cut = cut  # (when, op, path, n) or None
        self.seen = {}
        # The files whose content differs from the disk: path -> bytearray
        # of the whole content as the system shows it.
        self.cache = {}

    def _path(self, path):
        return os.path.join(self.backing, path.lstrip("/"))

    def _note(self, what, path):
        if self.log is None:
            return
        with open(self.log, "a") as f:
            f.write("%s %s\n" % (what, path.lstrip("/")))

    def _count(self, op, path):
        """Counts the request: the how-manieth of its kind on `path` it is."""
        self.seen[op, path] = self.seen.get((op, path), 0) + 1
        return self.seen[op, path]

    def _power_cut(self, when, op, path, n):
        """Dies here when this is the moment the cut names."""
        if self.cut == (when, op, path, n):
            os.kill(os.getpid(), signal.SIGKILL)

    def _content(self, path):
        """The file's content as shown, taken into the cache."""
        if path not in self.cache:
            try:
                with open(self._path(path), "rb") as f:
                    self.cache[path] = bytearray(f.read())
            except OSError as e:
                raise FuseOSError(e.errno)
        return self.cache[path]

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_size", "st_nlink", "st_uid", "st_gid",
                "st_atime", "st_mtime", "st_ctime")
        attrs = {k: getattr(st, k) for k in keys}
        if path in self.cache:
            attrs["st_size"] = len(self.cache[path])
        return attrs

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def open(self, path, flags):
        # The descriptor only proves that the file may be opened so; the
        # data goes through the cache.
        try:
            fd = os.open(self._path(path), flags & ~(os.O_CREAT | os.O_EXCL | os.O_TRUNC))
        except OSError as e:
            raise FuseOSError(e.errno)
        if flags & os.O_TRUNC:
            self._content(path)[:] = b""
        return fd

    def create(self, path, mode, fi=None):
        try:
            fd = os.open(self._path(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)
        except OSError as e:
            raise FuseOSError(e.errno)
        self.cache.pop(path, None)
        return fd

    def read(self, path, size, offset, fh):
        if path in self.cache:
            return bytes(self.cache[path][offset:offset + size])
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        content = self._content(path)
        if len(content) < offset:
            content.extend(b"\0" * (offset - len(content)))
        content[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        content = self._content(path)
        if length < len(content):
            del content[length:]
        else:
            content.extend(b"\0" * (length - len(content)))

    def fsync(self, path, datasync, fh):
        n = self._count("fsync", path)
        self._power_cut("before", "fsync", path, n)
        self._note("fsync", path)
        content = self.cache.pop(path, None)
        if content is not None:
            fd = os.open(self._path(path), os.O_WRONLY)
            try:
                os.pwrite(fd, bytes(content), 0)
                os.ftruncate(fd, len(content))
            finally:
                os.close(fd)
        self._power_cut("after", "fsync", path, n)
        return 0

    def flush(self, path, fh):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def unlink(self, path):
        n = self._count("unlink", path)
        self._power_cut("before", "unlink", path, n)
        try:
            os.unlink(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        self.cache.pop(path, None)
        self._note("unlink", path)
        self._power_cut("after", "unlink", path, n)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def utimens(self, path, times=None):
        return 0


def main():
    backing, mountpoint = sys.argv[1], sys.argv[2]
    log = None
    cut = None
    for option in sys.argv[3:]:
        key, _, value = option.partition("=")
        if key == "log":
            log = value
        elif key == "cut":
            when, op, name, n = value.split(":")
            if when not in ("before", "after") or op not in ("fsync", "unlink"):
                sys.exit("power_cut_fs.py: no such cut: " + value)
            cut = (when, op, "/" + name, int(n))
        else:
            sys.exit("power_cut_fs.py: no such option: " + option)
    FUSE(PowerCutFs(backing, log, cut), mountpoint, foreground=True, direct_io=True,
         attr_timeout=0, entry_timeout=0, fsname="qvpowercut")


if __name__ == "__main__":
    main()
