// Shape operations: argument conversion and the checks that come before a
// node is built, the "nothing changes" shortcuts, and the entry points.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "array.hpp"
#include "nuv/ops/shape_ops/broadcast.hpp"
#include "nuv/ops/shape_ops/concatenate.hpp"
#include "nuv/ops/shape_ops/flip.hpp"
#include "nuv/ops/shape_ops/insert_axis.hpp"
#include "nuv/ops/shape_ops/permute_axes.hpp"
#include "nuv/ops/shape_ops/remove_axis.hpp"
#include "nuv/ops/shape_ops/repeat.hpp"
#include "nuv/ops/shape_ops/reshape.hpp"
#include "nuv/ops/shape_ops/roll.hpp"
#include "nuv/ops/shape_ops/slice.hpp"
#include "nuv/ops/shape_ops/stack.hpp"
#include "nuv/ops/shape_ops/tile.hpp"
#include "nuv/util/checked.hpp"
#include "ops/as_array.hpp"
#include "records/member.hpp"
#include "util/args.hpp"
#include "util/axis.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/index.hpp"

namespace nuv::py {

namespace shape = ops::shape_ops;
using storage::ArrayStorageAny;
using storage::make_any;
using Axes = std::vector<std::uint64_t>;

namespace {

// ---- argument conversion (each failure noted with the parameter's name)

template <class T>
T int_argument(const char* name, PyObject* value) {
  // T sets the range the value must fit: join_inputs reads `axis` as a 32-bit int, roll reads
  // `shift` as a 64-bit one. The extraction runs inside the lambda so that a failure passes
  // through converting_argument, which knows the parameter's name.
  return converting_argument(name, [&] { return extract_int<T>(value); });
}

// One int or a sequence of them.
std::vector<std::int64_t> shape_argument(PyObject* shape) {
  return converting_argument("shape",
                             [&] { return extract_int_or_vec<std::int64_t>(shape, "shape"); });
}

// The items of a sequence argument (a str is refused), as new references.
std::vector<Ref> sequence_argument(const char* name, PyObject* value) {
  // The items are held as references of their own, so they stay alive while join_inputs converts
  // them one by one, whatever becomes of the caller's sequence.
  return converting_argument(name, [&] { return sequence_items(value); });
}

// ---- arrays and nodes

const ArrayStorageAny& node_of(const Ref& array) {
  // The result is a reference into the Array object, not a copy. Callers keep the Ref alive for as
  // long as they use the node or a shape view taken from it, which is why the bodies below hold on
  // to `converted`.
  return core_array(array.get()).storage();
}
std::size_t ndim_of(const Ref& array) {
  return node_of(array).ndim();
}

// Each new node leaves this file through here as a fresh Array object. The shortcuts that return
// `converted` skip it, so the caller gets the very object that asarray gave.
Ref wrap(ArrayStorageAny node) {
  return wrap_array(nuv::Array(std::move(node)));
}

Axes to_u64(const std::vector<std::size_t>& axes) {
  return Axes(axes.begin(), axes.end());
}

// Shared end of remove_axis and squeeze. The axes must be resolved already, counted from the
// front; whether each has length 1 is left to the RemoveAxis node. An empty list adds no node and
// hands back the same object.
Ref remove_axes(Ref array, std::vector<std::size_t> axes) {
  if (axes.empty()) return array;
  return wrap(make_any<shape::RemoveAxis>(node_of(array), to_u64(axes)));
}

// reshape from the point where the new shape is known.
Ref reshape_to(const Ref& array, std::span<const std::uint64_t> new_shape) {
  const ArrayStorageAny& node = node_of(array);
  // The four-iterator form of std::equal compares the lengths too, so (6,) and (6, 1) count as
  // different without reading past the shorter one.
  if (std::equal(new_shape.begin(), new_shape.end(), node.shape().begin(), node.shape().end())) {
    // Even an unchanged shape gets a new Array object here, over the node as it is. broadcast
    // differs: for an unchanged shape it returns the converted array itself.
    return wrap(node);
  }
  return wrap(make_any<shape::Reshape>(node, new_shape));
}

// A resolved position as a signed slice bound. Lazily enlarged axes may pass
// 2^63; such a position is given counting from the end instead.
std::int64_t signed_bound(std::uint64_t position, std::uint64_t length) {
  // With a length of 2^63 + 10, position 2^63 + 4 does not fit a signed bound and becomes -6, six
  // places from the end. Positions up to 2^63 - 1 pass through unchanged.
  if (position <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(position);
  }
  // position < length here, and length - position < 2^63.
  return -static_cast<std::int64_t>(length - position);
}

// The product of a shape modulo 2^64: a wrapped count is caught by Reshape.
std::uint64_t wrapping_product(std::span<const std::uint64_t> shape) {
  // Starting at 1 makes the empty shape of a 0-dimensional array count as one item, while a single
  // zero extent makes the whole product 0.
  std::uint64_t p = 1;
  for (auto e : shape)
    p *= e;
  return p;
}

// concatenate and stack: the items as Arrays, their common axis count and
// the axis as given.
struct JoinInputs {
  // `arrays` and `nodes` run in parallel: entry i of both comes from item i. The Array objects are
  // kept because concatenate returns the first one itself when it is alone.
  std::vector<Ref> arrays;
  std::vector<ArrayStorageAny> nodes;
  // This is the axis count of the inputs, not of the result, so stack adds one to it before
  // resolving its axis.
  std::size_t ndim = 0;
  std::int32_t axis = 0;
};

// The first input whose shape differs from the first input's, where the
// extents along `free_axis` (concatenate's) may differ, named with both
// shapes; empty when they agree.
std::string join_mismatch_note(const std::vector<ArrayStorageAny>& nodes,
                               std::optional<std::size_t> free_axis) {
  // The list must not be empty, since front() is read unconditionally. join_inputs refuses an
  // empty list before anything else gets here.
  const auto first = nodes.front().shape();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const auto shape = nodes[i].shape();
    bool same = shape.size() == first.size();
    // An absent `free_axis` never equals k, so every extent is compared. With shapes (2, 3) and
    // (4, 3), a free axis of 0 finds no mismatch, while no free axis reports arrays[1]. The test
    // on `same` ends the loop early and also keeps it from indexing when the axis counts differ.
    for (std::size_t k = 0; same && k < shape.size(); ++k)
      same = k == free_axis || shape[k] == first[k];
    if (!same) {
      return fmt::format("arrays[0] has shape {} and arrays[{}] has shape {}.",
                         shape_tuple_text(first), i, shape_tuple_text(shape));
    }
  }
  return {};
}

// Builds a concatenate or stack node, noting which inputs disagree in shape.
template <class Node>
Ref join(std::vector<ArrayStorageAny> nodes, std::size_t axis,
         std::optional<std::size_t> free_axis) {
  // The node's constructor does the actual checking, and the comparison of shapes runs only after
  // it has refused, so a successful join pays nothing for the note.
  try {
    // `nodes` is passed without std::move because the handler below still reads the shapes from
    // it.
    return wrap(make_any<Node>(nodes, axis));
  } catch (Error& e) {
    // Errors of another kind pass on without a note, and so does a shape error for which no
    // differing pair is found. The error is caught by reference, so the note is on the object that
    // `throw;` sends on.
    if (e.kind() == ErrorKind::InvalidShapeOperation) {
      if (std::string note = join_mismatch_note(nodes, free_axis); !note.empty())
        e.add_note(std::move(note));
    }
    throw;
  }
}

// Common first half of concatenate and stack. It converts the sequence, then the axis, then each
// item, so a bad `axis` is reported before any item becomes an Array. The axis stays as given,
// because the two callers resolve it against different axis counts.
JoinInputs join_inputs(PyObject* arrays, PyObject* axis) {
  std::vector<Ref> items = sequence_argument("arrays", arrays);
  JoinInputs inputs;
  // A null `axis` leaves the default 0 of JoinInputs.
  if (axis != nullptr) inputs.axis = int_argument<std::int32_t>("axis", axis);
  for (const Ref& item : items) {
    inputs.arrays.push_back(asarray(item.get()));
    inputs.nodes.push_back(node_of(inputs.arrays.back()));
  }
  // This check has to come before the front() calls here and in the callers.
  if (inputs.nodes.empty()) raise(PyExc_ValueError, "arrays must contain at least one array");
  inputs.ndim = inputs.nodes.front().ndim();
  // The axis counts are compared before the callers resolve the axis, since its valid range
  // depends on a count that all inputs share.
  for (const auto& node : inputs.nodes) {
    if (node.ndim() != inputs.ndim) {
      // At least one input differs from the first in axis count, so the note is never empty here.
      // No free axis is passed, as none has been resolved yet.
      const std::string note = join_mismatch_note(inputs.nodes, std::nullopt);
      raise_noted(PyExc_ValueError, note.c_str(),
                  "All arrays must have the same number of dimensions");
    }
  }
  return inputs;
}

Ref concatenate(PyObject* arrays, PyObject* axis) {
  JoinInputs inputs = join_inputs(arrays, axis);
  // The axis is resolved before the one-array shortcut, so an axis out of range is refused even
  // when there is nothing to join.
  const std::size_t resolved = normalize_axis(inputs.axis, as_ndim(inputs.ndim));
  if (inputs.arrays.size() == 1) return inputs.arrays.front();
  // The resolved axis goes in twice: as the axis to join along, and as the one whose extents may
  // differ in the mismatch note.
  return join<shape::Concatenate>(std::move(inputs.nodes), resolved, resolved);
}

Ref stack(PyObject* arrays, PyObject* axis) {
  JoinInputs inputs = join_inputs(arrays, axis);
  // The axis names a place in the result, which has one axis more than the inputs. For inputs with
  // 2 axes the valid places are 0 to 2, and -1 means 2.
  const std::size_t resolved = normalize_axis(inputs.axis, as_ndim(inputs.ndim + 1));
  // A lone array needs only a new axis of length 1 in front of an existing one. With a 2-axis
  // input, places 0 and 1 take this path; place 2, behind the last axis, goes to the Stack node
  // below.
  if (inputs.nodes.size() == 1 && resolved < inputs.ndim) {
    return wrap(make_any<shape::InsertAxis>(inputs.nodes.front(), std::uint64_t{resolved}));
  }
  // Stacked arrays must agree in every extent, so no axis is exempt from the mismatch note.
  return join<shape::Stack>(std::move(inputs.nodes), resolved, std::nullopt);
}

}  // namespace

