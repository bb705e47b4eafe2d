"""The Python module, used as a Python program uses it.

The compressed bytes are held against the format's worked examples, the
golden sums of the shared corpus and the zubo program run on the same
input; failures against the line the program prints for the same file.

Environment: ZUBO_PROGRAM (the built zubo), ZUBO_SHARED_DIR (the shared
corpus and golden sums, for the large files; the small ones come from
tests/corpus), ZUBO_VERSION (the project's version); PYTHONPATH
finds the module.
"""

import errno
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

import pytest

import zubo

PROGRAM = os.environ.get("ZUBO_PROGRAM", "zubo")
SHARED = pathlib.Path(os.environ.get("ZUBO_SHARED_DIR", "../shared"))
# The small corpus files the tests carry, with the golden sums of theirs.
OWN = pathlib.Path(__file__).resolve().parents[2] / "tests" / "corpus"


def corpus(name):
    """A corpus file: the tests' copy where they carry one, else the shared one."""
    own = OWN / name
    if own.exists():
        return own
    if not (SHARED / "corpus" / name).exists():
        pytest.skip("the shared corpus (../shared) is absent, and this test needs its large files")
    return SHARED / "corpus" / name

WORKED_EXAMPLES = [
    (b"", "00 00 00 00 00 00 00 00 01 04"),
    (b"A", "01 00 00 00 04 00 00 00 04 10 40 5f 41"),
    (b"abcdabcd", "08 00 00 00 18 00 00 00 04 30 9c df 04 d7 1b 41 10 bc 49"),
]


def run_program(mode, src, dst):
    """The line the zubo program prints for one run."""
    done = subprocess.run([PROGRAM, mode, str(src), str(dst)], capture_output=True, text=True, check=False)
    return done.stdout.strip()


def golden_sums():
    sums = {}
    for path in (OWN / "SHA256SUMS", SHARED / "golden" / "SHA256SUMS"):
        if path.exists():
            for line in path.read_text().splitlines():
                digest, name = line.split()
                sums[name.lstrip("*")] = digest
    return sums


def test_the_version_is_the_projects():
    assert zubo.__version__ == os.environ.get("ZUBO_VERSION", zubo.__version__)
    assert [int(p) for p in zubo.__version__.split(".")] >= [1, 0, 0]


@pytest.mark.parametrize("data,compressed", WORKED_EXAMPLES)
def test_compress_writes_the_worked_examples(data, compressed):
    assert zubo.compress(data) == bytes.fromhex(compressed)
    assert zubo.decompress(bytes.fromhex(compressed)) == data


@pytest.mark.parametrize("name", ["grammar.lsp", "alice29.txt", "kennedy.xls"])
def test_compress_writes_the_golden_bytes_and_those_of_the_program(name, tmp_path):
    original = corpus(name).read_bytes()
    packed = zubo.compress(original)
    assert hashlib.sha256(packed).hexdigest() == golden_sums()[name + ".zb"]
    assert run_program("e", corpus(name), tmp_path / "program.zb").startswith("ok length=")
    assert packed == (tmp_path / "program.zb").read_bytes()
    assert zubo.decompress(packed) == original


def test_any_bytes_like_object_is_taken():
    data = b"to be, or not to be, that is the question" * 50
    packed = zubo.compress(data)
    assert zubo.compress(bytearray(data)) == packed
    assert zubo.compress(memoryview(data)) == packed
    assert zubo.decompress(bytearray(packed)) == data
    assert zubo.decompress(memoryview(packed)) == data
    with pytest.raises(TypeError):
        zubo.compress("text is not bytes")
    with pytest.raises(BufferError):
        zubo.compress(memoryview(data)[::2])  # not one contiguous run


