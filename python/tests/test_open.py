"""zubo.open: a compressed file read and written as a file object.

The bytes written are held against the golden sums and zubo.compress, the
bytes read against the originals, the failures against the line the zubo
program prints for the same file, and the memory of reading against a bound
that a file held whole would break.

Environment as for test_zubo.py, whose corpus files and golden sums these
tests share: ZUBO_PROGRAM, ZUBO_SHARED_DIR, and PYTHONPATH to find the
module.
"""

import errno
import hashlib
import io
import os
import random
import subprocess
import sys
import threading

import pytest

import zubo
from test_zubo import PROGRAM, corpus, golden_sums


def pieces(data, seed, largest):
    """data cut into pieces of random sizes from 1 to largest."""
    rng = random.Random(seed)
    at = 0
    while at < len(data):
        n = rng.randint(1, largest)
        yield data[at : at + n]
        at += n


@pytest.mark.parametrize(
    "name,largest", [("grammar.lsp", 1), ("alice29.txt", 100), ("cp.html", 7000), ("ptt5", 1 << 20)]
)
def test_writing_in_pieces_gives_the_golden_bytes(name, largest, tmp_path):
    original = corpus(name).read_bytes()
    with zubo.open(tmp_path / "out.zb", "wb") as f:
        for piece in pieces(original, len(name), largest):
            assert f.write(piece) == len(piece)
    packed = (tmp_path / "out.zb").read_bytes()
    assert hashlib.sha256(packed).hexdigest() == golden_sums()[name + ".zb"]
    assert packed == zubo.compress(original)


def test_writing_takes_any_bytes_like_object_and_a_file_object_it_leaves_open():
    sink = io.BytesIO()
    f = zubo.open(sink, "wb", threads=1)
    f.write(b"to be, ")
    f.write(bytearray(b"or not "))
    f.write(memoryview(b"xxto bexx")[2:7])
    f.writelines([b", that is", b" the question"])
    f.close()
    assert not sink.closed
    assert sink.getvalue() == zubo.compress(b"to be, or not to be, that is the question")
    assert f.closed
    f.close()  # closing twice is harmless


@pytest.mark.parametrize("name", ["xargs.1", "alice29.txt", "ptt5", "fields.c"])
def test_reading_every_way_restores_the_original(name, tmp_path):
    original = corpus(name).read_bytes()
    path = tmp_path / "in.zb"
    path.write_bytes(zubo.compress(original))

    with zubo.open(path) as f:
        assert f.read() == original
        assert f.read() == b""
    with zubo.open(path, "rb") as f:
        got = b"".join(iter(lambda: f.read(777), b""))
    assert got == original
    with zubo.open(str(path)) as f:
        assert b"".join(f) == original
    with zubo.open(path) as f:
        lines = f.readlines()
    assert b"".join(lines) == original
    assert all(line.endswith(b"\n") for line in lines[:-1]) and sum(line.count(b"\n") for line in lines) == len(lines) - (
        not original.endswith(b"\n")
    )
    with zubo.open(path) as f:
        room = bytearray(4096)
        got = bytearray()
        while n := f.readinto(room):
            got += room[:n]
        assert bytes(got) == original
    with zubo.open(path) as f:
        assert original.startswith(f.peek(1))
        first = f.read1(100)
        assert 0 < len(first) <= 100 and original.startswith(first)
    with path.open("rb") as raw, zubo.open(raw) as f:
        assert f.read(5) + f.readline() + f.read() == original
        assert not raw.closed


def raw_size_beyond(packed):
    b = bytearray(packed)
    b[2] ^= 0x10
    return bytes(b)