// ---- bodies

namespace {

// Neither entry has a default, so insert_axis, unsqueeze and remove_axis require an explicit
// `axis`; flip and squeeze use kOptionalAxesParams, where it may be left out.
constexpr std::array kAxisParams{records::positional("array", records::any_type),
                                 records::positional("axis", records::int_or_sequence)};
constexpr std::array kShapeParams{records::positional("array", records::any_type),
                                  records::positional("shape", records::int_or_sequence)};
constexpr std::array kOptionalAxesParams{
    records::positional("array", records::any_type),
    records::positional("axis", records::optional<records::int_or_sequence>, &records::kNone)};
constexpr std::array kPermuteParams{
    records::positional("array", records::any_type),
    records::positional("axes", records::optional<records::sequence<records::int_type>>,
                        &records::kNone)};
// `axis` accepts None but has no default, so a caller of repeat has to write the None. In
// kTileParams the same parameter may be omitted.
constexpr std::array kRepeatParams{
    records::positional("array", records::any_type),
    records::positional("repeats", records::int_type),
    records::positional("axis", records::optional<records::int_type>)};
constexpr std::array kRollParams{
    records::positional("array", records::any_type),
    records::positional("shift", records::int_type),
    records::positional("axis", records::optional<records::int_type>, &records::kNone)};
constexpr std::array kTileParams{
    records::positional("array", records::any_type),
    records::positional("repeats", records::int_type),
    records::positional("axis", records::optional<records::int_type>, &records::kNone)};
// `index` is accepted as any object at this level; parse_basic_index, called from slice, decides
// what is a valid index.
constexpr std::array kSliceParams{records::positional("array", records::any_type),
                                  records::positional("index", records::any_type)};

// Works in three steps: resolve the positions in the result, sort them, and turn each into a gap
// between the axes of the source, which is what the InsertAxis node takes. No axes at all returns
// the converted array itself.
Ref insert_axis(PyObject* array, PyObject* axis) {
  const std::vector<std::int32_t> axes = axis_list_argument(axis);
  Ref converted = asarray(array);
  if (axes.empty()) return converted;
  const std::size_t d = ndim_of(converted);
  // The positions refer to the result, so the count to resolve against includes the new axes. For
  // a 1-axis array and `axis` [0, -1] it is 3, and -1 becomes 2.
  std::vector<std::size_t> positions = normalize_axes(axes, as_ndim(d + axes.size()));
  // Sorting brings equal positions side by side for the check below, and makes i the number of new
  // axes that lie in front of position i.
  std::sort(positions.begin(), positions.end());
  Axes gaps;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (i > 0 && positions[i] == positions[i - 1]) {
      raise(PyExc_ValueError, "repeated axis {} in `axis` argument to insert_axis", positions[i]);
    }
    // Taking away the i new axes in front gives the place in the source. For a 1-axis array,
    // positions 0 and 2 give gaps 0 and 1, before and after its only axis; positions 0 and 1 both
    // give gap 0, so gaps may repeat although positions may not.
    gaps.push_back(positions[i] - i);
  }
  return wrap(make_any<shape::InsertAxis>(node_of(converted), gaps));
}

