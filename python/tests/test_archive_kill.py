"""Writes by path killed at random moments (SIGKILL to a child process): a new
file is whole or absent with no temporary beside it, and the retry works; a
killed append leaves every earlier archive as it was, and the next append cuts
the unfinished one off. Also: the end of a file the next append cuts (and the
ends it must leave alone), a file-size limit hit half-way, and the refusal of
paths that exist."""

import io
import os
import random
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import nuv
from conftest import same_bits
from test_archive_failures import descriptor_at, sections

CHILD = textwrap.dedent("""
    import sys
    import nuv
    source, target, append = sys.argv[1], sys.argv[2], sys.argv[3] == "append"
    a = nuv.read_array(source).T
    print("ready", flush=True)
    nuv.write_array(a, target, append=append, params={"block_shape": [64, 250]})
""")


def big_field():
    """Large enough that writing its transpose takes a while, and compressible."""
    t = np.linspace(0, 30, 1600)
    noise = np.random.default_rng(3).normal(scale=1e-3, size=(1600, 2400))
    return np.sin(t)[:, None] * np.cos(np.linspace(0, 9, 2400))[None, :] + noise


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    x = big_field()
    path = tmp_path_factory.mktemp("source") / "rows.nuv"
    # Full-width row blocks: the transposed write re-lays them out.
    nuv.write_array(nuv.asarray(x), path, params={"block_shape": [16, 2400]})
    return x, str(path)


class Child:
    """A child process writing the transposed source; ready once it has read it."""

    def __init__(self, source_path, target, append, stage_dir):
        env = dict(os.environ, TMPDIR=str(stage_dir))
        self.process = subprocess.Popen(
            [sys.executable, "-c", CHILD, source_path, str(target),
             "append" if append else "new"],
            stdout=subprocess.PIPE, env=env, text=True)
        assert self.process.stdout.readline() == "ready\n"
        self.started = time.monotonic()

    def kill_after(self, delay):
        time.sleep(delay)
        self.process.kill()
        return self.wait()

    def wait(self):
        self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


def write_time(source_path, folder):
    """How long a whole write takes in a child, and its archive's bytes."""
    target = folder / "whole.nuv"
    child = Child(source_path, target, False, folder)
    assert child.wait() == 0
    took = time.monotonic() - child.started
    data = target.read_bytes()
    target.unlink()
    return took, data


def archive_spans(data):
    """(start, end) of each archive of a file that holds archives from its start."""
    spans, at = [], 0
    while at < len(data):
        _, _, data_offset, data_len = sections(data[at:])
        assert data_offset > 0, f"an unfinished archive at {at}"
        spans.append((at, at + data_offset + data_len))
        at = spans[-1][1]
    return spans


def test_a_killed_new_write_leaves_nothing_or_the_whole_archive(source, tmp_path):
    x, source_path = source
    stage = tmp_path / "stage"
    folder = tmp_path / "out"
    stage.mkdir()
    folder.mkdir()
    took, whole = write_time(source_path, folder)
    path = folder / "new.nuv"
    small = np.arange(5.0)
    rng = random.Random(23)
    outcomes = []
    for _ in range(14):
        child = Child(source_path, path, False, stage)
        code = child.kill_after(rng.uniform(0, took * 1.1))
        names = os.listdir(folder)
        assert names in ([], ["new.nuv"])
        assert os.listdir(stage) == []
        if names:
            assert path.read_bytes() == whole
            path.unlink()
        outcomes.append((code, bool(names)))
        # Nothing is in the way of the retry.
        nuv.write_array(nuv.asarray(small), path)
        assert same_bits(nuv.read_array(path).numpy(), small)
        path.unlink()
    assert (-9, False) in outcomes
    assert same_bits(nuv.read_array(io.BytesIO(whole)).numpy(), x.T)


def test_killed_appends_keep_earlier_archives_and_the_next_append_works(source, tmp_path):
    x, source_path = source
    folder = tmp_path / "out"
    folder.mkdir()
    took, _ = write_time(source_path, folder)
    path = folder / "log.nuv"
    arrays = [np.arange(7.0), np.arange(12, dtype=np.int16).reshape(3, 4)]
    for a in arrays:
        nuv.write_array(nuv.asarray(a), path, append=True)
    rng = random.Random(5)
    killed = 0
    for i in range(10):
        before = path.read_bytes()
        child = Child(source_path, path, True, tmp_path)
        code = child.kill_after(rng.uniform(0, took * 1.1))
        killed += code == -9
        assert path.read_bytes()[:len(before)] == before
        small = np.full(i + 1, i, dtype=np.uint8)
        nuv.write_array(nuv.asarray(small), path, append=True)
        # The file is its whole archives one after another, the new one last.
        spans = archive_spans(path.read_bytes())
        if code == 0 or len(spans) == len(arrays) + 2:
            arrays.append(None)  # the transposed source, whole
        arrays.append(small)
        assert len(spans) == len(arrays)
        for (start, end), a in zip(spans, arrays):
            read = nuv.read_array(path, offset=start, len=end - start)
            if a is None:
                assert read.shape == x.T.shape
            else:
                assert same_bits(read.numpy(), a)
    assert killed > 0
    assert os.listdir(folder) == ["log.nuv"]


# ---- what the next append cuts off