@pytest.mark.parametrize(
    "damage",
    [
        lambda p: p[:6],  # header cut
        lambda p: p[: len(p) // 2],  # bit stream cut
        lambda p: p[:-1],  # its last byte missing
        raw_size_beyond,  # the tokens run out before the announced size
        lambda p: p[:8] + bytes(40) + p[48:],  # stored trees zeroed
    ],
)
def test_a_damaged_file_raises_the_programs_failure(damage, tmp_path):
    original = corpus("alice29.txt").read_bytes()
    path = tmp_path / "damaged.zb"
    path.write_bytes(damage(zubo.compress(original)))
    done = subprocess.run([PROGRAM, "d", str(path), str(tmp_path / "program.out")], capture_output=True, text=True)
    line = done.stdout.strip()
    assert " error(" in line
    got = bytearray()
    with zubo.open(path) as f:
        with pytest.raises(zubo.ZuboError) as failure:
            while piece := f.read(1000):
                got += piece
    e = failure.value
    assert str(e).startswith(line)
    assert (e.operation, e.errno) == ("lzh_dec", 0)
    assert line.endswith("%5d)" % e.site)
    program_out = (tmp_path / "program.out").read_bytes()
    # What was read is the start of the original; where the program keeps
    # the bytes before the failure, all of them came but for the last
    # read's, which the failure cut short.  Where it keeps none, they are
    # the provisional bytes of a stream.
    assert original.startswith(bytes(got))
    if program_out:
        assert program_out.startswith(bytes(got)) and len(got) > len(program_out) - 1000


def test_modes_and_closed_files_are_checked(tmp_path):
    path = tmp_path / "x.zb"
    path.write_bytes(zubo.compress(b"abc"))
    for mode in ("r+b", "w+", "", "rw", "rbt", "t", "U", "wbx"):
        with pytest.raises(ValueError):
            zubo.open(path, mode)
    for keyword in ("encoding", "errors", "newline"):
        with pytest.raises(ValueError, match=keyword):
            zubo.open(path, "rb", **{keyword: "utf-8" if keyword != "newline" else ""})
    with pytest.raises(FileExistsError):
        zubo.open(path, "xb")
    with pytest.raises(FileExistsError):
        zubo.open(path, "xt")
    with pytest.raises(TypeError):
        zubo.open(42)
    with zubo.open(path) as f:
        assert (f.readable(), f.writable(), f.seekable()) == (True, False, True)
        assert (f.name, f.mode) == (str(path), "rb")
        assert f.fileno() == f._fp.fileno() and os.fstat(f.fileno()).st_ino == path.stat().st_ino
        with pytest.raises(io.UnsupportedOperation):
            f.write(b"no")
    with pytest.raises(ValueError):
        f.read()
    with pytest.raises(ValueError):
        f.fileno()
    with zubo.open(tmp_path / "new.zb", "xb") as f:
        assert (f.readable(), f.writable(), f.seekable(), f.mode) == (False, True, False, "wb")
        with pytest.raises(io.UnsupportedOperation):
            f.read()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
        f.write(b"abc")
        assert f.tell() == 3
    assert (tmp_path / "new.zb").read_bytes() == zubo.compress(b"abc")
    assert f.name == str(tmp_path / "new.zb")
    with pytest.raises(ValueError):
        f.write(b"more")
    # A file object: its name where it has one, and its descriptor.
    with path.open("rb") as raw, zubo.open(raw) as f:
        assert (f.name, f.fileno(), f.read()) == (str(path), raw.fileno(), b"abc")
    with zubo.open(io.BytesIO(path.read_bytes())) as f:
        assert f.name == ""
        with pytest.raises(io.UnsupportedOperation):
            f.fileno()


def test_appending_writes_a_stream_behind_those_the_file_holds(tmp_path):
    path = tmp_path / "log.zb"
    for mode, text in (("ab", b"first\n"), ("ab", b""), ("a", b"third\n")):
        with zubo.open(path, mode) as f:
            assert f.mode == "wb"
            f.write(text)
    with zubo.open(path, "at", encoding="utf-8") as f:
        f.write("fourth, in text\n")
    packed = path.read_bytes()
    parts = [zubo.compress(t) for t in (b"first\n", b"", b"third\n", b"fourth, in text\n")]
    assert packed == b"".join(parts)  # each append is the stream compress() gives
    with zubo.open(path) as f:
        assert f.read() == b"first\nthird\nfourth, in text\n"


@pytest.mark.parametrize("newline", [None, "", "\r\n"])
def test_text_modes_encode_and_decode_as_gzip_open_does(newline, tmp_path):
    import gzip

    text = "ligne une\nzweite Zeile — ünïcödé\r\nthird\rlast"
    for write_mode, read_mode in (("wt", "rt"), ("xt", "r")):
        path = tmp_path / ("t-%s.zb" % write_mode)
        reference = tmp_path / ("t-%s.gz" % write_mode)
        with zubo.open(path, write_mode, encoding="utf-8", newline=newline) as f:
            assert isinstance(f, io.TextIOWrapper) and f.encoding == "utf-8"
            f.write(text)
        with gzip.open(reference, "wt", encoding="utf-8", newline=newline) as g:
            g.write(text)
        restored = zubo.decompress(path.read_bytes())
        assert restored == gzip.decompress(reference.read_bytes())
        if read_mode == "rt":
            with zubo.open(path, "rt", encoding="utf-8", newline=newline) as f, gzip.open(
                reference, "rt", encoding="utf-8", newline=newline
            ) as g:
                assert f.readlines() == g.readlines()
    with zubo.open(tmp_path / "latin.zb", "wt", encoding="latin-1") as f:
        f.write("é")
    assert zubo.decompress((tmp_path / "latin.zb").read_bytes()) == b"\xe9"
    with zubo.open(tmp_path / "latin.zb", "rt", encoding="ascii", errors="replace") as f:
        assert f.read() == "\ufffd"
    with pytest.raises(UnicodeDecodeError):
        with zubo.open(tmp_path / "latin.zb", "rt", encoding="ascii") as f:
            f.read()


def test_seek_and_tell_count_restored_bytes_forward_and_back(tmp_path):
    original = corpus("alice29.txt").read_bytes()
    half = len(original) // 2
    path = tmp_path / "two.zb"
    # Two streams: a seek crosses from one into the other.
    path.write_bytes(zubo.compress(original[:half]) + zubo.compress(original[half:]))
    with zubo.open(path) as f:
        assert f.tell() == 0
        assert f.seek(half - 10) == half - 10 and f.tell() == half - 10
        assert f.read(20) == original[half - 10 : half + 10]
        assert f.seek(-15, io.SEEK_CUR) == half - 5
        assert f.read(5) == original[half - 5 : half]
        assert f.seek(3) == 3 and f.read(4) == original[3:7]  # back: from the start again
        assert f.seek(-6, io.SEEK_END) == len(original) - 6
        assert f.read() == original[-6:]
        assert f.seek(100, io.SEEK_END) == len(original) and f.read() == b""
        assert f.seek(12345) == 12345 and f.readline() == original[12345:].split(b"\n")[0] + b"\n"
        assert f.seek(-(1 << 30), io.SEEK_CUR) == 0 and f.read(3) == original[:3]
        with pytest.raises(ValueError):
            f.seek(0, 3)
    # A file object that starts part way: back means back to where it started.
    prefix = b"not part of it"
    (tmp_path / "prefixed").write_bytes(prefix + path.read_bytes())
    with (tmp_path / "prefixed").open("rb") as raw:
        raw.seek(len(prefix))
        with zubo.open(raw) as f:
            assert f.read(10) == original[:10]
            f.seek(0)
            assert f.read() == original
    # One that cannot be read again is no seekable file, as for gzip.open,
    # though it tells where it stands.
    with zubo.open(io.BufferedReader(_Unseekable(path.read_bytes()))) as f:
        assert not f.seekable()
        assert f.read(100) == original[:100] and f.tell() == 100
        with pytest.raises(io.UnsupportedOperation):
            f.seek(200)


class _Unseekable(io.RawIOBase):
    """Bytes that can be read once, front to back, as from a pipe."""

    def __init__(self, data):
        self._data = memoryview(data)

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), len(self._data))
        b[:n] = self._data[:n]
        self._data = self._data[n:]
        return n