// `axis` is converted before the array, so a malformed axis fails first. Here the axes refer to
// the source, so they are resolved against its own axis count, unlike those of insert_axis.
Ref remove_axis(PyObject* array, PyObject* axis) {
  const std::vector<std::int32_t> axes = axis_list_argument(axis);
  Ref converted = asarray(array);
  std::vector<std::size_t> resolved = normalize_axes(axes, as_ndim(ndim_of(converted)));
  return remove_axes(std::move(converted), std::move(resolved));
}

Ref squeeze(PyObject* array, PyObject* axis) {
  // An axis that was given takes remove_axis's path and its checks. Only an absent one or None
  // starts the search for axes of length 1 below, which may find none and then returns the array
  // unchanged.
  if (none_as_absent(axis) != nullptr) return remove_axis(array, axis);
  Ref converted = asarray(array);
  std::vector<std::size_t> ones;
  // This is a view of the shape inside `converted`, so the loop has to finish with it before
  // `converted` is moved into remove_axes.
  const auto extents = node_of(converted).shape();
  for (std::size_t k = 0; k < extents.size(); ++k) {
    if (extents[k] == 1) ones.push_back(k);
  }
  return remove_axes(std::move(converted), std::move(ones));
}

// "0" or "[0, 1, ...]": the first `count` positions, as insert_axis takes them.
std::string leading_positions(std::size_t count) {
  if (count == 1) return "0";
  std::vector<std::size_t> positions(count);
  for (std::size_t k = 0; k < count; ++k)
    positions[k] = k;
  return debug_list(positions);
}

