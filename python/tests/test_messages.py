"""Errors that say what to do: the notes added to fixed messages, the texts
that replace internal dumps, and NumPy's reduction functions called on an
Array (numpy.sum(a) and its kin); copying an Array, and refusing to pickle it."""

import copy
import io
import os
import pickle

import numpy as np
import pytest

import nuv


def notes(info):
    return getattr(info.value, "__notes__", [])


# ---- shapes that do not match


@pytest.mark.parametrize("op", [nuv.add, nuv.multiply, nuv.maximum, nuv.less, nuv.bitwise_and,
                                lambda a, b: nuv.isclose(a, b, 0.0, 0.0)])
@pytest.mark.parametrize("left,right", [((2, 3), (4,)), ((3, 1, 2), (4, 3)), ((5,), (2, 1, 4))])
def test_broadcast_failure_notes_both_shapes(op, left, right):
    a = np.ones(left, dtype=np.int32)
    b = np.ones(right, dtype=np.int32)
    with pytest.raises(RuntimeError) as info:
        op(nuv.asarray(a), b)
    assert str(info.value) == "operands could not be broadcast together"
    assert notes(info) == [f"The operands have shapes {left} and {right}."]


def test_operator_broadcast_failure_notes_shapes():
    with pytest.raises(RuntimeError) as info:
        nuv.asarray(np.zeros((2, 3))) - np.zeros((2,))
    assert notes(info) == ["The operands have shapes (2, 3) and (2,)."]


@pytest.mark.parametrize("join,shapes,axis,bad", [
    (nuv.concatenate, [(2, 3), (4, 3), (2, 4)], 0, 2),
    (nuv.concatenate, [(2, 3), (2, 5), (3, 5)], 1, 2),
    (nuv.stack, [(2, 3), (2, 3), (2, 3), (3, 2)], 0, 3),
    (nuv.stack, [(4,), (5,)], 1, 1),
])
def test_join_failure_notes_the_input_that_differs(join, shapes, axis, bad):
    arrays = [np.zeros(s) for s in shapes]
    with pytest.raises(RuntimeError, match="^cannot stack arrays of different shapes") as info:
        join(arrays, axis=axis)
    assert notes(info) == [f"arrays[0] has shape {shapes[0]} and arrays[{bad}] has shape "
                           f"{shapes[bad]}."]


def test_join_of_different_dimension_counts_notes_the_shapes():
    with pytest.raises(ValueError, match="^All arrays must have the same number") as info:
        nuv.stack([np.zeros((2, 3)), np.zeros((2, 3)), np.zeros(3)])
    assert notes(info) == ["arrays[0] has shape (2, 3) and arrays[2] has shape (3,)."]


def test_broadcast_to_a_shape_notes_both_shapes():
    with pytest.raises(RuntimeError, match="^cannot broadcast dim 1 from length 3 to length 4") \
            as info:
        nuv.broadcast(np.zeros((2, 3)), [2, 4])
    assert notes(info) == ["The array has shape (2, 3); the shape asked for is (2, 4)."]


# ---- where with a scalar


@pytest.mark.parametrize("dtype", ["float32", "int16", "complex128", "bool"])
@pytest.mark.parametrize("scalar_is", ["x", "y"])
def test_where_with_a_scalar_notes_how_to_make_the_array(dtype, scalar_is):
    condition = np.array([[True, False, True], [False, False, True]])
    array = np.arange(6).reshape(2, 3).astype(dtype)
    scalar = 0.5 if dtype != "bool" else 1
    x, y = (scalar, array) if scalar_is == "x" else (array, scalar)
    with pytest.raises(RuntimeError) as info:
        nuv.where(condition, x, y)
    [note] = notes(info)
    prefix = (f"{scalar_is} is a scalar, which becomes a zero-dimensional array, and where does "
              "not broadcast. Give an array of the shape instead, such as ")
    assert note.startswith(prefix) and note.endswith(".")
    # The suggestion is code that runs and gives what NumPy's where gives.
    # It is broadcast from one element, never an array of the shape in memory.
    suggested = note[len(prefix):-1]
    assert suggested.startswith("nuv.broadcast(numpy.full((1, 1), ")
    made = eval(suggested, {"numpy": np, "nuv": nuv})
    assert made.shape == array.shape and made.dtype == array.dtype
    x, y = (made, array) if scalar_is == "x" else (array, made)
    np.testing.assert_array_equal(nuv.where(condition, x, y).numpy(),
                                  np.where(condition, x, y))


