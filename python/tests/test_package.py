"""The package as it is installed and run: python3 -m zubo, the type stubs
against the compiled module, and the version pip records.

Environment as for test_zubo.py.
"""

import ast
import importlib.metadata
import os
import pathlib
import subprocess
import sys

import pytest

import zubo
from zubo import _zubo
from test_zubo import corpus

PACKAGE = pathlib.Path(zubo.__file__).parent


def run_module(*args, cwd, stdin=b""):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-m", "zubo", *args], cwd=cwd, input=stdin, capture_output=True, env=env)


def test_the_module_runs_as_python3_m_gzip_does(tmp_path):
    original = corpus("alice29.txt").read_bytes()
    (tmp_path / "a.txt").write_bytes(original)
    (tmp_path / "b.txt").write_bytes(b"second")
    done = run_module("a.txt", "b.txt", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    assert (tmp_path / "a.txt.zb").read_bytes() == zubo.compress(original)  # the input is kept
    assert (tmp_path / "a.txt").read_bytes() == original
    (tmp_path / "a.txt").unlink()
    done = run_module("-d", "a.txt.zb", "b.txt.zb", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.txt").read_bytes() == original and (tmp_path / "b.txt").read_bytes() == b"second"

    # Standard input to standard output, both ways, and joined streams.
    done = run_module(cwd=tmp_path, stdin=original)
    assert done.returncode == 0 and done.stdout == zubo.compress(original)
    done = run_module("-d", "-", cwd=tmp_path, stdin=zubo.compress(original) + zubo.compress(b"!"))
    assert done.returncode == 0 and done.stdout == original + b"!"


def test_the_module_reports_each_failure_on_one_line(tmp_path):
    (tmp_path / "plain").write_bytes(b"plain")
    (tmp_path / "bad.zb").write_bytes(b"not compressed data")
    done = run_module("-d", "plain", "missing.zb", "bad.zb", cwd=tmp_path)
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 3
    assert lines[0].startswith("python3 -m zubo: plain: ") and ".zb" in lines[0]
    assert lines[1].startswith("python3 -m zubo: missing.zb: [Errno 2]")
    assert lines[2].startswith("python3 -m zubo: bad.zb: lzh_dec error(")
    assert not (tmp_path / "missing").exists()


def stub_names(path):
    """The names a stub declares at its top level, and, for a class, those
    it declares in it."""
    names = {}
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)} | {
                n.target.id for n in node.body if isinstance(n, ast.AnnAssign)
            }
        elif isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = None
    return names


def test_the_stubs_declare_what_the_compiled_module_offers():
    assert (PACKAGE / "py.typed").is_file()
    declared = stub_names(PACKAGE / "_zubo.pyi")
    offered = {name for name in vars(_zubo) if not name.startswith("__") or name == "__version__"}
    assert set(declared) == offered
    for name, members in declared.items():
        if members is None:
            continue
        cls = getattr(_zubo, name)
        if issubclass(cls, BaseException):
            with pytest.raises(cls) as raised:
                zubo.decompress(b"")
            own = set(vars(raised.value))  # what a raise sets
        else:
            own = {m for m in vars(cls) if not m.startswith("__") or m == "__init__"}
        assert members == own, name


def test_the_version_pip_records_is_the_modules():
    try:
        recorded = importlib.metadata.version("zubo")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package was not installed by pip (the CMake build puts it together)")
    assert recorded == zubo.__version__