Ref broadcast(PyObject* array, PyObject* shape) {
  const std::vector<std::int64_t> entries = shape_argument(shape);
  Ref converted = asarray(array);
  const ArrayStorageAny& node = node_of(converted);
  const auto current = node.shape();
  // nuv does not add leading axes by itself, so a different number of entries is refused here. For
  // an array of shape (3,) and `shape` [2, 4, 3], two axes are missing and the note suggests
  // inserting at [0, 1]. With fewer entries than axes there is no such advice, and a null note is
  // passed.
  if (entries.size() != current.size()) {
    // NumPy adds the missing leading axes itself.
    const std::string note =
        entries.size() > current.size()
            ? fmt::format("Insert the leading axes first: nuv.broadcast(nuv.insert_axis(a, {}), "
                          "{}).",
                          leading_positions(entries.size() - current.size()),
                          debug_list(entries))
            : std::string();
    raise_noted(PyExc_ValueError, note.empty() ? nullptr : note.c_str(),
                "Cannot broadcast array of shape {} to shape {}: different number of dimensions",
                shape_text(current), debug_list(entries));
  }
  Axes resolved;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::int64_t e = entries[k];
    // Anything below -1 has to stop here, because the cast to unsigned below would turn it into a
    // huge extent.
    if (e < -1) {
      raise(PyExc_ValueError,
            "Invalid broadcast shape dimension: expected non-negative or -1, got {}", e);
    }
    // -1 takes the array's own extent: an array of shape (1, 3) with `shape` [2, -1] resolves to
    // (2, 3).
    resolved.push_back(e == -1 ? current[k] : static_cast<std::uint64_t>(e));
  }
  if (std::equal(resolved.begin(), resolved.end(), current.begin(), current.end())) {
    return converted;
  }
  try {
    // Whether each changed axis really has length 1 is checked by the node. Its error gets a note
    // with both full shapes, where each -1 has already been replaced by the length it stands for.
    return wrap(make_any<shape::Broadcast>(node, resolved));
  } catch (Error& e) {
    e.add_note(fmt::format("The array has shape {}; the shape asked for is {}.",
                           shape_tuple_text(current), shape_tuple_text(resolved)));
    throw;
  }
}

// Handles the -1 and the wording of errors; reshape_to builds the node. The node compares the item
// counts itself, so a shape without -1 is not checked against the array's size here.
Ref reshape(PyObject* array, PyObject* shape) {
  const std::vector<std::int64_t> entries = shape_argument(shape);
  Ref converted = asarray(array);
  std::uint64_t known = 1;
  std::optional<std::size_t> inferred;
  // The first offending entry decides the error: [-1, -2] is refused for the -2, [-1, -1] for the
  // second -1. `known` collects the product of the other entries.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const std::int64_t e = entries[k];
    if (e >= 0) {
      known *= static_cast<std::uint64_t>(e);
    } else if (e < -1) {
      raise(PyExc_ValueError, "shape must be non negative or -1");
    } else if (inferred) {
      raise(PyExc_ValueError, "Only one dimension can be inferred (-1)");
    } else {
      inferred = k;
    }
  }
  Axes new_shape;
  // The cast turns a -1 into the largest unsigned value. That is only a placeholder, overwritten
  // below before the shape is used.
  for (auto e : entries)
    new_shape.push_back(static_cast<std::uint64_t>(e));
  if (inferred) {
    const std::uint64_t count = wrapping_product(node_of(converted).shape());
    // The test for known == 0 stands before the remainder, which would otherwise divide by zero.
    if (count == 0 || known == 0 || count % known != 0) {
      const std::string note =
          count == 0 || known == 0
              ? std::string("Where the array or the other extents hold no items, -1 could be "
                            "any length: give every extent.")
              : fmt::format("The array has {} items, which the other extents' product {} does "
                            "not divide.",
                            count, known);
      raise_noted(PyExc_ValueError, note.c_str(), "Cannot infer dimension size");
    }
    // For 6 items and `shape` [2, -1], known is 2 and divides 6, so the open extent becomes 3.
    new_shape[*inferred] = count / known;
  }
  try {
    return reshape_to(converted, new_shape);
  } catch (Error& e) {
    const std::uint64_t count = wrapping_product(node_of(converted).shape());
    const auto holds = try_product(new_shape);
    // `holds` is empty when the product does not fit 64 bits. An empty optional is unequal to any
    // count, so an overflowing shape gets the note as well. For 6 items and shape (4, 2) the note
    // sets 6 against 8.
    if (e.kind() == ErrorKind::InvalidShapeOperation && holds != count) {
      e.add_note(fmt::format(
          "The array has {} items and shape {} holds {}: give a shape of {} items, where one "
          "extent may be -1 to have it computed.",
          count, shape_tuple_text(new_shape),
          holds ? std::to_string(*holds) : std::string("more than 2**64"), count));
    }
    throw;
  }
}

