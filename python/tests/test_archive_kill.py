"""Writes by path killed at random moments (SIGKILL to a child process): a new
file is whole or absent with no temporary beside it, and the retry works; a
killed append leaves every earlier archive as it was, and the next append cuts
the unfinished one off. Where the file system has no unnamed files, a killed
writer's hidden temporary goes with the next write of its name, and a live
writer's stays. Appends interrupted by SIGINT leave the file as it was.
Also: the end of a file the next append cuts (and the ends it must leave
alone), a file-size limit hit half-way, and the refusal of paths that exist."""

import fcntl
import io
import os
import pathlib
import random
import shutil
import signal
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

    def __init__(self, source_path, target, append, stage_dir, env=None):
        env = dict(os.environ, TMPDIR=str(stage_dir), **(env or {}))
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


def write_time(source_path, folder, env=None):
    """How long a whole write takes in a child, and its archive's bytes."""
    target = folder / "whole.nuv"
    child = Child(source_path, target, False, folder, env)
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


# ---- hidden temporaries, where the file system has no unnamed files


@pytest.fixture(scope="module")
def hidden_names(tmp_path_factory):
    """The environment of a child whose writes take the hidden-name path: a
    preloaded library refuses O_TMPFILE, as such a file system does."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the preloaded library")
    library = tmp_path_factory.mktemp("preload") / "no_unnamed_files.so"
    source = pathlib.Path(__file__).with_name("no_unnamed_files.c")
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source), "-ldl"],
                   check=True)
    return {"LD_PRELOAD": str(library)}


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if ".nuv-writing-" in name)


def test_a_killed_writers_temporary_goes_with_the_next_write_of_its_name(
        source, tmp_path, hidden_names):
    x, source_path = source
    stage = tmp_path / "stage"
    folder = tmp_path / "out"
    stage.mkdir()
    folder.mkdir()
    took, whole = write_time(source_path, folder, hidden_names)
    path = folder / "new.nuv"
    small = np.arange(6, dtype=np.int32).reshape(2, 3)
    rng = random.Random(31)
    left = 0
    for i in range(15):
        child = Child(source_path, path, False, stage, hidden_names)
        child.kill_after(rng.uniform(0, took * 1.1))
        hidden = temporaries(folder)
        assert hidden in ([], [".new.nuv.nuv-writing-0"])
        assert sorted(set(os.listdir(folder)) - set(hidden)) in ([], ["new.nuv"])
        left += len(hidden)
        if path.exists():
            assert path.read_bytes() == whole
            path.unlink()
        # The next write of the name, of either kind and through either path,
        # removes it.
        if i % 3 == 2:
            retry = Child(source_path, path, False, stage, hidden_names)
            assert retry.wait() == 0
            assert path.read_bytes() == whole
        else:
            nuv.write_array(nuv.asarray(small), path, append=i % 3 == 1)
            assert same_bits(nuv.read_array(path).numpy(), small)
        assert os.listdir(folder) == ["new.nuv"]
        path.unlink()
    assert left > 0, "no kill left a temporary to remove"


def undecodable(array):
    """`array` read from its archive with every block's bytes spoiled."""
    data = bytearray(archive_at(array, 0))
    _, _, data_offset, data_len = sections(data)
    data[data_offset:data_offset + data_len] = bytes(data_len)
    return nuv.read_array(io.BytesIO(bytes(data)))


def test_a_live_writers_temporary_stays_through_another_write_of_its_name(
        source, tmp_path, hidden_names):
    x, source_path = source
    _, whole = write_time(source_path, tmp_path, hidden_names)
    path = tmp_path / "both.nuv"
    child = Child(source_path, path, False, tmp_path, hidden_names)
    deadline = time.monotonic() + 30
    while not temporaries(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.001)
    assert temporaries(tmp_path) == [".both.nuv.nuv-writing-0"]
    # Another write of the name that fails once it has looked for stale
    # temporaries, leaving the name to the first.
    with pytest.raises(RuntimeError, match="^Failed to decompress"):
        nuv.write_array(undecodable(FIRST) * 1.0, path)
    assert child.wait() == 0
    assert path.read_bytes() == whole
    assert os.listdir(tmp_path) == ["both.nuv"]


STALE = ".a.nuv.nuv-writing-0"
# name, what is there, whether the next write of a.nuv removes it
ENTRIES = {
    "empty": (STALE, "file", True),
    "an unfinished archive": (".a.nuv.nuv-writing-7", "archive start", True),
    "held by a writer": (STALE, "locked", False),
    "other bytes": (STALE, "other bytes", False),
    "a link": (STALE, "link", False),
    "a directory": (STALE, "directory", False),
    "another user's": (STALE, "other owner", False),
    "another name's": (".b.nuv.nuv-writing-0", "file", False),
    "past the last slot": (".a.nuv.nuv-writing-8", "file", False),
    "earlier writers' name": (".a.nuv.nuv-0123456789abcdef", "file", False),
    "not hidden": ("a.nuv.nuv-writing-0", "file", False),
}