def archive_at(array, position):
    """The bytes of `array`'s archive as written at `position` of a file."""
    buffer = io.BytesIO()
    buffer.write(bytes(position))
    nuv.write_array(nuv.asarray(array), buffer)
    return buffer.getvalue()[position:]


def zero_descriptor(archive):
    at = descriptor_at(archive)
    return archive[:at] + bytes(32) + archive[at + 32:]


FIRST = np.arange(30.0).reshape(5, 6)
TORN = np.arange(400, dtype=np.int32)
NEXT = np.arange(9, dtype=np.uint16)


def torn_ends():
    """Ways a killed append ends a file: cut anywhere before its descriptor is
    written, or whole but with the descriptor still zero."""
    first = archive_at(FIRST, 0)
    torn = zero_descriptor(archive_at(TORN, len(first)))
    at = descriptor_at(torn)
    cuts = {"magic": 2, "metadata": 7, "headers": at - 3, "descriptor": at + 17,
            "table": at + 40, "data": len(torn) - 100, "all but the descriptor": len(torn)}
    return first, {name: torn[:cut] for name, cut in cuts.items()}


FIRST_BYTES, TORN_ENDS = torn_ends()


@pytest.mark.parametrize("torn", TORN_ENDS.values(), ids=TORN_ENDS.keys())
def test_the_next_append_cuts_off_an_unfinished_archive(tmp_path, torn):
    path = tmp_path / "log.nuv"
    path.write_bytes(FIRST_BYTES + torn)
    nuv.write_array(nuv.asarray(NEXT), path, append=True)
    assert path.read_bytes() == FIRST_BYTES + archive_at(NEXT, len(FIRST_BYTES))


def ends_left_alone():
    torn = TORN_ENDS["all but the descriptor"]
    whole = archive_at(TORN, len(FIRST_BYTES))
    return {
        "whole archives": FIRST_BYTES + whole,
        "anything else first": b"8 bytes." + FIRST_BYTES + torn,
        "an archive after the unfinished one": FIRST_BYTES + torn + archive_at(NEXT, 0),
        "the magic after the unfinished one": FIRST_BYTES + torn + b"..nuv1..",
        "a descriptor that runs past the end": FIRST_BYTES + whole[:-5],
        "other bytes after the archives": FIRST_BYTES + b"trailer",
    }


ENDS_LEFT_ALONE = ends_left_alone()


@pytest.mark.parametrize("content", ENDS_LEFT_ALONE.values(), ids=ENDS_LEFT_ALONE.keys())
def test_the_next_append_keeps_every_other_end(tmp_path, content):
    path = tmp_path / "log.nuv"
    path.write_bytes(content)
    nuv.write_array(nuv.asarray(NEXT), path, append=True)
    assert path.read_bytes() == content + archive_at(NEXT, len(content))


# ---- a file-size limit hit half-way


LIMITED = textwrap.dedent("""
    import resource, signal, sys
    import numpy as np
    import nuv
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limit = int(sys.argv[2])
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    x = np.random.default_rng(1).normal(size=(300, 400))
    try:
        nuv.write_array(nuv.asarray(x), sys.argv[1], append=sys.argv[3] == "append")
    except Exception as e:
        print(type(e).__name__, e)
""")


@pytest.mark.parametrize("append", [False, True], ids=["new file", "append"])
def test_a_write_past_the_file_size_limit_leaves_the_directory_as_it_was(tmp_path, append):
    path = tmp_path / "a.nuv"
    if append:
        nuv.write_array(nuv.asarray(FIRST), path)
    before = {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)}
    out = subprocess.run([sys.executable, "-c", LIMITED, str(path), "200000",
                          "append" if append else "new"],
                         capture_output=True, text=True, check=True).stdout
    assert out.startswith("RuntimeError IO error: File too large")
    assert {name: (tmp_path / name).read_bytes() for name in os.listdir(tmp_path)} == before


# ---- paths that exist


@pytest.mark.parametrize("kind", ["file", "dangling link", "directory"])
def test_an_existing_path_is_refused_and_left_alone(tmp_path, kind):
    path = tmp_path / "a.nuv"
    if kind == "file":
        path.write_bytes(b"theirs")
    elif kind == "dangling link":
        path.symlink_to(tmp_path / "missing")
    else:
        path.mkdir()
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(FileExistsError) as info:
        nuv.write_array(nuv.asarray(FIRST), path)
    assert info.value.filename == str(path)
    assert sorted(os.listdir(tmp_path)) == before
    if kind == "file":
        assert path.read_bytes() == b"theirs"


def test_a_missing_path_that_names_a_directory_is_refused(tmp_path):
    with pytest.raises(IsADirectoryError):
        nuv.write_array(nuv.asarray(FIRST), str(tmp_path / "new") + "/")
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root writes anywhere")
def test_a_directory_without_write_permission_is_refused(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir(mode=0o555)
    with pytest.raises(PermissionError):
        nuv.write_array(nuv.asarray(FIRST), folder / "a.nuv")
    assert os.listdir(folder) == []


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002])
def test_a_new_file_has_the_mode_the_umask_leaves(tmp_path, mask):
    old = os.umask(mask)
    try:
        nuv.write_array(nuv.asarray(FIRST), tmp_path / "a.nuv")
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "a.nuv").st_mode & 0o777 == 0o666 & ~mask