def test_where_with_arrays_of_other_shapes_has_no_scalar_note():
    with pytest.raises(RuntimeError, match="same shape") as info:
        nuv.where(np.array([True, False]), np.zeros(2), np.zeros(3))
    assert notes(info) == []


# ---- NumPy forms that nuv refuses, with the nuv form in the note


TILE_NOTE = ("nuv.tile repeats the array along one axis per call: for numpy.tile(a, (2, 3)) "
             "write nuv.tile(nuv.tile(a, 2, 0), 3, 1).")


@pytest.mark.parametrize("reps", [[2, 3], (1, 4, 1), np.array([3, 2])],
                         ids=["list", "tuple", "ndarray"])
@pytest.mark.parametrize("tile", [lambda x, r: nuv.tile(x, r, 0),
                                  lambda x, r: nuv.asarray(x).tile(r)], ids=["function", "method"])
def test_tile_with_a_sequence_notes_one_call_per_axis(tile, reps):
    x = np.arange(6).reshape(2, 3)
    with pytest.raises(TypeError) as info:
        tile(x, reps)
    assert notes(info) == [TILE_NOTE, "while processing 'repeats'"]
    numpy_form, nuv_form = TILE_NOTE[TILE_NOTE.index("numpy.tile"):-1].split(" write ")
    np.testing.assert_array_equal(eval(nuv_form, {"nuv": nuv, "a": x}).numpy(),
                                  eval(numpy_form, {"numpy": np, "a": x}))


@pytest.mark.parametrize("call", [lambda x: nuv.tile(x, "2", 0), lambda x: nuv.tile(x, 2.0, 0),
                                  lambda x: nuv.repeat(x, [1, 2], 0)],
                         ids=["str", "float", "repeat"])
def test_other_bad_counts_have_no_tile_note(call):
    with pytest.raises(TypeError) as info:
        call(np.arange(2))
    assert notes(info) == ["while processing 'repeats'"]


ARG_NOTE = ("For NumPy's index into the flattened array, reduce a flattened view: "
            "nuv.argmax(nuv.flatten(a)) or nuv.argmin(nuv.flatten(a)).")


