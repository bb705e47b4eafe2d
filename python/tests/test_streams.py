"""Restoring as the zubo program does, whatever the stream's ratio, and
streams stored one after another, as `cat a.zb b.zb` joins them.

Every restoring call (decompress, decompress_file, open) restores each
stream in turn into one output; bytes behind the last stream that do not
restore as one raise ZuboError with the offset where they start (and the
file, where there is one), after the failure the program reports for those
bytes alone.  The program, run on each stream alone, is the yardstick.

Environment as for test_zubo.py.
"""

import os
import struct
import subprocess
import sys
import threading

import pytest

import zubo
from test_zubo import PROGRAM, corpus, run_program


def bomb(raw_size):
    """A stream whose two trees are single leaves: its tokens read no bit,
    so its 10 bytes restore to raw_size bytes (made as the format allows:
    the literal/length leaf is a whole match)."""
    return struct.pack("<iI", raw_size, 8 * (raw_size // 128)) + bytes([0xF9, 0x04])


def program_restores(tmp_path, name, stream):
    """What `zubo d` restores from stream alone, and its line."""
    (tmp_path / (name + ".zb")).write_bytes(stream)
    line = run_program("d", tmp_path / (name + ".zb"), tmp_path / name)
    return line, (tmp_path / name).read_bytes()


def restore_every_way(path):
    """What each restoring call gives for the compressed file at path."""
    out = path.with_suffix(".out")
    zubo.decompress_file(path, out)
    with zubo.open(path) as f:
        read_in_pieces = b"".join(iter(lambda: f.read(100_003), b""))
    return {
        "decompress": zubo.decompress(path.read_bytes()),
        "decompress_file": out.read_bytes(),
        "open": read_in_pieces,
    }


@pytest.mark.parametrize("raw_size", [1_024_000, 64 << 20])
def test_a_stream_restores_to_what_its_header_announces_whatever_its_ratio(raw_size, tmp_path):
    stream = bomb(raw_size)
    line, expected = program_restores(tmp_path, "bomb", stream)
    assert line == "ok length=%d" % raw_size
    for call, restored in restore_every_way(tmp_path / "bomb.zb").items():
        assert restored == expected, call


def test_joined_streams_restore_whole_through_every_call(tmp_path):
    originals = [
        corpus("alice29.txt").read_bytes(),
        b"",
        None,  # the bomb
        corpus("ptt5").read_bytes(),
        b"A",
    ]
    streams = [zubo.compress(o) if o is not None else bomb(300_032) for o in originals]
    expected = b""
    for i, stream in enumerate(streams):
        line, restored = program_restores(tmp_path, "part%d" % i, stream)
        assert line.startswith("ok length=")
        expected += restored
    path = tmp_path / "joined.zb"
    path.write_bytes(b"".join(streams))
    for call, restored in restore_every_way(path).items():
        assert restored == expected, call
    for threads in (1, 3):
        assert zubo.decompress(path.read_bytes(), threads=threads) == expected
        zubo.decompress_file(path, tmp_path / "threads.out", threads=threads)
        assert (tmp_path / "threads.out").read_bytes() == expected


def test_joined_streams_restore_from_a_pipe(tmp_path):
    parts = [corpus(name).read_bytes() for name in ("alice29.txt", "cp.html", "sum")]
    joined = b"".join(zubo.compress(p) for p in parts)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)

    def feed():
        with open(pipe, "wb") as f:
            f.write(joined)

    for restore in ("decompress_file", "open"):
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        try:
            if restore == "open":
                with zubo.open(pipe) as f:
                    restored = f.read()
            else:
                zubo.decompress_file(pipe, tmp_path / "out")
                restored = (tmp_path / "out").read_bytes()
        finally:
            feeder.join(timeout=60)
        assert restored == b"".join(parts), restore


# Bytes behind the last whole stream, and the failure the program reports
# for them alone.
TAILS = [
    ("one byte", b"\x00"),
    ("a cut header", b"\x01\x00\x00\x00\x04\x00\x00"),
    ("eight zero bytes", bytes(8)),
    ("text", b"this is not a compressed stream\n"),
    ("a stream cut short", None),
    ("a stream whose tokens run out", struct.pack("<i", 1000) + zubo.compress(b"A")[4:]),
]


@pytest.mark.parametrize("name,tail", TAILS, ids=[t[0] for t in TAILS])
def test_bytes_behind_the_last_stream_are_never_passed_over(name, tail, tmp_path):
    if tail is None:
        tail = zubo.compress(corpus("alice29.txt").read_bytes())[:5000]
    first = corpus("cp.html").read_bytes()
    second = b"A"
    good = zubo.compress(first) + zubo.compress(second)
    offset = len(good)
    line, tail_leaves = program_restores(tmp_path, "tail", tail)
    assert " error(" in line
    path = tmp_path / "joined.zb"
    path.write_bytes(good + tail)

    def check(error, filename):
        assert isinstance(error, zubo.ZuboError)
        assert "%s error(%3d:%5d)" % (error.operation, error.errno, error.site) == line
        assert (error.offset, error.filename) == (offset, filename)
        assert "offset %d" % offset in str(error) and line in str(error)
        if filename is not None:
            assert str(error).startswith(filename + ": ")

    with pytest.raises(zubo.ZuboError) as raised:
        zubo.decompress(path.read_bytes())
    check(raised.value, None)

    with pytest.raises(zubo.ZuboError) as raised:
        zubo.decompress_file(path, tmp_path / "out")
    check(raised.value, str(path))
    # What was restored stays, with what the program leaves of the tail.
    assert (tmp_path / "out").read_bytes() == first + second + tail_leaves

    got = bytearray()
    with pytest.raises(zubo.ZuboError) as raised:
        with zubo.open(path) as f:
            while piece := f.read(1000):
                got += piece
    check(raised.value, str(path))
    # Every byte of the whole streams came, but for those of the read that
    # met the failure (which the reader's buffer loses, as gzip.open's
    # does).
    whole = first + second
    assert bytes(got[: len(whole)]) == whole[: len(got)] and len(got) > len(whole) - 1000


# Where the memory a header claims cannot be had, the stream is still
# told apart: one that fails for its data fails as the program says, one
# that truly needs the memory raises MemoryError.  In a process of its own
# with 1 GiB of address space, on one thread, whose stack and heap the
# limit then leaves alone whatever the machine's cores.
LIMITED = """
import resource, struct, sys, zubo
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
try:
    zubo.decompress(bytes.fromhex(sys.argv[1]), threads=1)
except zubo.ZuboError as e:
    print("ZuboError", e.site)
except MemoryError:
    print("MemoryError")
else:
    print("restored")
"""


@pytest.mark.parametrize(
    "stream,outcome",
    [
        # 2 GiB announced, a bit stream that holds one literal: the tokens
        # run out.
        (struct.pack("<i", 2**31 - 1) + zubo.compress(b"A")[4:], "ZuboError 439"),
        (bomb(2**31 - 128), "MemoryError"),
        (bomb(1 << 20), "restored"),
    ],
    ids=["announced but damaged", "needed", "within the limit"],
)
def test_room_a_header_claims_that_cannot_be_had(stream, outcome, tmp_path):
    if outcome.startswith("ZuboError"):
        (tmp_path / "in.zb").write_bytes(stream)
        assert run_program("d", tmp_path / "in.zb", tmp_path / "out") == "lzh_dec error(  0:  439)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run(
        [sys.executable, "-c", LIMITED, stream.hex()], capture_output=True, text=True, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == outcome


def test_an_input_larger_than_the_format_holds_fails_for_its_size_not_for_room():
    # 2 GiB of zero pages that are never touched: the size is refused
    # before a byte is read, as the program refuses such a file.
    import mmap

    with mmap.mmap(-1, 2**31) as huge:
        with pytest.raises(zubo.ZuboError) as raised:
            zubo.compress(huge)
    assert (raised.value.operation, raised.value.site) == ("lzh_enc", 211)