def test_a_scratch_folder_that_cannot_hold_one_is_reported(tmp_path):
    with pytest.raises(FileNotFoundError) as failure:
        with zubo.open(tmp_path / "out.zb", "wb", scratch_dir=tmp_path / "missing") as f:
            f.write(b"abc" * 1000)
    assert (failure.value.site, failure.value.errno, failure.value.operation) == (218, errno.ENOENT, "lzh_enc")


def test_files_in_many_threads_each_get_their_own_bytes(tmp_path):
    names = ["alice29.txt", "cp.html", "ptt5", "sum"]
    right = []

    def round_trip(name):
        original = corpus(name).read_bytes()
        with zubo.open(tmp_path / (name + ".zb"), "wb") as f:
            for piece in pieces(original, 1, 5000):
                f.write(piece)
        with zubo.open(tmp_path / (name + ".zb")) as f:
            right.append(f.read() == original and (tmp_path / (name + ".zb")).read_bytes() == zubo.compress(original))

    threads = [threading.Thread(target=round_trip, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert right == [True] * len(names)


# The peak resident memory of this process's own address space (VmHWM):
# getrusage would also count what the parent held when it forked.
READ_LINES = """
import sys, zubo
lines = 0
with zubo.open(sys.argv[1]) as f:
    for line in f:
        lines += 1
status = open("/proc/self/status").read().split("VmHWM:")[1]
print(lines, status.split()[0])
"""


def test_reading_line_by_line_holds_little_memory(tmp_path):
    # 48 MiB of lines, made and compressed as a stream.  Read back line by
    # line in a process of its own, the peak resident memory stays far below
    # the size of the file: nothing holds it whole.
    path = tmp_path / "lines.zb"
    rng = random.Random(5)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta"]
    block = b"".join(b"%d %s %s\n" % (i, rng.choice(words), rng.choice(words)) for i in range(100000))
    total = 0
    count = 0
    with zubo.open(path, "wb") as f:
        while total < 48 << 20:
            f.write(block)
            total += len(block)
            count += block.count(b"\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", READ_LINES, str(path)], capture_output=True, text=True, env=env)
    assert done.returncode == 0, done.stderr
    lines, peak_kib = map(int, done.stdout.split())
    assert lines == count
    assert peak_kib < 32 << 10, "peak resident memory %d KiB" % peak_kib
