"""zubo: compress and restore in a format fixed to the bit.

Shaped like the standard library's compression modules:

- compress(data) and decompress(data) between bytes-like objects and bytes;
- compress_file(src, dst) and decompress_file(src, dst) between files named
  by path;
- open(file, mode) gives a file object that restores as it is read ('rb',
  'rt') or compresses as it is written ('wb', 'xb', 'ab', and text modes);
- Compressor and Decompressor compress and restore data given in pieces.

Each operation takes threads= (0: one per core; 1: none beside the caller's)
and scratch_dir= (the folder of the scratch file), which change no byte of
the output.  Restoring takes several compressed streams one after another
(as `cat a.zb b.zb` joins them) and restores them all; bytes behind the last
stream that do not restore as one raise ZuboError with their offset.

Failures: compressed data that does not restore raises ZuboError (site,
operation, offset, filename); a failure of the platform (a file that cannot
be opened, a full disk, a missing scratch folder) raises the OSError
subclass of its errno, as Python's own file calls do.
"""

# The coding runs in the compiled module without the interpreter lock;
# what is written here is what Python does better: opening files (so that
# their failures are Python's own), the io protocol of zubo.open, and the
# choice between the library's whole-file operation and its streams.

import builtins
import io
import os
import shutil
import stat
import tempfile
from typing import IO, Any, Optional, Union

from ._zubo import Compressor, Decompressor, ZuboError, __version__, compress, decompress
from . import _zubo

__all__ = [
    "Compressor",
    "Decompressor",
    "ZuboError",
    "ZuboFile",
    "compress",
    "compress_file",
    "decompress",
    "decompress_file",
    "open",
    "__version__",
]

_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_CHUNK = 1 << 16  # compressed bytes read from a file at a time, and the reader's buffer


def _refuse_same_file(source: IO[bytes], dst: _Path) -> None:
    """Refuses an output that is the input itself, by any name: opening it
    for writing would cut it to nothing before a byte was read."""
    st = os.fstat(source.fileno())
    if not stat.S_ISREG(st.st_mode):
        return
    try:
        out = os.stat(dst)
    except OSError:
        return  # it does not exist yet, or open will tell why not
    if (out.st_dev, out.st_ino) == (st.st_dev, st.st_ino):
        raise shutil.SameFileError(
            "%r is the input file itself: writing it would destroy the input" % (os.fsdecode(os.fspath(dst)),)
        )


def compress_file(src: _Path, dst: _Path, *, threads: int = 0, scratch_dir: Optional[_Path] = None) -> None:
    """Compress the file src into dst (created, or cut to length 0): the
    bytes `zubo e src dst` writes.  An output that is the input itself is
    refused with shutil.SameFileError before anything is written."""
    with builtins.open(src, "rb", buffering=0) as source:
        _refuse_same_file(source, dst)
        with builtins.open(dst, "wb", buffering=0) as out:
            _zubo._compress_fds(source.fileno(), out.fileno(), threads=threads, scratch_dir=scratch_dir)


def decompress_file(src: _Path, dst: _Path, *, threads: int = 0, scratch_dir: Optional[_Path] = None) -> None:
    """Restore the compressed file src into dst (created, or cut to length 0),
    every stream it holds one after another.  After a ZuboError dst holds
    the streams restored before the one that failed, and what `zubo d`
    leaves of that one."""
    name = os.fsdecode(os.fspath(src))
    with builtins.open(src, "rb", buffering=0) as source:
        _refuse_same_file(source, dst)
        if stat.S_ISREG(os.fstat(source.fileno()).st_mode):
            with builtins.open(dst, "wb", buffering=0) as out:
                _zubo._decompress_fds(source.fileno(), out.fileno(), name, threads=threads, scratch_dir=scratch_dir)
            return
        # A pipe or a device can be read only once, and a restore reads
        # ahead of where its stream ends: a copy in a file shows each stream
        # where the one before it ended.
        with tempfile.TemporaryFile(dir=scratch_dir) as copy:
            shutil.copyfileobj(source, copy, _CHUNK)
            copy.flush()
            copy.seek(0)
            with builtins.open(dst, "wb", buffering=0) as out:
                _zubo._decompress_fds(copy.fileno(), out.fileno(), name, threads=threads, scratch_dir=scratch_dir)