// The one extent is the item count itself, so nothing has to be inferred and a zero extent is no
// special case: shape (0, 3) asks for (0,). A 1-axis array already has the shape asked for and
// comes back as a new Array over the same node.
Ref flatten(PyObject* array) {
  Ref converted = asarray(array);
  const std::uint64_t size = wrapping_product(node_of(converted).shape());
  return reshape_to(converted, std::span<const std::uint64_t>(&size, 1));
}

Ref slice(PyObject* array, PyObject* index) {
  Ref converted = asarray(array);
  const ArrayStorageAny& node = node_of(converted);
  // The parsed region has one range per axis of the array, including axes that an integer picks.
  // Those stay in the Slice node with length 1 and are removed afterwards.
  const BasicIndex parsed = parse_basic_index(node.shape(), index);
  shape::SliceSpec spec;
  const auto extents = node.shape();
  for (std::size_t k = 0; k < extents.size(); ++k) {
    const auto range = parsed.region[k];
    // An end equal to the extent is passed as an open end. signed_bound needs a position below the
    // length, and on an axis longer than 2^63 - 1 it would turn that end into 0.
    spec.push_back({signed_bound(range.start, extents[k]),
                    range.end == extents[k] ? std::nullopt
                                            : std::optional(signed_bound(range.end, extents[k])),
                    1});
  }
  ArrayStorageAny sliced = make_any<shape::Slice>(node, spec.span());
  // For shape (3, 4) and index (1, slice(1, 3)), the slice has shape (1, 2); axis 0 came from an
  // integer, so RemoveAxis drops it and the result is (2,).
  if (parsed.integer_axes.empty()) return wrap(std::move(sliced));
  const Axes integer_axes(parsed.integer_axes.begin(), parsed.integer_axes.end());
  return wrap(make_any<shape::RemoveAxis>(std::move(sliced), integer_axes));
}

Ref roll(PyObject* array, PyObject* shift, PyObject* axis) {
  const auto shift_value = int_argument<std::int64_t>("shift", shift);
  const auto axis_value = optional_axis_argument(axis);
  Ref converted = asarray(array);
  // The axis is resolved before the shift of 0 is tested, so a call that would change nothing
  // still refuses a bad axis.
  const std::size_t resolved = single_axis(axis_value, ndim_of(converted));
  if (shift_value == 0) return converted;
  return wrap(make_any<shape::Roll>(node_of(converted), shift_value, resolved));
}

Ref flip(PyObject* array, PyObject* axis) {
  const auto axes = optional_axis_list_argument(axis);
  Ref converted = asarray(array);
  const std::vector<std::size_t> resolved = normalize_axes_optional(axes, ndim_of(converted));
  // The list is empty for an explicit empty `axis`, and also for a 0-dimensional array with None,
  // which has no axes to reverse.
  if (resolved.empty()) return converted;
  return wrap(make_any<shape::Flip>(node_of(converted), to_u64(resolved)));
}