@pytest.mark.parametrize("shape", [(3, 4), (2, 3, 5), ()], ids=str)
@pytest.mark.parametrize("name", ["argmax", "argmin"])
@pytest.mark.parametrize("how", ["function", "method", "numpy"])
def test_arg_reductions_without_an_axis_note_the_flat_form(shape, name, how):
    x = np.random.default_rng(1).permutation(max(1, int(np.prod(shape)))).reshape(shape) * 0.5
    x.flat[x.size // 2] = np.nan
    a = nuv.asarray(x)
    call = {"function": lambda: getattr(nuv, name)(a), "method": lambda: getattr(a, name)(),
            "numpy": lambda: getattr(np, name)(a)}[how]
    with pytest.raises(ValueError) as info:
        call()
    assert notes(info) == [ARG_NOTE]
    suggested = f"nuv.{name}(nuv.flatten(a))"
    assert suggested in ARG_NOTE
    assert eval(suggested, {"nuv": nuv, "a": a}).numpy() == getattr(np, name)(x)


@pytest.mark.parametrize("make, axis", [(lambda x: x[::-1], 0), (lambda x: x[:, ::-1], 1),
                                        (lambda x: x[::-2, 1:], 0)],
                         ids=["rows", "columns", "step"])
@pytest.mark.parametrize("use", [nuv.asarray, nuv.compact, lambda v: nuv.asarray([[1.0]]) + v,
                                 lambda v: nuv.where(v > 0, v, v)],
                         ids=["asarray", "compact", "operand", "where"])
def test_negative_strides_note_the_forward_forms(make, axis, use):
    forward = np.arange(24.0).reshape(6, 4)
    with pytest.raises(OverflowError) as info:
        use(make(forward))
    assert info.value.args == ("Negative strides are not supported",)
    assert notes(info) == [
        "Pass numpy.ascontiguousarray(x), a copy in forward order, or reverse lazily: "
        "nuv.flip(nuv.asarray(forward), axis) for forward[::-1] along that axis."]
    np.testing.assert_array_equal(nuv.asarray(np.ascontiguousarray(make(forward))).numpy(),
                                  make(forward))
    reversed_view = forward[::-1] if axis == 0 else forward[:, ::-1]
    np.testing.assert_array_equal(nuv.flip(nuv.asarray(forward), axis).numpy(), reversed_view)


# ---- params


def test_unknown_params_key_lists_the_keys():
    with pytest.raises(TypeError) as info:
        nuv.compact(np.zeros(4), params={"compresion_level": 9})
    assert str(info.value) == "Unexpected array params kwargs: compresion_level"
    assert notes(info) == ["The keys are 'block_shape', 'block_shape_tag', 'block_size', "
                           "'read_size', 'codec', 'compression_level' and 'filters'."]


@pytest.mark.parametrize("key,value,type_text,wanted", [
    ("block_shape", "64", "Vec<u32>",
     "a sequence of int, one per axis, each from 0 to 4294967295, such as [64, 64]"),
    ("block_shape", [8, -1], "Vec<u32>",
     "a sequence of int, one per axis, each from 0 to 4294967295, such as [64, 64]"),
    ("block_shape_tag", "fixed", "Vec<String>",
     "a sequence of str, one per axis, such as ['fixed', 'any']"),
    ("block_size", 1.5, "u64", "an int of bytes from 0 to 18446744073709551615, such as 65536"),
    ("read_size", None, "u64",
     "an int of bytes from 0 to 18446744073709551615, such as 1048576"),
    ("codec", b"zstd", "String", "a str, such as 'zstd'"),
    ("compression_level", 2**32, "u32", "an int from 0 to 19, such as 3"),
    ("filters", ["bit-shuffle", 3], "Vec<String>",
     "a sequence of str in the order they are applied, such as ['byte-shuffle']"),
])
def test_params_type_text_is_noted_in_python_terms(key, value, type_text, wanted):
    with pytest.raises(TypeError, match=f"^{key} must be of type {type_text}: ") as info:
        nuv.compact(np.zeros(4), params={key: value})
    assert notes(info) == [f"{key} takes {wanted}."]


@pytest.mark.parametrize("key,value,message,note", [
    ("filters", ["byte-shuffle", "zip"], "Unsupported filter: zip",
     "The filters are 'byte-shuffle' and 'bit-shuffle'."),
    ("codec", "ZSTD", "Unsupported codec: ZSTD", "The codecs are 'zstd'."),
    ("block_shape_tag", ["any", "Fixed"], "Invalid block_shape_tag: Fixed",
     "The tags are 'fixed', 'multiple-of' and 'any'."),
])
@pytest.mark.parametrize("entry", ["compact", "write_array", "read_array"])
def test_unknown_names_list_the_valid_ones(key, value, message, note, entry, tmp_path):
    params = {key: value}
    with pytest.raises(ValueError) as info:
        if entry == "compact":
            nuv.compact(np.zeros((4, 4)), params=params)
        elif entry == "write_array":
            nuv.write_array(nuv.asarray(np.zeros((4, 4))), tmp_path / "a.nuv", params=params)
        else:
            nuv.write_array(nuv.asarray(np.zeros((4, 4))), tmp_path / "b.nuv")
            nuv.read_array(tmp_path / "b.nuv", params=params)
    assert str(info.value) == message
    assert notes(info) == [note, f"while processing params['{key}']"]


# ---- slices, pickling, casts, axes


@pytest.mark.parametrize("read", [
    lambda a, index: a[index],
    lambda a, index: a.numpy(index),
    lambda a, index: nuv.slice(a, index),
])
@pytest.mark.parametrize("index,note", [
    (np.s_[::2], "Only unit steps are read. Read with step 1 and step through the NumPy result, "
                 "as in a[lo:hi][::2]."),
    (np.s_[1:, 0:5:3], "Only unit steps are read. Read with step 1 and step through the NumPy "
                       "result, as in a[lo:hi][::3]."),
    (np.s_[0, ::-1], "Only unit steps are read. Reverse the axis lazily with nuv.flip(a, axis=1), "
                     "or read with step 1 and step through the NumPy result, as in "
                     "a[lo:hi][::-1]."),
])
def test_slice_step_notes_what_to_write(read, index, note):
    a = nuv.asarray(np.arange(30.0).reshape(5, 6))
    with pytest.raises(ValueError) as info:
        read(a, index)
    assert str(info.value) == "slice step must be 1"
    assert notes(info) == [note]


def test_flip_suggested_for_a_reversed_axis_gives_numpys_values():
    x = np.arange(30.0).reshape(5, 6)
    np.testing.assert_array_equal(nuv.flip(x, axis=1)[0], x[0, ::-1])


@pytest.mark.parametrize("make", [
    lambda x: nuv.asarray(x),
    lambda x: nuv.compact(x, params={"block_shape": [2, 3]}),
    lambda x: (nuv.compact(x) * 2).T - nuv.mean(x, axis=1),
], ids=["asarray", "compact", "lazy tree"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_refused_with_the_recipe(make, protocol):
    a = make(np.arange(12.0).reshape(3, 4))
    with pytest.raises(TypeError) as info:
        pickle.dumps(a, protocol=protocol)
    assert str(info.value) == "cannot pickle 'nuv.Array' object"
    [note] = notes(info)
    assert "nuv.write_array(a, path)" in note and "nuv.read_array(path, mmap=True)" in note
    assert '"More than one process or machine"' in note


@pytest.mark.parametrize("make", [
    lambda x: nuv.compact(x, params={"block_shape": [2, 3]}),
    lambda x: (nuv.compact(x) * 2).T - nuv.mean(x, axis=1),
], ids=["compact", "lazy tree"])
def test_an_array_is_its_own_copy(make):
    a = make(np.arange(12.0).reshape(3, 4))
    assert copy.copy(a) is a
    assert copy.deepcopy(a) is a
    # Inside a container deepcopy copies the container and keeps the one Array.
    held = {"fields": [a, a]}
    copied = copy.deepcopy(held)
    assert copied is not held and copied["fields"] is not held["fields"]
    assert copied["fields"][0] is a and copied["fields"][1] is a


def test_pickle_note_names_a_readme_heading():
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    if not os.path.exists(readme):
        pytest.skip("README not beside the tests")
    with open(readme, encoding="utf-8") as f:
        assert "## More than one process or machine\n" in f.read()


@pytest.mark.parametrize("source,target,message", [
    (np.zeros(3), np.dtype([("a", "f8")]), "Unsupported cast from f64 to [('a', '<f8')]"),
    (np.zeros(3, dtype=[("a", "<f4"), ("b", "u1")]), np.float64,
     "Unsupported cast from [('a', '<f4'), ('b', 'u1')] to f64"),
    (np.zeros(3, dtype=np.int16), np.dtype(("<f4", (2,))),
     "Unsupported cast from i16 to ('<f4', (2,))"),
    (np.zeros(3, dtype=np.complex64), np.float32, "Unsupported cast from Complex<f32> to f32"),
])
def test_unsupported_cast_shows_dtypes_as_numpy_writes_them(source, target, message):
    with pytest.raises(TypeError) as info:
        nuv.astype(source, target)
    assert str(info.value) == message


@pytest.mark.parametrize("call,name", [
    (lambda a, v: nuv.sum(a, axis=v), "axis"),
    (lambda a, v: a.max(v), "axis"),
    (lambda a, v: nuv.flip(a, v), "axis"),
    (lambda a, v: nuv.insert_axis(a, v), "axis"),
    (lambda a, v: nuv.reshape(a, v), "shape"),
])
@pytest.mark.parametrize("value,got", [
    ("0", "got str"),
    (1.0, "got float"),
    ([0, "1"], "got a list whose item 1 is str"),
    ((0, None), "got a tuple whose item 1 is NoneType"),
])
def test_bad_axis_or_shape_type_says_what_is_wanted(call, name, value, got):
    a = nuv.asarray(np.zeros((2, 3)))
    with pytest.raises(TypeError, match=r"^failed to extract enum ItemOrSequence") as info:
        call(a, value)
    assert notes(info) == [f"{name} must be an int or a sequence of ints, {got}.",
                           f"while processing '{name}'"]


@pytest.mark.parametrize("value,note", [
    (2**40, "axis must be an int from -2147483648 to 2147483647, got 1099511627776."),
    ([0, -2**31 - 1], "axis must be an int or a sequence of ints, got a list whose item 1 is "
                      "-2147483649, outside -2147483648 to 2147483647."),
])
def test_axis_out_of_range_says_the_range(value, note):
    with pytest.raises(TypeError) as info:
        nuv.sum(np.zeros((2, 3)), axis=value)
    assert notes(info) == [note, "while processing 'axis'"]


# ---- notes that say what to do next

NEVER_REPLACES = ("write_array never replaces a file: remove it first, or pass append=True to add "
                  "an array to it")
MAKE_AN_ARRAY = "nuv.asarray(x) makes an Array of a NumPy array x, without copying it."


def existing_archive(folder):
    path = folder / "field.nuv"
    nuv.write_array(nuv.asarray(np.arange(3.0)), path)
    return path


def not_an_archive(start):
    return (f"This is not a nuv archive: its first bytes are {start!r}, where an archive begins "
            "with b'nuv1'.")


def foreign_file(folder, content):
    path = folder / "foreign.bin"
    path.write_bytes(content)
    return path


READ_AT_4 = "while reading the archive file '{folder}/foreign.bin' at byte offset 4"
EMPTY = "reduction on empty dimension not supported"


@pytest.mark.parametrize("call,error,message,expected", [
    pytest.param(lambda d: nuv.write_array(nuv.asarray(np.zeros(2)), existing_archive(d)),
                 FileExistsError, "[Errno 17] File exists: '{folder}/field.nuv'",
                 [NEVER_REPLACES], id="write_array to an existing file"),
    pytest.param(lambda d: nuv.asarray(np.zeros(2)).write_to(str(existing_archive(d))),
                 FileExistsError, "[Errno 17] File exists: '{folder}/field.nuv'",
                 [NEVER_REPLACES], id="write_to an existing file"),
    pytest.param(lambda d: nuv.write_array(np.zeros(2), d / "a.nuv"),
                 TypeError, "argument 'array' must be Array, not numpy.ndarray",
                 ["while processing 'array'", MAKE_AN_ARRAY], id="write_array of an ndarray"),
    pytest.param(lambda d: nuv.write_array(array=np.zeros((2, 2), np.int8),
                                           path_or_writer=io.BytesIO()),
                 TypeError, "argument 'array' must be Array, not numpy.ndarray",
                 ["while processing 'array'", MAKE_AN_ARRAY], id="ndarray by keyword, to a stream"),
    pytest.param(lambda d: nuv.read_array(foreign_file(d, b"hello, not an archive\n")),
                 RuntimeError, "invalid nuv file: invalid header magic [104, 101, 108, 108]",
                 [not_an_archive(b"hell"), READ_AT_4], id="read_array of a text file"),
    pytest.param(lambda d: nuv.read_array(foreign_file(d, b"\x89PNG\r\n\x1a\n" + bytes(40)),
                                          mmap=True),
                 RuntimeError, "invalid nuv file: invalid header magic [137, 80, 78, 71]",
                 [not_an_archive(b"\x89PNG"), READ_AT_4], id="read_array of a PNG, mapped"),
    pytest.param(lambda d: nuv.read_array(foreign_file(d, b"'\"\\\t" + bytes(40))),
                 RuntimeError, "invalid nuv file: invalid header magic [39, 34, 92, 9]",
                 [not_an_archive(b"'\"\\\t"), READ_AT_4], id="read_array of quotes"),
    pytest.param(lambda d: nuv.compact(np.zeros(4), params={"compression_level": 25}),
                 RuntimeError, "Codec level must be between 0 and 19",
                 ["while processing params['compression_level']"], id="compact level 25"),
    pytest.param(lambda d: nuv.write_array(nuv.asarray(np.zeros(4)), d / "a.nuv",
                                           params={"compression_level": 20}),
                 RuntimeError, "Codec level must be between 0 and 19",
                 ["while processing params['compression_level']"], id="write_array level 20"),
    pytest.param(lambda d: nuv.compact(np.zeros(4), params={"filters": ["byte-shuffle"] * 5}),
                 RuntimeError, "At most 4 filters are supported",
                 ["while processing params['filters']"], id="five filters"),
    pytest.param(lambda d: nuv.mean(np.zeros((3, 0)), axis=1),
                 RuntimeError, EMPTY, ["Axis 1 of the array of shape (3, 0) has length 0."],
                 id="mean"),
    pytest.param(lambda d: nuv.asarray(np.zeros((0, 4), np.int16)).max(axis=-2),
                 RuntimeError, EMPTY, ["Axis 0 of the array of shape (0, 4) has length 0."],
                 id="max, negative axis"),
    pytest.param(lambda d: nuv.std(nuv.compact(np.zeros((2, 3, 0))) + 1, axis=(0, 2)),
                 RuntimeError, EMPTY, ["Axis 2 of the array of shape (2, 3, 0) has length 0."],
                 id="std of a tree, two axes"),
    pytest.param(lambda d: nuv.argmin(np.zeros((5, 0)).T, axis=0),
                 RuntimeError, EMPTY, ["Axis 0 of the array of shape (0, 5) has length 0."],
                 id="argmin"),
])
def test_notes_say_what_to_do_next(tmp_path, call, error, message, expected):
    with pytest.raises(error) as info:
        call(tmp_path)
    assert str(info.value) == message.format(folder=tmp_path)
    assert notes(info) == [note.format(folder=tmp_path) for note in expected]


def test_an_existing_file_is_named_and_kept(tmp_path):
    path = existing_archive(tmp_path)
    before = path.read_bytes()
    with pytest.raises(FileExistsError) as info:
        nuv.write_array(nuv.asarray(np.ones(5)), path)
    assert info.value.filename == str(path)
    assert path.read_bytes() == before
    # What the note offers works.
    nuv.write_array(nuv.asarray(np.ones(5)), path, append=True)
    np.testing.assert_array_equal(nuv.read_array(path, offset=len(before)).numpy(), np.ones(5))


# ---- files


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("length", [None, 100])
def test_reading_a_directory_names_it(tmp_path, mmap, length):
    with pytest.raises(IsADirectoryError) as info:
        nuv.read_array(tmp_path, mmap=mmap, len=length)
    assert info.value.filename == str(tmp_path)


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_full_disk_notes_the_file():
    a = nuv.asarray(np.random.default_rng(0).random((64, 64)))
    with pytest.raises(RuntimeError, match=r"No space left on device") as info:
        nuv.write_array(a, "/dev/full", append=True)
    assert "while writing the archive file '/dev/full'" in notes(info)


# ---- NumPy's reductions on an Array

NUMPY_REDUCTIONS = ["sum", "mean", "max", "min", "prod", "std", "var", "all", "any"]
NUV_NAME = {"prod": "product"}


def reduction_input(name):
    x = np.random.default_rng(7).integers(-4, 5, size=(3, 4, 5))
    if name in ("all", "any"):
        return x > 0
    return x.astype(np.float64) / 4


@pytest.mark.parametrize("name", NUMPY_REDUCTIONS)
@pytest.mark.parametrize("kwargs", [{}, {"axis": 1}, {"axis": (0, 2)}, {"axis": -1,
                                                                       "keepdims": True},
                                    {"keepdims": True}])
def test_numpy_reduction_functions_give_nuvs_reduction(name, kwargs):
    x = reduction_input(name)
    a = nuv.compact(x, params={"block_shape": [2, 3, 2]})
    result = getattr(np, name)(a, **kwargs)
    assert isinstance(result, nuv.Array)
    own = getattr(nuv, NUV_NAME.get(name, name))(a, **kwargs)
    assert result.shape == own.shape and result.dtype == own.dtype
    np.testing.assert_array_equal(result.numpy(), own.numpy())
    np.testing.assert_allclose(result.numpy(), getattr(np, name)(x, **kwargs), rtol=1e-12)


# NumPy 2 added std's and var's `correction` and `mean` keywords; NumPy 1.26
# refuses them itself.
NUMPY_2 = np.lib.NumpyVersion(np.__version__) >= "2.0.0"
needs_numpy_2 = pytest.mark.skipif(not NUMPY_2, reason="NumPy 1 has no such keyword")


@pytest.mark.parametrize("ddof", [{"ddof": 0}, {"ddof": 1}, {"ddof": 2.5},
                                  pytest.param({"correction": 1}, marks=needs_numpy_2)])
@pytest.mark.parametrize("name", ["std", "var"])
def test_numpy_spread_with_ddof(name, ddof):
    x = reduction_input(name)
    result = getattr(np, name)(nuv.asarray(x), axis=0, **ddof)
    assert isinstance(result, nuv.Array)
    np.testing.assert_allclose(result.numpy(), getattr(np, name)(x, axis=0, **ddof), rtol=1e-12)


@pytest.mark.parametrize("name", ["argmax", "argmin"])
@pytest.mark.parametrize("x,kwargs", [
    (np.array([3.0, -1.0, 7.0, 7.0, 0.5]), {}),
    (np.ascontiguousarray(np.arange(12.0).reshape(3, 4)[::-1]), {"axis": 0}),
    (np.arange(12.0).reshape(3, 4) % 5, {"axis": 1, "keepdims": True}),
])
def test_numpy_arg_reductions(name, x, kwargs):
    result = getattr(np, name)(nuv.asarray(x), **kwargs)
    assert isinstance(result, nuv.Array)
    np.testing.assert_array_equal(result.numpy(), getattr(np, name)(x, **kwargs))


@pytest.mark.parametrize("call,keyword,default", [
    (lambda a: np.sum(a, dtype=np.float32), "dtype", "None"),
    (lambda a: np.mean(a, out=np.empty(())), "out", "None"),
    (lambda a: np.max(a, initial=10.0), "initial", "None"),
    (lambda a: np.min(a, where=np.ones((3, 4, 5), dtype=bool)), "where", "True"),
    (lambda a: np.prod(a, where=False), "where", "True"),
    (lambda a: a.std(correction=1), "correction", "None"),
    pytest.param(lambda a: np.var(a, mean=np.zeros((1, 1, 1))), "mean", "None",
                 marks=needs_numpy_2),
    # numpy.argmax itself falls back to NumPy's own on a TypeError.
    (lambda a: a.argmax(axis=0, out=np.empty((4, 5), dtype=np.intp)), "out", "None"),
    (lambda a: np.all(a, out=np.empty((), dtype=bool)), "out", "None"),
    (lambda a: a.any(where=0), "where", "True"),
    (lambda a: a.sum(initial=0), "initial", "None"),
])
def test_numpy_keyword_other_than_default_is_refused_by_name(call, keyword, default):
    a = nuv.asarray(reduction_input("sum"))
    with pytest.raises(TypeError) as info:
        call(a)
    assert str(info.value) == (f"keyword argument '{keyword}' is not supported by nuv's "
                               f"reductions; only its default {default} is accepted")


@pytest.mark.parametrize("name", ["sum", "prod", "max", "min", "mean", "std", "var", "all",
                                  "any"])
def test_numpy_keywords_at_their_defaults_are_accepted(name):
    x = reduction_input(name)
    a = nuv.asarray(x)
    keywords = {"out": None, "where": True}
    if name in ("sum", "prod", "mean", "std", "var"):
        keywords["dtype"] = None
    if name in ("std", "var"):
        keywords.update(mean=None, correction=None)
    if name in ("sum", "prod", "max", "min"):
        keywords["initial"] = None
    result = getattr(a, name)(axis=2, where=np.True_, **{k: v for k, v in keywords.items()
                                                         if k != "where"})
    np.testing.assert_array_equal(result.numpy(), getattr(a, name)(axis=2).numpy())


@pytest.mark.parametrize("name", ["sum", "product", "std", "argmax"])
def test_module_functions_do_not_take_numpys_keywords(name):
    with pytest.raises(TypeError, match="unexpected keyword argument 'out'"):
        getattr(nuv, name)(np.zeros(3), out=None)
