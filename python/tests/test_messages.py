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
LEVEL = "3 is the default; 19 compresses most, and slowest."
FOUR_FILTERS = ("Give at most 4 filters, applied in order, such as ['byte-shuffle']; [] applies "
                "none.")


def empty_axis(axis, shape):
    return (f"Axis {axis} of the array of shape {shape} has length 0. Test the length before "
            f"reducing: a.shape[{axis}] > 0.")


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
                 [LEVEL, "while processing params['compression_level']"], id="compact level 25"),
    pytest.param(lambda d: nuv.write_array(nuv.asarray(np.zeros(4)), d / "a.nuv",
                                           params={"compression_level": 20}),
                 RuntimeError, "Codec level must be between 0 and 19",
                 [LEVEL, "while processing params['compression_level']"],
                 id="write_array level 20"),
    pytest.param(lambda d: nuv.compact(np.zeros(4), params={"filters": ["byte-shuffle"] * 5}),
                 RuntimeError, "At most 4 filters are supported",
                 [FOUR_FILTERS, "while processing params['filters']"], id="five filters"),
    pytest.param(lambda d: nuv.mean(np.zeros((3, 0)), axis=1),
                 RuntimeError, EMPTY, [empty_axis(1, "(3, 0)")],
                 id="mean"),
    pytest.param(lambda d: nuv.asarray(np.zeros((0, 4), np.int16)).max(axis=-2),
                 RuntimeError, EMPTY, [empty_axis(0, "(0, 4)")],
                 id="max, negative axis"),
    pytest.param(lambda d: nuv.std(nuv.compact(np.zeros((2, 3, 0))) + 1, axis=(0, 2)),
                 RuntimeError, EMPTY, [empty_axis(2, "(2, 3, 0)")],
                 id="std of a tree, two axes"),
    pytest.param(lambda d: nuv.argmin(np.zeros((5, 0)).T, axis=0),
                 RuntimeError, EMPTY, [empty_axis(0, "(0, 5)")],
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


# ---- indices NumPy takes and nuv does not


READS = [lambda a, index: a[index], lambda a, index: a.numpy(index),
         lambda a, index: nuv.slice(a, index).numpy()]
READ_IDS = ["getitem", "numpy", "slice"]
NOT_CLAMPED = "Slice bounds are not clamped: "


@pytest.mark.parametrize("read", READS, ids=READ_IDS)
@pytest.mark.parametrize("index,message,note", [
    (np.s_[0:10], "slice stop 10 is out of bounds for axis 0 with size 3",
     NOT_CLAMPED + "a stop on axis 0 runs from -3 to 3. Clamp it yourself, as NumPy does: "
     "min(stop, a.shape[0])."),
    (np.s_[:, -9:2], "slice start -9 is out of bounds for axis 1 with size 4",
     NOT_CLAMPED + "a start on axis 1 runs from -4 to 3. Clamp it yourself, as NumPy does: "
     "max(start, -a.shape[1])."),
    (np.s_[..., 4:], "slice start 4 is out of bounds for axis 1 with size 4",
     NOT_CLAMPED + "a start on axis 1 runs from -4 to 3. NumPy would read nothing here; test "
     "the start against a.shape[1] first."),
    (np.s_[0, 1:-7], "slice stop -7 is out of bounds for axis 1 with size 4",
     NOT_CLAMPED + "a stop on axis 1 runs from -4 to 4. NumPy would read nothing here; test "
     "the stop against a.shape[1] first."),
    (np.s_[-1:-2], "slice start -1 must be <= stop -2 for axis 0",
     "NumPy would read nothing here; an empty slice has equal bounds, as in -1:-1."),
])
def test_slice_bounds_note_what_numpy_would_do(read, index, message, note):
    a = nuv.asarray(np.arange(12.0).reshape(3, 4))
    with pytest.raises(IndexError) as info:
        read(a, index)
    assert str(info.value) == message
    assert notes(info) == [note]


@pytest.mark.parametrize("read", READS, ids=READ_IDS)
@pytest.mark.parametrize("shape,index,axis", [((0,), np.s_[:], 0), ((2, 0), np.s_[1, 0:], 1),
                                              ((4, 0, 3), np.s_[..., 0:, :], 1)])
def test_slice_of_an_empty_axis_notes_the_test_to_make(read, shape, index, axis):
    with pytest.raises(IndexError, match="^slice start 0 is out of bounds for axis") as info:
        read(nuv.asarray(np.zeros(shape)), index)
    assert notes(info) == [f"Axis {axis} has length 0, so no slice of it is read, not even [:]. "
                           f"Test the length first: a.shape[{axis}] > 0."]


@pytest.mark.parametrize("start,stop", [(0, 10), (-7, None), (-9, 2), (1, 99)])
def test_clamped_slice_bounds_give_numpys_answer(start, stop):
    x = np.arange(15.0).reshape(5, 3)
    a = nuv.compact(x, params={"block_shape": [2, 2]})
    clamped_start = max(start, -a.shape[0])
    clamped_stop = None if stop is None else min(stop, a.shape[0])
    np.testing.assert_array_equal(a[clamped_start:clamped_stop], x[start:stop])


def test_equal_bounds_read_what_numpy_reads_for_reversed_ones():
    x = np.arange(12.0).reshape(3, 4)
    np.testing.assert_array_equal(nuv.asarray(x)[-1:-1], x[-1:-2])


NEW_AXIS = ("NumPy's None adds an axis. Add it lazily with nuv.insert_axis(a, {}), then index "
            "that with : where None stood.")


@pytest.mark.parametrize("index,positions", [
    ((None,), "0"), ((0, None), "1"), ((None, slice(None), None), "[0, 2]"),
    ((Ellipsis, None), "-1"), ((None, Ellipsis, 1, None), "[0, -1]"),
    ((slice(0, 2), None, Ellipsis), "1"),
], ids=str)
def test_none_notes_the_insert_axis_that_gives_numpys_answer(index, positions):
    x = np.arange(24.0).reshape(2, 3, 4)
    a = nuv.asarray(x)
    with pytest.raises(TypeError, match="^only integers, slices") as info:
        a[index]
    assert notes(info) == [NEW_AXIS.format(positions)]
    # What the note says, done: the axes inserted, then : where None stood.
    inserted = nuv.insert_axis(a, eval(positions))
    rewritten = tuple(slice(None) if item is None else item for item in index)
    np.testing.assert_array_equal(inserted[rewritten], x[index])


MASK = "A mask selects items only in memory: numpy.asarray(a)[mask] decodes the whole array."
POSITIONS = ("Items by position are read as a lazy stack of one-item slices, as in "
             "nuv.stack([nuv.slice(a, numpy.s_[i]) for i in positions]) along axis 0; "
             "numpy.asarray(a)[positions] decodes the whole array.")


def bool_note(position):
    return ("A bool is a mask to NumPy, not a position: write an int for an item, as in a[1]. "
            f"The axis NumPy's True adds is added lazily by nuv.insert_axis(a, {position}).")


@pytest.mark.parametrize("make_index,note", [
    (lambda a, x: x > 5, MASK),
    (lambda a, x: a > 5, MASK),
    (lambda a, x: [True, False, True], MASK),
    (lambda a, x: (slice(None), np.array([True, False, True, True])), MASK),
    (lambda a, x: [0, 2], POSITIONS),
    (lambda a, x: np.array([2, 0], np.uint8), POSITIONS),
    (lambda a, x: (1, [0, 3]), POSITIONS),
    (lambda a, x: True, bool_note(0)),
    (lambda a, x: (0, np.False_), bool_note(1)),
    (lambda a, x: "x", "A field of a struct array is read through a lazy view: "
                       "nuv.dtype_sub_field(a, 'x')."),
    (lambda a, x: 1.5, None),
    (lambda a, x: (0, "x"), None),
    (lambda a, x: [1.5, 2.5], None),
    (lambda a, x: object(), None),
], ids=["ndarray mask", "nuv mask", "list mask", "mask in a tuple", "list", "uint8 array",
        "list in a tuple", "True", "False in a tuple", "str", "float", "str in a tuple",
        "float list", "object"])
def test_refused_index_kinds_note_what_numpy_does_with_them(make_index, note):
    x = np.arange(12.0).reshape(3, 4)
    a = nuv.asarray(x)
    with pytest.raises(TypeError) as info:
        a[make_index(a, x)]
    assert str(info.value) == ("only integers, slices (`:`), and ellipsis (`...`) are valid "
                               "indices")
    assert notes(info) == ([] if note is None else [note])


def test_a_refused_list_index_is_not_converted_to_build_its_note():
    # A lazy array in the list would be decoded whole for the note.
    class Spy:
        calls = 0

        def __array__(self, dtype=None, copy=None):
            Spy.calls += 1
            return np.array([0, 1])

    a = nuv.asarray(np.arange(12.0).reshape(3, 4))
    for index in ([Spy()], [0, Spy()], ([Spy()],)):
        with pytest.raises(TypeError) as info:
            a[index]
        assert notes(info) == []
    assert Spy.calls == 0


def test_mask_and_position_recipes_give_numpys_answer():
    x = np.arange(12.0).reshape(3, 4)
    a = nuv.compact(x, params={"block_shape": [2, 2]})
    mask = a > 5
    np.testing.assert_array_equal(np.asarray(a)[mask], x[x > 5])
    positions = [2, 0, 2]
    stacked = nuv.stack([nuv.slice(a, np.s_[i]) for i in positions])
    np.testing.assert_array_equal(stacked.numpy(), x[positions])
    np.testing.assert_array_equal(np.asarray(a)[positions], x[positions])


def test_field_recipe_reads_the_field():
    x = np.zeros(3, dtype=[("x", "<f4"), ("n", "<u2")])
    x["x"] = [1.5, 2.5, 3.5]
    with pytest.raises(TypeError) as info:
        nuv.asarray(x)["x"]
    assert "nuv.dtype_sub_field(a, 'x')" in notes(info)[0]
    np.testing.assert_array_equal(nuv.dtype_sub_field(nuv.asarray(x), "x").numpy(), x["x"])


# ---- dtypes nuv does not hold

HELD = ("nuv holds bool, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, "
        "float32, float64, complex64 and complex128, and structs of them.")


@pytest.mark.parametrize("make", [nuv.compact, nuv.asarray, lambda v: nuv.asarray([1.0]) + v],
                         ids=["compact", "asarray", "operand"])
@pytest.mark.parametrize("value,message,advice", [
    (np.array(["a"]), "Unsupported dtype: dtype('<U1')", []),
    (np.array([b"ab"]), "Unsupported dtype: dtype('S2')", []),
    (np.array([None, 1]), "Unsupported dtype: dtype('O')", []),
    (np.zeros(2, "datetime64[D]"), "Unsupported dtype: dtype('<M8[D]')",
     ["Store dates and times as integers: numpy.asarray(x, 'int64'), read back with "
      ".astype('datetime64[D]')."]),
    (np.zeros(2, "timedelta64[ms]"), "Unsupported dtype: dtype('<m8[ms]')",
     ["Store dates and times as integers: numpy.asarray(x, 'int64'), read back with "
      ".astype('timedelta64[ms]')."]),
    (np.zeros(2, np.longdouble), f"Unsupported float itemsize: {np.dtype(np.longdouble).itemsize}",
     ["Round it to float64 first: numpy.asarray(x, 'float64')."]),
    (np.zeros(2, np.clongdouble),
     f"Unsupported complex itemsize: {np.dtype(np.clongdouble).itemsize}",
     ["Round it to complex128 first: numpy.asarray(x, 'complex128')."]),
    # Inside a struct the array as a whole is not what to convert.
    (np.zeros(2, [("t", "datetime64[s]")]), "Unsupported dtype: dtype('<M8[s]')", []),
], ids=["str", "bytes", "object", "datetime", "timedelta", "longdouble", "clongdouble",
        "struct field"])
def test_refused_dtype_notes_the_dtypes_nuv_holds(make, value, message, advice):
    if value.dtype in (np.float64, np.complex128):
        pytest.skip("long double is double on this platform")
    with pytest.raises(ValueError) as info:
        make(value)
    assert str(info.value) == message
    assert notes(info) == [HELD] + advice


@pytest.mark.parametrize("value,back", [
    (np.array(["2024-01-01", "1969-12-31T23:59:59"], "datetime64[s]"), "datetime64[s]"),
    (np.array([-5, 7], "timedelta64[ms]"), "timedelta64[ms]"),
    (np.array([1.25, -3.5], np.longdouble), None),
])
def test_refused_dtype_recipes_store_the_values(value, back):
    with pytest.raises(ValueError) as info:
        nuv.compact(value)
    recipe = notes(info)[1]
    converted = eval(recipe[recipe.index("numpy.asarray"):].split(")")[0] + ")",
                     {"numpy": np, "x": value})
    read = nuv.compact(converted).numpy()
    if back is not None:
        np.testing.assert_array_equal(read.astype(back), value)
    else:
        np.testing.assert_array_equal(read, value.astype(np.float64))


@pytest.mark.parametrize("cast", [lambda a, t: nuv.astype(a, t), lambda a, t: a.astype(t),
                                  lambda a, t: nuv.compact(a, dtype=t)],
                         ids=["astype", "method", "compact dtype"])
@pytest.mark.parametrize("target,advice", [
    ("float128", ["Cast to float64 instead, the widest float nuv holds."]),
    ("complex256", ["Cast to complex128 instead, the widest complex nuv holds."]),
    ("datetime64[s]", ["Dates and times are held as integers: cast to int64 and convert what "
                       "is read with .astype('datetime64[s]')."]),
    ("U3", []),
])
def test_refused_cast_target_notes_the_nearest_dtype(cast, target, advice):
    try:
        np.dtype(target)
    except TypeError:
        pytest.skip(f"NumPy has no {target} here")
    with pytest.raises(ValueError, match="^Unsupported") as info:
        cast(nuv.asarray(np.arange(3.0)), target)
    assert notes(info) == [HELD] + advice


# ---- block shapes, reshapes and other shape checks

BLOCK_RULE = ("Each extent of a block is from 1 to the length of its axis (1 where that is 0): "
              "for shape {}, such as {}.")


@pytest.mark.parametrize("shape,params,example", [
    ((3,), {"block_shape": [0]}, [1]),
    ((3, 4), {"block_shape": [5, 2]}, [3, 2]),
    ((3, 0), {"block_shape": [2, 9]}, [2, 1]),
    ((3, 4), {"block_shape": [0, 4], "block_shape_tag": ["multiple-of", "fixed"]}, [1, 4]),
], ids=["zero", "past the axis", "empty axis", "multiple-of zero"])
@pytest.mark.parametrize("entry", ["compact", "write_array"])
def test_invalid_block_shape_notes_the_bounds_and_an_example(tmp_path, shape, params, example,
                                                             entry):
    x = np.arange(float(np.prod(shape))).reshape(shape)
    with pytest.raises(RuntimeError) as info:
        if entry == "compact":
            nuv.compact(x, params=params)
        else:
            nuv.write_array(nuv.asarray(x), tmp_path / "a.nuv", params=params)
    assert str(info.value) == (f"block_shape {params['block_shape']} is invalid for array shape "
                               f"{list(shape)}")
    assert notes(info) == [BLOCK_RULE.format(shape, example)]
    fixed = dict(params, block_shape=example)
    np.testing.assert_array_equal(nuv.compact(x, params=fixed).numpy(), x)


@pytest.mark.parametrize("shape,new,holds", [((3, 4), [5, 5], "25"), ((12,), [13], "13"),
                                             ((2, 3), [0, 6], "0"),
                                             ((3, 4), [2**40, 2**40], "more than 2**64")])
def test_reshape_notes_both_item_counts(shape, new, holds):
    x = np.zeros(shape)
    with pytest.raises(RuntimeError, match="^cannot reshape array of shape") as info:
        nuv.reshape(x, new)
    assert notes(info) == [f"The array has {x.size} items and shape {tuple(new)} holds {holds}: "
                           f"give a shape of {x.size} items, where one extent may be -1 to have "
                           "it computed."]


@pytest.mark.parametrize("shape,new,note", [
    ((3, 4), [5, -1], "The array has 12 items, which the other extents' product 5 does not "
                      "divide."),
    ((2, 0), [-1, 0], "Where the array or the other extents hold no items, -1 could be any "
                      "length: give every extent."),
    ((2, 3), [0, -1], "Where the array or the other extents hold no items, -1 could be any "
                      "length: give every extent."),
])
def test_reshape_that_cannot_infer_notes_why(shape, new, note):
    with pytest.raises(ValueError, match="^Cannot infer dimension size") as info:
        nuv.reshape(np.zeros(shape), new)
    assert notes(info) == [note]


@pytest.mark.parametrize("shape,axes,message", [
    ((3, 4), [0, 0], "duplicate axis 0 in axes [0, 0]"),
    ((3, 4), [1], "axes length 1 does not match array ndim 2"),
    ((2, 3, 4), [0, 3, 1], "axis 3 out of bounds for array of ndim 3"),
])
def test_permute_axes_notes_a_permutation_that_works(shape, axes, message):
    x = np.arange(float(np.prod(shape))).reshape(shape)
    with pytest.raises(RuntimeError) as info:
        nuv.permute_axes(x, axes)
    assert str(info.value) == message
    reversed_axes = list(range(len(shape)))[::-1]
    assert notes(info) == [f"axes names each of the array's {len(shape)} axes once, in their new "
                           f"order: {reversed_axes} reverses them, as a.T does."]
    np.testing.assert_array_equal(nuv.permute_axes(x, reversed_axes).numpy(), x.T)


@pytest.mark.parametrize("shape,target,positions", [((2, 3), [4, 2, 3], "0"),
                                                    ((3,), [5, 4, 2, 3], "[0, 1, 2]"),
                                                    ((1, 3), [2, 6, -1], "0")])
def test_broadcast_to_more_axes_notes_the_leading_ones(shape, target, positions):
    x = np.arange(float(np.prod(shape))).reshape(shape)
    with pytest.raises(ValueError, match="different number of dimensions") as info:
        nuv.broadcast(x, target)
    [note] = notes(info)
    assert note == (f"Insert the leading axes first: nuv.broadcast(nuv.insert_axis(a, "
                    f"{positions}), {target}).")
    made = eval(note[note.index("nuv."):-1], {"nuv": nuv, "a": x})
    wanted = [e if e != -1 else shape[k - len(target)] for k, e in enumerate(target)]
    np.testing.assert_array_equal(made.numpy(), np.broadcast_to(x, wanted))


def test_broadcast_to_fewer_axes_has_no_note():
    with pytest.raises(ValueError, match="different number of dimensions") as info:
        nuv.broadcast(np.zeros((2, 3)), [3])
    assert notes(info) == []


# ---- integer // at read time

ZERO_DIVISOR = ("Replace zero divisors before dividing, as in a // (d + (d == 0)), which divides "
                "by 1 where d is 0.")


@pytest.mark.parametrize("dtype", ["uint8", "int8", "uint16", "int32", "uint32", "int64",
                                   "uint64"])
def test_zero_divisor_notes_a_replacement_that_keeps_the_type(dtype):
    x = np.array([5, 7, 9, 11, 0], dtype)
    y = np.array([0, 2, 0, 3, 0], dtype)
    a, d = nuv.asarray(x), nuv.compact(y)
    with pytest.raises(RuntimeError, match="^attempt to divide by zero") as info:
        (a // d).numpy()
    assert notes(info) == [ZERO_DIVISOR]
    replaced = eval("a // (d + (d == 0))", {"a": a, "d": d})
    assert replaced.dtype == (a // d).dtype
    np.testing.assert_array_equal(replaced.numpy(), x // np.where(y == 0, 1, y))


def test_zero_scalar_divisor_is_noted_when_read():
    lazy = nuv.asarray(np.arange(3)) // 0
    with pytest.raises(RuntimeError) as info:
        lazy.numpy()
    assert notes(info) == [ZERO_DIVISOR]


@pytest.mark.parametrize("dtype,instead", [
    ("int8", "widen first, as in nuv.astype(a, 'int16') // d"),
    ("int16", "widen first, as in nuv.astype(a, 'int32') // d"),
    ("int32", "widen first, as in nuv.astype(a, 'int64') // d"),
    ("int64", "divide in float64, as in nuv.floor(nuv.astype(a, 'float64') / d), which rounds "
              "past 2**53"),
])
def test_division_overflow_notes_the_wider_type(dtype, instead):
    smallest = np.iinfo(dtype).min
    x = np.array([smallest, 6, -7, 9], dtype)
    y = np.array([-1, -4, 2, 3], dtype)
    with pytest.raises(RuntimeError, match="^attempt to divide with overflow") as info:
        (nuv.asarray(x) // y).numpy()
    bits = np.dtype(dtype).itemsize * 8
    assert notes(info) == [f"The smallest {dtype} divided by -1 is 2**{bits - 1}, past {dtype}: "
                           f"{instead}."]
    call = instead[instead.index("nuv."):].split(", which")[0]
    wider = eval(call, {"nuv": nuv, "a": nuv.asarray(x), "d": y}).numpy()
    np.testing.assert_array_equal(wider, x.astype(wider.dtype) // y.astype(wider.dtype))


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


# ---- NumPy habits refused with the message NumPy or Python gives, and what to write


def habit_array():
    return nuv.compact(np.arange(1.0, 13.0).reshape(3, 4) / 7, params={"block_shape": [2, 3]})


READ_FIRST = ("An Array is lazy, a reduction too, and has no value until it is read: "
              "{}(a.sum().numpy()) reads a reduction's value, as does a.sum().numpy().item().")
UFUNC = ("NumPy's ufuncs do not take an Array: write {}, which stays lazy, or "
         "{} for NumPy's result, which decodes the whole array.")
NO_UFUNC = "operand 'nuv.Array' does not support ufuncs (__array_ufunc__=None)"
REMAINDER = ("nuv has no remainder. For integers write a - (a // {0}) * {0}, which is NumPy's "
             "a % {0}; for floats numpy.mod(numpy.asarray(a), {0}), which decodes the whole "
             "array.")
MATMUL = ("nuv has no matrix product. A matrix times a vector is a lazy sum: nuv.sum(a * v, "
          "axis=-1); otherwise read both, numpy.asarray(a) @ numpy.asarray(b), which decodes "
          "them.")


def rounding(d, call):
    return ("nuv.round takes no decimals: it rounds to whole numbers, ties away from zero. For "
            f"{d} decimals write {call}, which is NumPy's numpy.round(x, {d}) but for ties, which "
            "NumPy rounds to even.")


@pytest.mark.parametrize("call,error,message,note", [
    (lambda a: float(a.sum()), TypeError,
     "float() argument must be a string or a real number, not 'nuv.Array'",
     READ_FIRST.format("float")),
    (lambda a: int(a.max()), TypeError,
     "int() argument must be a string, a bytes-like object or a real number, not 'nuv.Array'",
     READ_FIRST.format("int")),
    (lambda a: f"{a.mean():.3f}", TypeError,
     "unsupported format string passed to nuv.Array.__format__",
     'An Array is lazy and is formatted once it is read: f"{a.mean().numpy():.3f}" formats a '
     "reduction's value."),
    (lambda a: [row for row in a], TypeError, "'nuv.Array' object is not iterable",
     "An Array is read, not iterated: for row in a.numpy() reads it whole; in parts, for start "
     "in range(0, len(a), n) reads a[start:start + n] each time."),
    (lambda a: np.isnan(a), TypeError, NO_UFUNC,
     UFUNC.format("nuv.is_nan(a)", "numpy.isnan(numpy.asarray(a))")),
    (lambda a: np.log10(a), TypeError, NO_UFUNC,
     UFUNC.format("nuv.log(a, 10)", "numpy.log10(numpy.asarray(a))")),
    (lambda a: np.add(a, 1.0), TypeError, NO_UFUNC,
     UFUNC.format("a + b", "numpy.add(numpy.asarray(a), b)")),
    (lambda a: np.maximum(a, np.ones(4), out=np.empty((3, 4))), TypeError, NO_UFUNC,
     UFUNC.format("nuv.maximum(a, b)", "numpy.maximum(numpy.asarray(a), b)")),
    (lambda a: np.cbrt(a), TypeError, NO_UFUNC,
     "NumPy's ufuncs do not take an Array, and nuv has no lazy numpy.cbrt: read first, "
     "numpy.cbrt(numpy.asarray(a)), which decodes the whole array (slice first to read a part)."),
    (lambda a: np.add.reduce(a), TypeError, NO_UFUNC,
     "NumPy's ufuncs do not take an Array, and nuv has no lazy numpy.add.reduce: read first, "
     "numpy.add.reduce(numpy.asarray(a)), which decodes the whole array (slice first to read a "
     "part)."),
    (lambda a: a % 2, TypeError, "unsupported operand type(s) for %: 'nuv.Array' and 'int'",
     REMAINDER.format(2)),
    (lambda a: a % 0.5, TypeError, "unsupported operand type(s) for %: 'nuv.Array' and 'float'",
     REMAINDER.format(0.5)),
    (lambda a: np.ones((3, 4)) % a, TypeError,
     "unsupported operand type(s) for %: 'numpy.ndarray' and 'nuv.Array'", REMAINDER.format("d")),
    (lambda a: np.remainder(a, 3), TypeError, NO_UFUNC, REMAINDER.format(3)),
    (lambda a: a @ a.T, TypeError,
     "unsupported operand type(s) for @: 'nuv.Array' and 'nuv.Array'", MATMUL),
    (lambda a: np.ones((2, 3)) @ a, TypeError,
     "unsupported operand type(s) for @: 'numpy.ndarray' and 'nuv.Array'", MATMUL),
    (lambda a: a.round(2), TypeError, "round() takes 0 positional arguments but 1 was given",
     rounding(2, "nuv.round(a * 100.0) / 100.0")),
    (lambda a: nuv.round(a, -1), TypeError, "round() takes 1 positional argument but 2 were given",
     rounding(-1, "nuv.round(a / 10.0) * 10.0")),
    (lambda a: a.reshape(4, 3), TypeError, "reshape() takes 1 positional argument but 2 were given",
     "The shape is one argument, a sequence: a.reshape((4, 3))."),
    (lambda a: nuv.reshape(a, 2, -1, 2), TypeError,
     "reshape() takes 2 positional arguments but 4 were given",
     "The shape is one argument, a sequence: nuv.reshape(a, (2, -1, 2))."),
    (lambda a: a.permute_axes(1, 0), TypeError,
     "permute_axes() takes from 0 to 1 positional arguments but 2 were given",
     "The axes is one argument, a sequence: a.permute_axes((1, 0))."),
], ids=["float", "int", "format", "iterate", "isnan", "log10", "add with the Array first",
        "maximum with out", "ufunc nuv lacks", "ufunc method", "% int", "% float", "ndarray %", "numpy.remainder",
        "@", "ndarray @", "round method", "round function negative", "reshape method",
        "reshape function", "permute_axes"])
def test_numpy_habits_note_what_to_write(call, error, message, note):
    with pytest.raises(error) as info:
        call(habit_array())
    assert str(info.value) == message
    assert notes(info) == [note]


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("decimals", [1, 2, 3, -1])
def test_round_recipe_gives_numpys_round_but_for_ties(dtype, decimals):
    x = (np.random.default_rng(3).normal(size=200) * 37).astype(dtype)
    scale = 10.0 ** abs(decimals)
    a = nuv.asarray(x)
    made = (nuv.round(a * scale) / scale if decimals > 0 else nuv.round(a / scale) * scale).numpy()
    assert made.dtype == x.dtype
    # A scaled value that lands on a half (float32's products do, now and
    # then) is where the two differ: NumPy goes to even, nuv away from zero.
    scaled = x * np.array(scale, dtype) if decimals > 0 else x / np.array(scale, dtype)
    tie = np.abs(scaled - np.trunc(scaled)) == 0.5
    np.testing.assert_array_equal(made[~tie], np.round(x, decimals)[~tie])
    away = np.trunc(scaled[tie]) + np.sign(scaled[tie])
    np.testing.assert_array_equal(made[tie], away / scale if decimals > 0 else away * scale)


@pytest.mark.parametrize("dtype", ["int8", "uint16", "int32", "int64"])
@pytest.mark.parametrize("d", [2, 3, 7])
def test_remainder_recipe_is_numpys_remainder(dtype, d):
    x = np.random.default_rng(4).integers(np.iinfo(dtype).min // 2, np.iinfo(dtype).max // 2,
                                          size=300).astype(dtype)
    a = nuv.compact(x)
    np.testing.assert_array_equal(eval(f"a - (a // {d}) * {d}", {"a": a}).numpy(), x % d)


def test_matmul_recipe_is_a_matrix_vector_product():
    rng = np.random.default_rng(5)
    m, v = rng.integers(-9, 9, size=(30, 17)), rng.integers(-9, 9, size=17)
    np.testing.assert_array_equal(nuv.sum(nuv.compact(m) * v, axis=-1).numpy(), m @ v)


def test_reflected_operators_from_numpy_still_give_arrays():
    # __array_ufunc__ is a method now: ndarray's operators reach the Array's
    # reflected ones through it, as they did when NumPy deferred.
    x = np.arange(1.0, 13.0).reshape(3, 4)
    a = habit_array()
    y = a.numpy()
    for make, expected in [(lambda: x + a, x + y), (lambda: x - a, x - y), (lambda: x / a, x / y),
                           (lambda: x ** a, x ** y), (lambda: x < a, x < y),
                           (lambda: x == a, x == y), (lambda: np.float32(2) * a, 2 * y)]:
        result = make()
        assert isinstance(result, nuv.Array)
        np.testing.assert_allclose(result.numpy(), expected, rtol=1e-6)
    with pytest.raises(TypeError) as info:
        x += a
    assert str(info.value) == NO_UFUNC
    assert notes(info) == [
        "An ndarray is not updated in place from an Array: x += numpy.asarray(a) reads the Array "
        "into x; x = x + a makes a lazy Array."]
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for >>"):
        x.astype(np.int64) >> nuv.asarray(np.ones((3, 4), np.int64))


# NumPy's operators with the Array second, as NumPy computed them when the
# Array's __array_ufunc__ was None: the Array's reflected operator (a
# comparison turned round), or the interpreter's refusal where nuv has none.
# The explicit ufunc call gives the same.
NUMPY_LEFT = {
    "ndarray int16": lambda: np.arange(1, 13, dtype=np.int16).reshape(3, 4),
    "ndarray float32 row": lambda: np.linspace(0.5, 2.0, 4, dtype=np.float32),
    "ndarray bool": lambda: np.arange(12).reshape(3, 4) % 3 == 0,
    "ndarray 0-d uint8": lambda: np.array(7, np.uint8),
    "float64 scalar": lambda: np.float64(2.5),
    "uint8 scalar": lambda: np.uint8(3),
    "complex64 scalar": lambda: np.complex64(1 - 2j),
    "longdouble scalar": lambda: np.longdouble(2),
}
REFLECTED = [
    ("+", np.add, "__radd__"), ("-", np.subtract, "__rsub__"), ("*", np.multiply, "__rmul__"),
    ("/", np.true_divide, "__rtruediv__"), ("//", np.floor_divide, "__rfloordiv__"),
    ("**", np.power, "__rpow__"), ("&", np.bitwise_and, "__rand__"),
    ("|", np.bitwise_or, "__ror__"), ("^", np.bitwise_xor, "__rxor__"),
    ("<<", np.left_shift, "__rlshift__"), ("<", np.less, "__gt__"),
    ("<=", np.less_equal, "__ge__"), (">", np.greater, "__lt__"),
    (">=", np.greater_equal, "__le__"), ("==", np.equal, "__eq__"), ("!=", np.not_equal, "__ne__"),
    (">>", np.right_shift, None), ("%", np.remainder, None), ("@", np.matmul, None),
]


def outcome(call):
    """What a call gives, as compared here: an Array's dtype, shape and values,
    or the error's type and message."""
    try:
        result = call()
    except (TypeError, ValueError, RuntimeError) as e:
        return type(e), str(e)
    assert isinstance(result, nuv.Array), type(result)
    try:
        return result.dtype, result.shape, result.numpy().tobytes()
    except RuntimeError as e:
        return result.dtype, result.shape, str(e)


@pytest.mark.parametrize("symbol,ufunc,reflected", REFLECTED, ids=[r[0] for r in REFLECTED])
@pytest.mark.parametrize("left", NUMPY_LEFT, ids=list(NUMPY_LEFT))
def test_numpy_operators_with_the_array_second_are_its_reflected_ones(symbol, ufunc, reflected,
                                                                       left):
    for dtype in ["int32", "uint8", "float16", "bool"]:
        x = NUMPY_LEFT[left]()
        a = nuv.compact(np.arange(12).reshape(3, 4).astype(dtype), params={"block_shape": [2, 3]})
        made = outcome(lambda: eval(f"x {symbol} a", {"x": x, "a": a}))
        if reflected is None:
            assert made == (TypeError, f"unsupported operand type(s) for {symbol}: "
                                       f"'{type(x).__module__}.{type(x).__name__}' and 'nuv.Array'"
                            .replace("builtins.", "")), (dtype, made)
        else:
            assert made == outcome(lambda: getattr(a, reflected)(x)), dtype
        assert outcome(lambda: ufunc(x, a)) == made, dtype


def test_types_that_emulate_numpys_deferral_still_defer():
    # numpy.ma (like NumPy's NDArrayOperatorsMixin and pandas) reads
    # __array_ufunc__ from the instance and defers where it is None: the
    # Array's reflected operator, lazily, as before. NumPy, which looks it up
    # on the type, calls the method.
    a = habit_array()
    assert a.__array_ufunc__ is None
    assert callable(type(a).__array_ufunc__)
    m = np.ma.array(np.arange(12.0).reshape(3, 4), mask=np.arange(12).reshape(3, 4) % 5 == 0)
    for made, reflected in [(m + a, a.__radd__(m)), (m * a, a.__rmul__(m)),
                            (m ** a, a.__rpow__(m))]:
        assert isinstance(made, nuv.Array)
        np.testing.assert_array_equal(made.numpy(), reflected.numpy())


def test_empty_format_is_the_text_form():
    a = habit_array()
    assert f"{a}" == format(a, "") == str(a)


@pytest.mark.parametrize("dtype", ["uint8", "uint16", "uint32", "uint64"])
@pytest.mark.parametrize("make", [nuv.asarray, nuv.compact])
def test_abs_of_unsigned_notes_the_array_is_its_own(dtype, make):
    x = np.array([0, 3, 250], dtype)
    with pytest.raises(RuntimeError, match="^Op absolute does not support operands") as info:
        abs(make(x))
    assert notes(info) == [
        "An unsigned array is its own absolute value: write a itself. For the distance between "
        "two unsigned arrays, nuv.maximum(a, b) - nuv.minimum(a, b) keeps the type."]
    y = np.array([5, 1, 255], dtype)
    distance = nuv.maximum(make(x), y) - nuv.minimum(make(x), y)
    assert distance.dtype == x.dtype
    np.testing.assert_array_equal(distance.numpy(), np.abs(x.astype(np.int64) - y))


def test_abs_of_bool_has_no_unsigned_note():
    with pytest.raises(RuntimeError) as info:
        abs(nuv.asarray(np.array([True, False])))
    assert notes(info) == []


LOG1P_NOTE_FORM = "nuv.where(u == 1.0, a, nuv.log(u) * a / (u - 1.0))"
EXPM1_NOTE_FORM = "nuv.where(u == 1.0, a, (u - 1.0) * a / nuv.log(u))"


@pytest.mark.parametrize("name,form,make_u", [
    ("log1p", LOG1P_NOTE_FORM, lambda a: a + 1.0),
    ("expm1", EXPM1_NOTE_FORM, lambda a: nuv.exp(a)),
])
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_log1p_and_expm1_notes_give_forms_that_keep_the_digits(name, form, make_u, dtype):
    x = np.concatenate([-np.logspace(-20, -1, 40), [0.0], np.logspace(-20, 1.5, 60)])
    x = x.astype(dtype)
    a = nuv.compact(x)
    with pytest.raises(TypeError) as info:
        getattr(np, name)(a)
    [note] = notes(info)
    assert form in note
    made = eval(form, {"nuv": nuv, "a": a, "u": make_u(a)}).numpy()
    assert made.dtype == x.dtype
    np.testing.assert_allclose(made, getattr(np, name)(x), rtol=8 * np.finfo(dtype).eps)


MATPLOTLIB_NOTE = ("matplotlib indexed the Array with None to add an axis, which an Array does not "
                   "take: give matplotlib a NumPy array, the Array read with .numpy(), as in "
                   "plt.plot(a.mean(axis=0).numpy()).")
DASK_NOTE = ("dask asked the Array for a step. Give dask NumPy's indexing over it: "
             "dask.array.from_array(a, getitem=getitem), getitem from nuv's "
             "examples/dask_getitem.py.")


@pytest.mark.parametrize("module,index,error,note", [
    ("matplotlib.axes._base", np.s_[:, None], TypeError, MATPLOTLIB_NOTE),
    ("matplotlib", np.s_[None], TypeError, MATPLOTLIB_NOTE),
    ("dask.array.core", np.s_[::2], ValueError, DASK_NOTE),
    ("dask", np.s_[1:, ::-1], ValueError, DASK_NOTE),
    # Packages named alike are not the callers the notes speak to.
    ("matplotlibx", np.s_[:, None], TypeError,
     "NumPy's None adds an axis. Add it lazily with nuv.insert_axis(a, 1), then index that "
     "with : where None stood."),
    ("daskette.core", np.s_[::2], ValueError,
     "Only unit steps are read. Read with step 1 and step through the NumPy result, as in "
     "a[lo:hi][::2]."),
])
def test_notes_speak_to_the_library_that_indexed(module, index, error, note):
    # The index as the library's own code makes it: a frame whose module is the library's.
    code = compile("a[index]", f"<{module}>", "eval")
    with pytest.raises(error) as info:
        eval(code, {"__name__": module, "a": habit_array(), "index": index})
    assert notes(info) == [note]


def test_dask_step_note_recipe_reads_the_step():
    da = pytest.importorskip("dask.array")
    import importlib.util
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "dask_getitem.py")
    if not os.path.exists(path):
        pytest.skip("examples not beside the tests")
    spec = importlib.util.spec_from_file_location("dask_getitem", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    x = np.arange(60.0).reshape(6, 10)
    a = nuv.compact(x)
    with pytest.raises(ValueError) as info:
        da.from_array(a, chunks=(3, 5))[:, ::3].compute(scheduler="sync")
    assert DASK_NOTE in notes(info)
    d = da.from_array(a, chunks=(3, 5), getitem=module.getitem)
    np.testing.assert_array_equal(d[:, ::3].compute(scheduler="sync"), x[:, ::3])


@pytest.mark.parametrize("shape,block", [((1000,), [100]), ((40, 70), [16, 16])])
@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("cut", [1, 100])
def test_truncated_archive_says_so(tmp_path, shape, block, mmap, cut):
    whole = tmp_path / "whole.nuv"
    x = np.arange(float(np.prod(shape))).reshape(shape)
    nuv.write_array(nuv.compact(x, params={"block_shape": block}), whole)
    data = whole.read_bytes()
    short = tmp_path / "short.nuv"
    short.write_bytes(data[:len(data) - cut])
    with pytest.raises(RuntimeError) as info:
        nuv.read_array(short, mmap=mmap)
    assert str(info.value) == "section is out of archive bounds"
    # The folder's own name holds the word "truncated"; the note begins with it.
    [truncated] = [n for n in notes(info) if n.startswith("The archive is truncated: ")]
    assert truncated.startswith("The archive is truncated: a section ends at byte ")
    assert truncated.endswith(f"and only {len(data) - cut} bytes are there.")


def test_len_past_a_mapped_file_says_the_file_is_truncated(tmp_path):
    path = tmp_path / "a.nuv"
    nuv.write_array(nuv.compact(np.arange(5000.0)), path)
    size = path.stat().st_size
    path.write_bytes(path.read_bytes()[:size - 10])
    with pytest.raises(RuntimeError, match="^section is out of archive bounds") as info:
        nuv.read_array(path, mmap=True, len=size)
    assert any(n.startswith("The file is truncated: a section ends at byte ") and
               n.endswith(f"and the file has {size - 10} bytes.") for n in notes(info))
