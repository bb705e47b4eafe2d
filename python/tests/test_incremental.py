"""zubo.Compressor and zubo.Decompressor, the incremental objects, as the
standard library's are used: held against zubo.compress and the golden
sums, and against lzma's decompressor object for the protocol (eof,
unused_data, needs_input, max_length).

Environment as for test_zubo.py.
"""

import hashlib
import lzma
import struct
import threading

import pytest

import zubo
from test_open import pieces
from test_zubo import corpus, golden_sums, run_program


@pytest.mark.parametrize("name,largest", [("grammar.lsp", 1), ("alice29.txt", 5000), ("ptt5", 1 << 20)])
def test_a_compressor_fed_in_pieces_gives_the_golden_bytes(name, largest):
    original = corpus(name).read_bytes()
    c = zubo.Compressor(threads=2)
    out = [c.compress(piece) for piece in pieces(original, 3, largest)]
    out.append(c.flush())
    packed = b"".join(out)
    assert hashlib.sha256(packed).hexdigest() == golden_sums()[name + ".zb"]
    assert packed == zubo.compress(original)


def test_a_compressor_takes_any_bytes_like_object_and_ends_once():
    c = zubo.Compressor()
    assert c.compress(b"to be, ") + c.compress(bytearray(b"or not ")) + c.compress(memoryview(b"to be")) == b""
    assert c.flush() == zubo.compress(b"to be, or not to be")
    with pytest.raises(ValueError):
        c.compress(b"more")
    with pytest.raises(ValueError):
        c.flush()
    assert zubo.Compressor().flush() == zubo.compress(b"")
    with pytest.raises(TypeError):
        zubo.Compressor().compress("text")


def test_a_compressor_reports_the_platforms_failure(tmp_path):
    c = zubo.Compressor(scratch_dir=tmp_path / "missing")
    with pytest.raises(FileNotFoundError) as raised:
        c.compress(b"abc" * 1000)
        c.flush()
    assert (raised.value.site, raised.value.operation) == (218, "lzh_enc")


def drain(d, data, piece, max_length):
    """data given to d in pieces, each call's output at most max_length,
    with more calls (and no input) while needs_input is false; as the
    standard library's readers drive their decompressors."""
    out = []
    for chunk in (data[i : i + piece] for i in range(0, len(data), piece)):
        if d.eof:
            break
        out.append(d.decompress(chunk, max_length))
        while not d.eof and not d.needs_input:
            out.append(d.decompress(b"", max_length))
            assert max_length < 0 or len(out[-1]) <= max_length
    return b"".join(out)


@pytest.mark.parametrize("piece,max_length", [(1, -1), (7, 3), (4096, 100_000), (1 << 20, 1), (1 << 20, -1)])
def test_a_decompressor_keeps_the_protocol_of_lzmas(piece, max_length):
    original = corpus("alice29.txt").read_bytes()
    behind = b"next stream, or anything"
    ours = zubo.Decompressor()
    theirs = lzma.LZMADecompressor()
    assert (ours.eof, ours.needs_input, ours.unused_data) == (theirs.eof, theirs.needs_input, theirs.unused_data)
    for d, packed in ((ours, zubo.compress(original)), (theirs, lzma.compress(original))):
        data = packed + behind
        assert drain(d, data, piece, max_length) == original
        assert d.eof and not d.needs_input
        # What follows the stream in the last piece given.
        last_piece_end = (len(packed) - 1) // piece * piece + piece
        assert d.unused_data == data[len(packed) : last_piece_end]
        with pytest.raises(EOFError):
            d.decompress(b"more")


def test_a_decompressor_holds_back_nothing_but_what_max_length_stops():
    packed = zubo.compress(bytes(range(256)) * 64)
    d = zubo.Decompressor()
    assert d.decompress(packed[:5]) == b"" and d.needs_input  # inside the header
    assert d.decompress(packed[5:], 0) == b"" and not d.needs_input
    got = d.decompress(b"", 1000)
    assert got == (bytes(range(256)) * 64)[:1000] and not d.needs_input
    got += d.decompress(b"")
    assert got == bytes(range(256)) * 64 and d.eof and d.unused_data == b""


@pytest.mark.parametrize(
    "damage",
    [lambda p: p[:8] + bytes(40) + p[48:], lambda p: struct.pack("<i", 1 << 30) + p[4:]],
    ids=["trees zeroed", "size beyond the tokens"],
)
def test_a_decompressor_fails_as_the_program_does(damage, tmp_path):
    stream = damage(zubo.compress(corpus("alice29.txt").read_bytes()))
    (tmp_path / "in.zb").write_bytes(stream)
    line = run_program("d", tmp_path / "in.zb", tmp_path / "out")
    d = zubo.Decompressor()
    got = b""
    with pytest.raises(zubo.ZuboError) as raised:
        for i in range(0, len(stream), 999):
            got += d.decompress(stream[i : i + 999])
    assert str(raised.value).startswith(line)


def test_a_decompressor_given_a_stream_cut_short_waits_for_the_rest():
    # As the standard library's: no end of input is ever told, so a stream
    # cut short has not ended, and the rest of it may still come.
    packed = zubo.compress(corpus("alice29.txt").read_bytes())
    d = zubo.Decompressor()
    first = d.decompress(packed[:-1])
    assert not d.eof and d.needs_input
    assert first + d.decompress(packed[-1:]) == corpus("alice29.txt").read_bytes() and d.eof


# One object shared by threads runs one step at a time: every piece is
# taken once and every restored byte handed out once, in some order.  The
# pieces are all alike, so any order gives the same whole.
def test_objects_shared_by_threads_run_one_step_at_a_time():
    piece = b"to be, or not to be, that is the question; " * 100
    c = zubo.Compressor(threads=2)
    restored = bytes(4 << 20)
    d = zubo.Decompressor()
    assert d.decompress(zubo.compress(restored), 0) == b""
    handed_out = []

    def work():
        for _ in range(50):
            c.compress(piece)
            handed_out.append(len(d.decompress(b"", 10_000)))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.flush() == zubo.compress(piece * 400)
    assert sum(handed_out) == 400 * 10_000
    rest = d.decompress(b"")
    assert d.eof and sum(handed_out) + len(rest) == len(restored) and rest == bytes(len(rest))