// `sequence_note`, if any, is added where `repeats` is a sequence, as NumPy's
// function of that name takes.
template <class Node>
Ref lengthen(PyObject* array, PyObject* repeats, PyObject* axis, const char* sequence_note) {
  // Common body of tile and repeat, which differ in the node type and the note. The inner handler
  // runs while the Python error is still pending, so the sequence note joins it before
  // converting_argument handles the failure.
  const auto repeats_value = converting_argument("repeats", [&] {
    try {
      return extract_int<std::uint64_t>(repeats);
    } catch (const PyErrorSet&) {
      // A str also passes PySequence_Check, so it is excluded by name: the advice about repeating
      // along several axes would not fit it.
      if (sequence_note != nullptr && PySequence_Check(repeats) && !PyUnicode_Check(repeats)) {
        add_note_to_pending(sequence_note);
      }
      throw;
    }
  });
  const auto axis_value = optional_axis_argument(axis);
  Ref converted = asarray(array);
  const std::size_t resolved = single_axis(axis_value, ndim_of(converted));
  // As in roll, the axis has been checked before this shortcut. Only 1 leaves the array as it is;
  // 0 goes on to the node.
  if (repeats_value == 1) return converted;
  return wrap(make_any<Node>(node_of(converted), repeats_value, resolved));
}

Ref tile(PyObject* array, PyObject* repeats, PyObject* axis) {
  return lengthen<shape::Tile>(
      array, repeats, axis,
      "nuv.tile repeats the array along one axis per call: for numpy.tile(a, (2, 3)) write "
      "nuv.tile(nuv.tile(a, 2, 0), 3, 1).");
}

Ref repeat(PyObject* array, PyObject* repeats, PyObject* axis) {
  return lengthen<shape::Repeat>(array, repeats, axis, nullptr);
}

Ref permute_axes(PyObject* array, PyObject* axes) {
  std::optional<Axes> given;
  // A null pointer, which get_T passes, counts as None and selects the reversed order.
  if (none_as_absent(axes) != nullptr) {
    const auto values =
        converting_argument("axes", [&] { return extract_int_vec<std::uint32_t>(axes); });
    given = Axes(values.begin(), values.end());
  }
  Ref converted = asarray(array);
  const std::size_t d = ndim_of(converted);
  Axes order;
  if (given) {
    order = std::move(*given);
  } else {
    // The decrement sits in the condition, so the loop visits d-1 down to 0 without the unsigned k
    // ever being compared below zero; with d = 0 it does not run.
    for (std::size_t k = d; k-- > 0;)
      order.push_back(k);
  }
  // An order of the wrong length cannot be the identity, and starting from false also keeps the
  // loop from indexing past its end. Such an order goes on to the node, which refuses it.
  // Reversing an array of 0 or 1 axes is the identity, so it returns the array itself.
  bool identity = order.size() == d;
  for (std::size_t i = 0; identity && i < d; ++i)
    identity = order[i] == i;
  if (identity) return converted;
  try {
    return wrap(make_any<shape::PermuteAxes>(node_of(converted), order));
  } catch (Error& e) {
    // Every refusal here is an order that is not a permutation of 0..d-1.
    Axes reversed;
    // Builds a valid order for this array to show as an example in the note; for 3 axes it is 2,
    // 1, 0.
    for (std::size_t k = d; k-- > 0;)
      reversed.push_back(k);
    e.add_note(fmt::format("axes names each of the array's {} axes once, in their new order: "
                           "{} reverses them, as a.T does.",
                           d, debug_list(reversed)));
    throw;
  }
}

PyObject* get_T(PyObject* self, void*) {
  return guarded([&] { return permute_axes(self, nullptr); });
}

constexpr std::array kJoinParams{
    records::positional("arrays", records::sequence<records::any_type>),
    records::positional("axis", records::int_type, &records::kZero)};

// NumPy's a.reshape(3, 4) gives the shape as separate ints; nuv takes it as
// one argument. The note repeats the call with the ints gathered.
template <records::Text name>
std::string one_sequence_note(bool as_method, std::span<PyObject* const> given) {
  // In a method call `given` holds just the ints. In a module function call its first item is the
  // array, so it has to hold at least that one and the ints start at the second.
  const std::span<PyObject* const> ints = given.subspan(as_method ? 0 : 1);
  std::vector<long long> values;
  for (PyObject* item : ints) {
    // One item that is not an int means the call was not this habit, and the empty text stands for
    // no note.
    if (!PyLong_Check(item)) return {};
    values.push_back(PyLong_AsLongLong(item));
    if (PyErr_Occurred()) return {};
  }
  // a.reshape(3, 4) yields the text a.reshape((3, 4)), and nuv.reshape(x, 3, 4) yields
  // nuv.reshape(a, (3, 4)), with `a` written for the array in both forms.
  const std::string sequence = fmt::format("({})", fmt::join(values, ", "));
  return fmt::format("The {} is one argument, a sequence: {}.",
                     std::string_view(name.value) == "permute_axes" ? "axes" : "shape",
                     as_method ? fmt::format("a.{}({})", name.value, sequence)
                               : fmt::format("nuv.{}(a, {})", name.value, sequence));
}

}  // namespace

NUV_ARRAY_MEMBER(T, getter_member("T", get_T, records::array_class,
                                  "The array with its axes in reverse order, lazily; see "
                                  "`nuv.permute_axes`."));