@pytest.mark.parametrize("append", [False, True], ids=["new file", "append"])
@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
def test_the_next_write_removes_exactly_the_stale_temporaries(tmp_path, entry, append):
    name, kind, removed = entry
    if kind == "other owner" and os.geteuid() != 0:
        pytest.skip("only root makes another user's file")
    there = tmp_path / name
    outside = tmp_path / "outside"
    outside.mkdir()
    held = None
    if kind == "directory":
        there.mkdir()
    elif kind == "link":
        (outside / "target").write_bytes(b"")
        there.symlink_to(outside / "target")
    else:
        there.write_bytes({"archive start": FIRST_BYTES[:300],
                           "other bytes": b"not an archive"}.get(kind, b""))
        if kind == "other owner":
            os.chown(there, 12345, 12345)
        if kind == "locked":
            held = open(there, "rb")
            fcntl.flock(held, fcntl.LOCK_EX)
    target = tmp_path / "a.nuv"
    if append:
        target.write_bytes(FIRST_BYTES)
    try:
        nuv.write_array(nuv.asarray(NEXT), target, append=append)
    finally:
        if held:
            held.close()
    assert os.path.lexists(there) != removed
    assert os.listdir(outside) == (["target"] if kind == "link" else [])
    assert sorted(os.listdir(tmp_path)) == sorted(["a.nuv", "outside"] + ([] if removed else [name]))


# ---- appends interrupted by SIGINT

WRITE_ON_REQUEST = pathlib.Path(__file__).with_name("write_on_request.py")


class Appender:
    """A child that appends on request, timed from its "go"."""

    def __init__(self, source_path, target, stage_dir):
        self.process = subprocess.Popen(
            [sys.executable, str(WRITE_ON_REQUEST), source_path, str(target), "append"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=dict(os.environ, TMPDIR=str(stage_dir)))
        assert self.process.stdout.readline() == "ready\n"

    def append(self, interrupt_after=None):
        """How the append ended and how long it took, SIGINT sent after `interrupt_after` s."""
        self.process.stdin.write("append\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline() == "go\n"
        started = time.monotonic()
        if interrupt_after is not None:
            time.sleep(interrupt_after)
            self.process.send_signal(signal.SIGINT)
        outcome = self.process.stdout.readline().strip()
        return outcome, time.monotonic() - started

    def close(self):
        self.process.stdin.close()
        assert self.process.wait() == 0


def test_an_interrupted_append_leaves_the_file_as_it_was(source, tmp_path):
    x, source_path = source
    path = tmp_path / "log.nuv"
    nuv.write_array(nuv.asarray(FIRST), path)
    before = path.read_bytes()
    child = Appender(source_path, path, tmp_path)
    outcome, took = child.append()
    assert outcome == "returned"
    whole = path.read_bytes()[len(before):]
    os.truncate(path, len(before))
    # The first append also warms the child up: timed by it alone, on a busy
    # machine, most interrupts came after the later, faster appends ended.
    outcome, again = child.append()
    assert outcome == "returned"
    assert path.read_bytes()[len(before):] == whole
    os.truncate(path, len(before))
    took = min(took, again)
    rng = random.Random(7)
    outcomes = {"interrupted": 0, "returned": 0}
    late = []
    attempts = 0
    # Other tests share the machine, so an append's time drifts while this runs:
    # each return that came before its signal tightens the estimate, and the
    # draws go on until enough interrupts landed inside a write.
    while attempts < 36 or outcomes["interrupted"] < 8:
        assert attempts < 150, outcomes
        # Half of them in the last fifth of the write, where the syncs are.
        moment = rng.uniform(0.8, 1.05) if attempts % 2 else rng.uniform(0, 1.05)
        attempts += 1
        outcome, lasted = child.append(took * moment)
        outcomes[outcome] += 1
        data = path.read_bytes()
        if outcome == "returned":
            took = min(took, lasted)
            assert data == before + whole
            read = nuv.read_array(path, offset=len(before))
            assert read.shape == x.T.shape
            assert same_bits(read[:40], x.T[:40])
        elif data != before:
            # A SIGINT after the write's last look for it, as the call
            # returns: Python raises it with the archive written.
            assert data == before + whole
            late.append(moment)
        os.truncate(path, len(before))
    child.close()
    # That window is microseconds wide.
    assert len(late) <= attempts // 36, (late, attempts)
    assert same_bits(nuv.read_array(path).numpy(), FIRST)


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