class _StreamReader(io.RawIOBase):
    """The raw side of a ZuboFile opened for reading: the restored bytes of
    every stream of the file, one after another."""

    def __init__(self, fp: IO[bytes], name: Optional[str]) -> None:
        self._fp = fp
        self._name = name
        # Where the compressed bytes begin, to start over from on a seek back.
        self._origin = fp.tell() if fp.seekable() else None
        self._size: Optional[int] = None  # the restored size, once read to the end
        self._start_over()

    def _start_over(self) -> None:
        self._stream: Optional[Any] = _zubo._FileDecompressor()
        self._stream_offset = 0  # of the current stream, in the compressed bytes
        self._input = b""
        self._input_offset = 0  # of self._input, in the compressed bytes
        self._used = 0  # of self._input
        self._input_ended = False
        self._ended = False
        self._pos = 0  # restored bytes handed out

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._origin is not None

    def tell(self) -> int:
        return self._pos

    def _more_input(self) -> None:
        self._input_offset += len(self._input)
        self._input = self._fp.read(_CHUNK)
        self._used = 0
        self._input_ended = not self._input

    def readinto(self, b: Any) -> int:
        with memoryview(b) as view, view.cast("B") as out:
            if len(out) == 0 or self._ended:
                return 0
            while True:
                if self._used == len(self._input) and not self._input_ended:
                    self._more_input()
                if self._stream is None:
                    # A stream ended: another follows if any byte does.
                    if self._used == len(self._input):
                        self._ended = True
                        self._size = self._pos
                        return 0
                    self._stream = _zubo._FileDecompressor()
                    self._stream_offset = self._input_offset + self._used
                status, used, written = self._stream.decompress(self._input, self._used, out, self._input_ended)
                self._used += used
                self._pos += written
                if status == 1:
                    self._stream = None
                # Bytes restored before a failure are handed out first; the
                # failure is raised by the next read.
                if written:
                    return written
                if status == -1:
                    self._stream.raise_failure(self._stream_offset, self._name)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            while self._size is None:  # known once read to the end
                self._skip(_CHUNK)
            target = self._size + offset
        else:
            raise ValueError("invalid whence (%r, should be 0, 1 or 2)" % (whence,))
        # Back: start over from the first compressed byte; forward: restore
        # and drop.  Before the start is the start, as for gzip.open.
        if target < self._pos:
            if self._origin is None:
                raise io.UnsupportedOperation("cannot seek back: the compressed file cannot be read again")
            self._fp.seek(self._origin)
            self._start_over()
        self._skip(target - self._pos)
        return self._pos

    def _skip(self, n: int) -> None:
        """Restores up to n bytes and drops them."""
        room = memoryview(bytearray(_CHUNK))
        while n > 0:
            got = self.readinto(room[: min(n, len(room))])
            if not got:
                return
            n -= got


