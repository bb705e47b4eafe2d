# zubo.open: a binary file object that restores as it is read, or
# compresses as it is written, through the library's streams.
#
# This source is compiled into the module: zubo_module.cpp runs it when the
# module is loaded, with the streams _Decompressor and _Compressor at hand,
# and the module offers its open and ZuboFile.
#
# Reading goes through an io.BufferedReader over a raw reader whose readinto
# restores straight into the buffer it is given, so read, readline,
# iteration and peek are the standard library's, and what is held is one
# chunk of compressed input, the reader's buffer and the stream's own few
# tens of KiB, whatever the size of the file.  Writing hands each piece to
# the compressing stream, which codes it on a thread of its own and keeps
# its tokens in memory up to a budget and in a scratch file beyond it; the
# compressed bytes reach the file when it is closed, since the header and
# the code trees depend on every byte.

import builtins
import io
import os

_CHUNK = 1 << 16  # compressed bytes read from the file at a time, and the reader's buffer


class _StreamReader(io.RawIOBase):
    """The raw side of a ZuboFile opened for reading: restored bytes."""

    def __init__(self, fp):
        self._fp = fp
        self._stream = _Decompressor()
        self._input = b""
        self._used = 0
        self._input_ended = False
        self._ended = False

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as out:
            if len(out) == 0 or self._ended:
                return 0
            while True:
                if self._used == len(self._input) and not self._input_ended:
                    self._input = self._fp.read(_CHUNK)
                    self._used = 0
                    self._input_ended = not self._input
                status, used, written = self._stream.decompress(self._input, self._used, out, self._input_ended)
                self._used += used
                self._ended = status == 1
                # Bytes restored before a failure are handed out first; the
                # failure is raised by the next read.
                if written or self._ended:
                    return written
                if status == -1:
                    self._stream.raise_failure()


class ZuboFile(io.BufferedIOBase):
    """A compressed file, restored as it is read or compressed as it is written.

    Made by zubo.open().  Reading gives exactly the bytes, and ends with
    exactly the failure (a ZuboError), that zubo.decompress_file() gives for
    the same file; bytes read before a failure of a damaged file are only
    provisional, since the whole restore would have written none.  Writing
    gives exactly the file zubo.compress_file() writes for the same bytes,
    once the file is closed.
    """

    def __init__(self, file, mode="rb", *, threads=0, scratch_dir=None):
        if mode not in ("r", "rb", "w", "wb", "x", "xb"):
            raise ValueError("invalid mode: %r (zubo.open takes 'rb', 'wb' or 'xb')" % (mode,))
        self._reading = mode[0] == "r"
        self.mode = "rb" if self._reading else "wb"
        if isinstance(file, (str, bytes, os.PathLike)):
            self._fp = builtins.open(file, mode[0] + "b")
            self._owns_fp = True
            self.name = os.fsdecode(file)
        elif hasattr(file, "read" if self._reading else "write"):
            self._fp = file
            self._owns_fp = False
            self.name = getattr(file, "name", "")
        else:
            raise TypeError("file must be a path or a binary file object")
        try:
            if self._reading:
                self._reader = io.BufferedReader(_StreamReader(self._fp), _CHUNK)
            else:
                self._stream = _Compressor(threads=threads, scratch_dir=scratch_dir)
        except BaseException:
            if self._owns_fp:
                self._fp.close()
            raise

    # -- reading

    def readable(self):
        self._check_open()
        return self._reading

    def _check_reading(self):
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("not opened for reading")

    def read(self, size=-1):
        self._check_reading()
        return self._reader.read(size)

    def read1(self, size=-1):
        self._check_reading()
        return self._reader.read1(size)

    def readinto(self, b):
        self._check_reading()
        return self._reader.readinto(b)

    def readinto1(self, b):
        self._check_reading()
        return self._reader.readinto1(b)

    def readline(self, size=-1):
        self._check_reading()
        return self._reader.readline(size)

    def peek(self, size=0):
        self._check_reading()
        return self._reader.peek(size)

    # -- writing

    def writable(self):
        self._check_open()
        return not self._reading

    def write(self, data):
        self._check_open()
        if self._reading:
            raise io.UnsupportedOperation("not opened for writing")
        with memoryview(data) as view, view.cast("B") as b:
            taken = 0
            while taken < len(b):
                status, used, out = self._stream.compress(b, taken, False)
                taken += used
                self._write_out(status, out)
            return len(b)

    def _write_out(self, status, out):
        if out:
            self._fp.write(out)
        if status == -1:
            self._stream.raise_failure()

    def flush(self):
        # The compressed bytes depend on all of the input: nothing can be
        # written before close.
        self._check_open()

    # -- both

    def seekable(self):
        return False

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def close(self):
        if self.closed:
            return
        try:
            if not self._reading:
                while True:
                    status, _, out = self._stream.compress(b"", 0, True)
                    self._write_out(status, out)
                    if status == 1:
                        break
        finally:
            try:
                if self._owns_fp:
                    self._fp.close()
            finally:
                super().close()


def open(file, mode="rb", *, threads=0, scratch_dir=None):
    """Open a compressed file: restored as it is read ('rb'), or compressed as
    it is written ('wb'; 'xb' fails if the file exists).

    file is a path or a binary file object (not closed with the result).
    threads and scratch_dir are those of compress(); no setting changes a
    byte.  Memory stays bounded whatever the file's size.
    """
    return ZuboFile(file, mode, threads=threads, scratch_dir=scratch_dir)