NUV_FUNCTION(broadcast, Shape, {forward<broadcast>, kShapeParams},
             "Expands length-1 dimensions to a larger shape, lazily.\n\n"
             "`shape` is one int or a sequence of ints with as many entries as the array has\n"
             "axes; -1 keeps that axis's length. An axis of length 1 may become any length\n"
             "(0 included); every other axis must keep its length. Reads fetch the source\n"
             "once, one element thick along the enlarged axes. Broadcasting to the array's\n"
             "own shape returns the array itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.broadcast(numpy.array([[1, 2, 3]]), [2, -1]).numpy()\n"
             "    array([[1, 2, 3],\n"
             "           [1, 2, 3]])",
             {"Expands length-1 dimensions to a larger shape, lazily; see `nuv.broadcast`."}, {},
             {}, one_sequence_note<"broadcast">);

// The first parameter is a sequence of arrays rather than one array, and the place where the
// single-array functions give a method docstring is left empty. The same holds for stack, which
// ends after its main docstring.
NUV_FUNCTION(concatenate, Shape, {forward<concatenate>, kJoinParams},
             "Joins a sequence of arrays along an existing axis, lazily.\n\n"
             "All arrays need the same number of axes, the same lengths off the joined axis\n"
             "and the same element type; a negative axis counts from the end. A read asks\n"
             "only the arrays its region overlaps. One array is returned as it is. Also\n"
             "available as `nuv.concat`.\n\n"
             "Example:\n\n"
             "    >>> nuv.concatenate([numpy.arange(2), numpy.arange(3)]).numpy()\n"
             "    array([0, 1, 0, 1, 2])",
             {}, {}, {"concat", 3});

NUV_FUNCTION(flatten, Shape, {forward<flatten>, records::kUnaryParams},
             "Collapses the array into one dimension in row-major order, lazily.\n\n"
             "The same as `reshape(array, -1)`; a 0-dimensional array gives shape (1,).\n\n"
             "Example:\n\n"
             "    >>> nuv.flatten(numpy.ones((2, 3))).shape\n"
             "    (6,)",
             {"Collapses the array into one dimension, lazily; see `nuv.flatten`."});

NUV_FUNCTION(flip, Shape, {forward<flip>, kOptionalAxesParams},
             "Reverses the order of elements along the given axes, lazily.\n\n"
             "`axis` is one int, a sequence of ints (negative ones count from the end) or\n"
             "None for every axis. An axis given twice raises RuntimeError; no axes at all\n"
             "returns the array itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.flip(numpy.array([[1, 2, 3], [4, 5, 6]]), -1).numpy()\n"
             "    array([[3, 2, 1],\n"
             "           [6, 5, 4]])",
             {"Reverses the order along axes, lazily; see `nuv.flip`."});

NUV_FUNCTION(insert_axis, Shape, {forward<insert_axis>, kAxisParams},
             "Inserts length-1 dimensions, lazily.\n\n"
             "`axis` is one int or a sequence of ints naming positions in the result, so\n"
             "-1 is the new last axis. At most 8 axes in all. The same as `unsqueeze` and\n"
             "NumPy's expand_dims.\n\n"
             "Example:\n\n"
             "    >>> nuv.insert_axis(numpy.arange(3), [0, 2]).shape\n"
             "    (1, 3, 1)",
             {"Inserts length-1 dimensions, lazily; see `nuv.insert_axis`."});

NUV_FUNCTION(permute_axes, Shape, {forward<permute_axes>, kPermuteParams},
             "Reorders the axes, lazily: result axis i is the array's axis axes[i].\n\n"
             "`axes` is a sequence of non-negative ints naming every axis once; None\n"
             "reverses the axes (the property `Array.T`). The identity returns the array\n"
             "itself. The rule of numpy.transpose.\n\n"
             "Example:\n\n"
             "    >>> nuv.permute_axes(numpy.zeros((2, 3, 4)), [2, 0, 1]).shape\n"
             "    (4, 2, 3)",
             {"Reorders the axes, lazily; see `nuv.permute_axes`."}, {}, {},
             one_sequence_note<"permute_axes">);

NUV_FUNCTION(remove_axis, Shape, {forward<remove_axis>, kAxisParams},
             "Removes length-1 dimensions, lazily.\n\n"
             "`axis` is one int or a sequence of ints (negative ones count from the end);\n"
             "each must name an axis of length 1, once. An empty sequence returns the array\n"
             "itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.remove_axis(numpy.zeros((1, 3, 1)), [0, -1]).shape\n"
             "    (3,)",
             {"Removes length-1 dimensions, lazily; see `nuv.remove_axis`."});