def damaged_streams():
    packed = zubo.compress(corpus("alice29.txt").read_bytes())
    announcing_too_much = bytearray(packed[:100])
    announcing_too_much[0:4] = (2**31 - 1).to_bytes(4, "little")
    return [
        ("header cut", packed[:6]),
        ("bit stream cut", packed[: len(packed) // 2]),
        # The header claims 2 GiB: the restore needs no such memory to fail
        # as the program does.
        ("size beyond the tokens", bytes(announcing_too_much)),
    ]


@pytest.mark.parametrize("name,stream", damaged_streams(), ids=lambda x: x if isinstance(x, str) else "")
def test_a_damaged_stream_raises_the_programs_failure(name, stream, tmp_path):
    (tmp_path / "in.zb").write_bytes(stream)
    line = run_program("d", tmp_path / "in.zb", tmp_path / "out")
    with pytest.raises(zubo.ZuboError) as raised:
        zubo.decompress(stream)
    error = raised.value
    assert str(error).startswith(line + ": ")
    assert f"{error.operation} error({error.errno:3d}:{error.site:5d})" == line
    assert error.operation == "lzh_dec"
    with pytest.raises(zubo.ZuboError) as from_file:
        zubo.decompress_file(tmp_path / "in.zb", tmp_path / "lib.out")
    assert (from_file.value.site, from_file.value.errno) == (error.site, error.errno)
    assert (tmp_path / "lib.out").read_bytes() == (tmp_path / "out").read_bytes()


def test_files_are_compressed_and_restored_by_path(tmp_path):
    src = tmp_path / "in.txt"
    src.write_bytes(corpus("grammar.lsp").read_bytes())
    zubo.compress_file(src, tmp_path / "lib.zb")
    run_program("e", src, tmp_path / "program.zb")
    assert (tmp_path / "lib.zb").read_bytes() == (tmp_path / "program.zb").read_bytes()
    zubo.decompress_file(str(tmp_path / "lib.zb"), str(tmp_path / "restored"))
    assert (tmp_path / "restored").read_bytes() == src.read_bytes()


# As Python's own file calls: the OSError subclass of the errno, naming the
# file that could not be opened; an output is not made for an input that
# cannot be read.
@pytest.mark.parametrize("operation", ["compress_file", "decompress_file"])
def test_a_file_that_cannot_be_opened_raises_the_platforms_error_naming_it(operation, tmp_path):
    call = getattr(zubo, operation)
    with pytest.raises(FileNotFoundError) as raised:
        call(tmp_path / "missing", tmp_path / "out")
    assert (raised.value.errno, raised.value.filename) == (errno.ENOENT, str(tmp_path / "missing"))
    assert not (tmp_path / "out").exists()

    (tmp_path / "in").write_bytes(zubo.compress(b"abc"))
    with pytest.raises(FileNotFoundError) as raised:
        call(tmp_path / "in", tmp_path / "no folder" / "out")
    assert raised.value.filename == str(tmp_path / "no folder" / "out")
    if os.geteuid() != 0:  # root may write anywhere
        (tmp_path / "locked").mkdir(mode=0o500)
        with pytest.raises(PermissionError) as raised:
            call(tmp_path / "in", tmp_path / "locked" / "out")
        assert (raised.value.errno, raised.value.filename) == (errno.EACCES, str(tmp_path / "locked" / "out"))


# compress_file(p, p) would cut p to nothing before reading it: refused,
# by any name of the file, and p is left as it was.
@pytest.mark.parametrize("operation", ["compress_file", "decompress_file"])
def test_an_output_that_is_the_input_is_refused_and_the_input_kept(operation, tmp_path):
    p = tmp_path / "p"
    p.write_bytes(zubo.compress(b"precious"))
    os.link(p, tmp_path / "hard link")
    for dst in (p, str(p), tmp_path / "." / "p", tmp_path / "hard link"):
        with pytest.raises(shutil.SameFileError, match="is the input file itself"):
            getattr(zubo, operation)(p, dst)
    assert zubo.decompress(p.read_bytes()) == b"precious"


def test_settings_change_no_byte_and_a_bad_scratch_folder_is_reported(tmp_path):
    data = corpus("alice29.txt").read_bytes()
    packed = zubo.compress(data)
    for threads in (1, 2):
        assert zubo.compress(data, threads=threads, scratch_dir=tmp_path) == packed
        assert zubo.decompress(packed, threads=threads, scratch_dir=str(tmp_path)) == data
    # The platform's failure: the OSError of its errno, with the site of
    # the program's line.
    with pytest.raises(FileNotFoundError) as raised:
        zubo.compress(data, scratch_dir=tmp_path / "missing")
    assert (raised.value.site, raised.value.errno, raised.value.operation) == (218, errno.ENOENT, "lzh_enc")
    assert "lzh_enc error(  2:  218)" in str(raised.value)


# threads= is the most threads a call runs: asking for a hundred thousand
# to compress five bytes takes no more memory than asking for one.
def test_memory_does_not_follow_the_thread_setting():
    def peak_kib(threads):
        script = (
            "import resource, zubo\n"
            f"zubo.compress(b'hello', threads={threads})\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
        )
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
        return int(done.stdout)

    assert peak_kib(100000) <= 2 * peak_kib(1)


# The interpreter lock is released while a file operation runs: the
# operation below reads a pipe that only this thread fills, which it could
# not do if the operation held the lock.  The buffer calls release it the
# same way.
@pytest.mark.parametrize("operation", ["compress_file", "decompress_file"])
def test_the_interpreter_lock_is_released_while_coding(operation, tmp_path):
    data = corpus("alice29.txt").read_bytes()
    feed = data if operation == "compress_file" else zubo.compress(data)
    pipe = tmp_path / "pipe"
    os.mkfifo(pipe)
    failures = []

    def work():
        try:
            getattr(zubo, operation)(pipe, tmp_path / "out")
        except Exception as e:  # reported below, in the test's own thread
            failures.append(e)

    worker = threading.Thread(target=work)
    worker.start()
    with open(pipe, "wb") as f:  # opens once the operation opened the other end
        f.write(feed)
    worker.join(timeout=60)
    assert not worker.is_alive()
    assert failures == []
    restored = (tmp_path / "out").read_bytes()
    assert (zubo.decompress(restored) if operation == "compress_file" else restored) == data


# The buffer calls release the lock too.  One runs on a thread of its own
# while this thread runs Python and reads that thread's CPU clock over and
# over: with the lock released it sees the clock run on through the call, a
# little between each reading and the next; were the lock held, this thread
# could read it only before the call began or once it had returned, and
# would see the whole call in one step, or none of it.
@pytest.mark.parametrize("operation", ["compress", "decompress"])
def test_the_interpreter_lock_is_released_while_coding_bytes(operation):
    data = corpus("alice29.txt").read_bytes() * 200  # 30 MB: a tenth of a second of coding
    feed = data if operation == "compress" else zubo.compress(data)
    started, finished, read = threading.Event(), threading.Event(), threading.Event()

    def work():
        started.set()
        getattr(zubo, operation)(feed, threads=1)
        finished.set()
        read.wait()  # a thread's clock can be read only while the thread lives

    worker = threading.Thread(target=work)
    worker.start()
    try:
        started.wait()
        clock = time.pthread_getcpuclockid(worker.ident)
        first = previous = time.clock_gettime(clock)
        largest_step = 0.0
        while not finished.is_set():
            now = time.clock_gettime(clock)
            largest_step = max(largest_step, now - previous)
            previous = now
    finally:
        read.set()
        worker.join()
    seen = previous - first
    assert seen > 0.002, "the call ran while this thread could not"
    assert largest_step < seen / 2, "the call ran in one stretch while this thread waited"


def test_many_threads_each_get_their_own_result():
    inputs = [corpus(name).read_bytes() for name in ("grammar.lsp", "xargs.1", "fields.c", "cp.html")]
    expected = [zubo.compress(d) for d in inputs]
    results = [None] * len(inputs)

    def work(i):
        results[i] = zubo.decompress(zubo.compress(inputs[i]))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == inputs
    assert [zubo.compress(d) for d in inputs] == expected


def test_the_readme_example_runs(capsys):
    readme = (pathlib.Path(__file__).resolve().parents[2] / "README.md").read_text()
    block = readme.split("```python\n", 1)[1].split("\n```", 1)[0]
    exec(compile(block, "README.md", "exec"), {})
    printed = capsys.readouterr().out.splitlines()
    assert printed[0].startswith("lzh_dec 185 0 lzh_dec error(  0:  185): ")
    assert printed[1] == zubo.__version__