class ZuboFile(io.BufferedIOBase):
    """A compressed file, restored as it is read or compressed as it is written.

    Made by zubo.open(), or directly with a binary mode ('rb', 'wb', 'xb',
    'ab'; 'r', 'w', 'x' and 'a' are the same).  file is a path, or a binary
    file object, which closing the ZuboFile leaves open.

    Reading gives exactly the bytes of every stream of the file, and ends
    with exactly the failure (a ZuboError), that zubo.decompress_file()
    gives for it; bytes read before a failure of a damaged file are only
    provisional, since the whole restore would have kept none of the
    damaged stream.  seek() and tell() count restored bytes: seeking forward
    restores and drops, seeking back starts over from the first compressed
    byte.  Memory stays bounded whatever the file's size.

    Writing gives exactly the stream zubo.compress_file() writes for the
    same bytes, once the file is closed: the header and the code trees
    depend on every byte.  'ab' writes a new stream behind those the file
    holds, which reading restores after them.
    """

    def __init__(
        self,
        file: Union[_Path, IO[bytes]],
        mode: str = "rb",
        *,
        threads: int = 0,
        scratch_dir: Optional[_Path] = None,
    ) -> None:
        if mode not in ("r", "rb", "w", "wb", "x", "xb", "a", "ab"):
            raise ValueError("invalid mode: %r (ZuboFile takes 'rb', 'wb', 'xb' or 'ab')" % (mode,))
        self._reading = mode[0] == "r"
        self.mode = "rb" if self._reading else "wb"
        self._fp: IO[bytes]
        if isinstance(file, (str, bytes, os.PathLike)):
            self._fp = builtins.open(file, mode[0] + "b")
            self._owns_fp = True
            self.name: Union[str, bytes] = os.fspath(file)
        elif hasattr(file, "read" if self._reading else "write"):
            self._fp = file  # type: ignore[assignment]
            self._owns_fp = False
            name = getattr(file, "name", "")
            self.name = name if isinstance(name, (str, bytes)) else ""
        else:
            raise TypeError("file must be a path or a binary file object")
        self._written = 0
        try:
            if self._reading:
                raw = _StreamReader(self._fp, os.fsdecode(self.name) if self.name else None)
                self._reader = io.BufferedReader(raw, _CHUNK)
            else:
                self._stream = _zubo._FileCompressor(threads=threads, scratch_dir=scratch_dir)
        except BaseException:
            if self._owns_fp:
                self._fp.close()
            raise

    # -- reading

    def readable(self) -> bool:
        self._check_open()
        return self._reading

    def _check_reading(self) -> None:
        self._check_open()
        if not self._reading:
            raise io.UnsupportedOperation("not opened for reading")

    def read(self, size: Optional[int] = -1) -> bytes:
        self._check_reading()
        return self._reader.read(size)

    def read1(self, size: int = -1) -> bytes:
        self._check_reading()
        return self._reader.read1(size)

    def readinto(self, b: Any) -> int:
        self._check_reading()
        return self._reader.readinto(b)

    def readinto1(self, b: Any) -> int:
        self._check_reading()
        return self._reader.readinto1(b)

    def readline(self, size: Optional[int] = -1) -> bytes:
        self._check_reading()
        return self._reader.readline(size)

    def peek(self, size: int = 0) -> bytes:
        self._check_reading()
        return self._reader.peek(size)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._check_reading()
        return self._reader.seek(offset, whence)

    # -- writing

    def writable(self) -> bool:
        self._check_open()
        return not self._reading

    def write(self, data: Any) -> int:
        self._check_open()
        if self._reading:
            raise io.UnsupportedOperation("not opened for writing")
        with memoryview(data) as view, view.cast("B") as b:
            taken = 0
            while taken < len(b):
                status, used, out = self._stream.compress(b, taken, False)
                taken += used
                self._write_out(status, out)
            self._written += len(b)
            return len(b)

    def _write_out(self, status: int, out: bytes) -> None:
        if out:
            self._fp.write(out)
        if status == -1:
            self._stream.raise_failure()

    def flush(self) -> None:
        # The compressed bytes depend on all of the input: nothing can be
        # written before close.
        self._check_open()

    # -- both

    def seekable(self) -> bool:
        self._check_open()
        return self._reading and self._reader.seekable()

    def tell(self) -> int:
        """Restored bytes read so far, or bytes written so far."""
        self._check_open()
        return self._reader.tell() if self._reading else self._written

    def fileno(self) -> int:
        """The descriptor of the compressed file."""
        self._check_open()
        return self._fp.fileno()

    def _check_open(self) -> None:
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def close(self) -> None:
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


def open(
    file: Union[_Path, IO[bytes]],
    mode: str = "rb",
    *,
    encoding: Optional[str] = None,
    errors: Optional[str] = None,
    newline: Optional[str] = None,
    threads: int = 0,
    scratch_dir: Optional[_Path] = None,
) -> Union[ZuboFile, io.TextIOWrapper]:
    """Open a compressed file, as gzip.open does.

    mode: 'rb' (or 'r') restores as it is read; 'wb' (or 'w') compresses as
    it is written, 'xb' (or 'x') the same where the file does not exist yet,
    'ab' (or 'a') the same behind the streams the file holds.  'rt', 'wt',
    'xt' and 'at' give a text file (io.TextIOWrapper, with encoding, errors
    and newline) over the same.  file is a path or a binary file object (not
    closed with the result).  threads and scratch_dir are those of
    compress(); no setting changes a byte.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError("invalid mode: %r" % (mode,))
    else:
        for name, value in (("encoding", encoding), ("errors", errors), ("newline", newline)):
            if value is not None:
                raise ValueError("argument %r is not supported in binary mode" % (name,))
    binary = ZuboFile(file, mode.replace("t", ""), threads=threads, scratch_dir=scratch_dir)
    if "t" not in mode:
        return binary
    try:
        return io.TextIOWrapper(binary, io.text_encoding(encoding), errors, newline)
    except BaseException:
        binary.close()
        raise