NUV_FUNCTION(repeat, Shape, {forward<repeat>, kRepeatParams},
             "Repeats each element `repeats` times along an axis, lazily.\n\n"
             "`axis` is required; None is allowed for a 1-dimensional array. Arrays of at\n"
             "most 7 dimensions. `repeats` 1 returns the array itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.repeat(numpy.array([1, 2, 3]), 2, None).numpy()\n"
             "    array([1, 1, 2, 2, 3, 3])",
             {"Repeats each element along an axis, lazily; see `nuv.repeat`."});

// The last argument instantiates one_sequence_note with this function's own name, which the note
// repeats in its corrected call. broadcast and permute_axes do the same, each with its name, so
// renaming one means changing that text too.
NUV_FUNCTION(reshape, Shape, {forward<reshape>, kShapeParams},
             "Gives the array a new shape with the same elements in row-major order, lazily.\n\n"
             "`shape` is one int or a sequence of ints; one entry may be -1 and is then\n"
             "inferred. Reshaping to the array's own shape gives a new Array over the same\n"
             "storage. Axes that the new shape shares with the old one are read in runs;\n"
             "others element by element, so compact() a heavily reshaped array that is read\n"
             "often.\n\n"
             "Example:\n\n"
             "    >>> nuv.reshape(numpy.arange(6), [2, -1]).numpy()\n"
             "    array([[0, 1, 2],\n"
             "           [3, 4, 5]])",
             {"Gives the array a new shape, lazily; see `nuv.reshape`."}, {}, {},
             one_sequence_note<"reshape">);

NUV_FUNCTION(roll, Shape, {forward<roll>, kRollParams},
             "Shifts elements cyclically along an axis, lazily; what leaves one end\n"
             "re-enters at the other.\n\n"
             "`axis` may be None only for a 1-dimensional array. A shift of 0 returns the\n"
             "array itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.roll(numpy.arange(5), 2).numpy()\n"
             "    array([3, 4, 0, 1, 2])",
             {"Rolls elements along an axis with wrap-around, lazily; see `nuv.roll`."});

NUV_FUNCTION(slice, Shape, {forward<slice>, kSliceParams},
             "A lazy view of the sub-region that a basic index selects.\n\n"
             "`index` is what indexing takes: integers, slices with step 1, one ellipsis,\n"
             "or a tuple of these; integer-indexed axes are dropped. The view selects the\n"
             "same elements as `array[index]` without reading them.\n\n"
             "Example:\n\n"
             "    >>> nuv.slice(numpy.arange(12).reshape(3, 4), (1, slice(1, 3))).numpy()\n"
             "    array([5, 6])",
             {"A lazy view of a sub-region; see `nuv.slice`."});

NUV_FUNCTION(squeeze, Shape, {forward<squeeze>, kOptionalAxesParams},
             "Removes length-1 dimensions, lazily.\n\n"
             "With `axis` None every axis of length 1 goes; otherwise as `remove_axis`.\n\n"
             "Example:\n\n"
             "    >>> nuv.squeeze(numpy.zeros((1, 3, 1))).shape\n"
             "    (3,)",
             {"Removes length-1 dimensions, lazily; see `nuv.squeeze`."});

NUV_FUNCTION(stack, Shape, {forward<stack>, kJoinParams},
             "Joins arrays of one shape and element type along a new axis, lazily.\n\n"
             "`axis` is the position of the new axis in the result (negative counts from\n"
             "the end).\n\n"
             "Example:\n\n"
             "    >>> nuv.stack([numpy.arange(3), numpy.arange(3)], axis=1).shape\n"
             "    (3, 2)");

NUV_FUNCTION(tile, Shape, {forward<tile>, kTileParams},
             "Repeats the whole array `repeats` times along one axis, lazily.\n\n"
             "`axis` may be None only for a 1-dimensional array. Arrays of at most 7\n"
             "dimensions. `repeats` 1 returns the array itself.\n\n"
             "Example:\n\n"
             "    >>> nuv.tile(numpy.array([1, 2, 3]), 2).numpy()\n"
             "    array([1, 2, 3, 1, 2, 3])",
             {"Replicates the array along one axis, lazily; see `nuv.tile`."});

// Bound to the body of insert_axis, so the two names cannot drift apart in behaviour; an error
// about a repeated axis therefore names insert_axis here as well.
NUV_FUNCTION(unsqueeze, Shape, {forward<insert_axis>, kAxisParams},
             "Inserts length-1 dimensions, lazily; the same as `insert_axis`.\n\n"
             "Example:\n\n"
             "    >>> nuv.unsqueeze(numpy.arange(3), -1).shape\n"
             "    (3, 1)",
             {"Inserts length-1 dimensions, lazily; see `nuv.insert_axis`."});

}  // namespace nuv::py
