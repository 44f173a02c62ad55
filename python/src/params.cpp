// Resolution of the params dictionary: copy, take out and convert the seven
// keys, refuse leftovers, then apply in a fixed order.
#include "params.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nuv/codec/filter/filter.hpp"
#include "records/types.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"

namespace nuv::py {

namespace {

// Takes `key` out of the entries and converts its value; a conversion failure
// becomes "<key> must be of type <type_text>: <failure>", noted with what the
// key wants in Python's terms (`wanted`).
template <class F>
auto take(std::map<std::string, Ref>& entries, const char* key, const char* type_text,
          const char* wanted, F convert) -> std::optional<decltype(convert(nullptr))> {
  // A missing key gives an empty optional, which resolve_array_params reads as "not given".
  const auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  // The reference is moved out before the erase destroys the map entry, so the value stays alive
  // through the conversion.
  const Ref value = std::move(it->second);
  // Erasing each known key is what makes the leftover check work: whatever remains after the seven
  // calls is an unknown key.
  entries.erase(it);
  try {
    return convert(value.get());
  } catch (const PyErrorSet&) {
    // The pending Python error is taken as text first, because the TypeError raised below replaces
    // it and quotes it as the reason.
    const std::string failure = take_pending_text();
    const std::string note = fmt::format("{} takes {}.", key, wanted);
    raise_noted(PyExc_TypeError, note.c_str(), "{} must be of type {}: {}", key, type_text,
                failure);
  }
}

// Applies one key's value; a refusal, from this layer or the core's, keeps
// its text and is noted with the key, after `advice` on what to give instead
// for a refusal of the core's.
template <class F>
void applying(const char* key, F&& apply, const char* advice = nullptr) {
  // A lambda, so the text is formatted only when something fails.
  const auto note = [key] { return fmt::format("while processing params['{}']", key); };
  try {
    apply();
  } catch (Error& e) {
    if (advice != nullptr) e.add_note(advice);
    e.add_note(note());
    throw;
  } catch (const PyErrorSet&) {
    // Advice is left out here: the refusals raised in this layer already carry a note with the
    // valid names.
    add_note_to_pending(note());
    throw;
  }
}

// One row ties the Python spelling to its enum value. The table serves the lookup, the error note
// and the stub type, so a new row reaches all three.
struct NamedTag {
  std::string_view name;
  storage::BlockShapeTag tag;
};
constexpr std::array kBlockShapeTags{NamedTag{"fixed", storage::BlockShapeTag::Fixed},
                                     NamedTag{"multiple-of", storage::BlockShapeTag::MultipleOf},
                                     NamedTag{"any", storage::BlockShapeTag::Any}};

// "'a', 'b' and 'c'", for the notes that list the valid names.
template <class Rows, class Name>
std::string quoted_names(const Rows& rows, Name name) {
  std::string out;
  const std::size_t n = std::size(rows);
  std::size_t k = 0;
  for (const auto& row : rows) {
    // The last of several names is joined with " and ", the earlier ones with commas: for three
    // rows, k = 1 adds ", " and k = 2 adds " and ". A single row gets no separator.
    if (k > 0) out += k + 1 == n ? " and " : ", ";
    out += fmt::format("'{}'", name(row));
    ++k;
  }
  return out;
}

// Maps each name to its tag by exact match, keeping order and duplicates; an empty list gives an
// empty result. The first unknown name raises ValueError.
std::vector<storage::BlockShapeTag> block_shape_tags(const std::vector<std::string>& names) {
  std::vector<storage::BlockShapeTag> tags;
  for (const auto& name : names) {
    const auto* row = std::find_if(kBlockShapeTags.begin(), kBlockShapeTags.end(),
                                   [&](const NamedTag& t) { return t.name == name; });
    if (row == kBlockShapeTags.end()) {
      const std::string note =
          "The tags are " +
          quoted_names(kBlockShapeTags, [](const NamedTag& t) { return t.name; }) + ".";
      raise_noted(PyExc_ValueError, note.c_str(), "Invalid block_shape_tag: {}", name);
    }
    tags.push_back(row->tag);
  }
  return tags;
}

// Order is kept because the filters are applied in sequence. The names come from the core's filter
// table, which also supplies the list in the error note.
std::vector<codec::Filter> filters(const std::vector<std::string>& names) {
  std::vector<codec::Filter> out;
  for (const auto& name : names) {
    const codec::FilterInfo* row = codec::filter_by_python_name(name);
    if (row == nullptr) {
      const std::string note =
          "The filters are " +
          quoted_names(codec::filter_table(),
                       [](const codec::FilterInfo& f) { return f.python_name; }) +
          ".";
      raise_noted(PyExc_ValueError, note.c_str(), "Unsupported filter: {}", name);
    }
    out.push_back(row->id);
  }
  return out;
}

records::TypeExpr block_shape_tags_type() {
  std::vector<std::string_view> names;
  for (const NamedTag& row : kBlockShapeTags)
    names.push_back(row.name);
  return records::sequence_of(records::literal_of(names));
}
// resolve_array_params compares with front() only, so a second name here also needs a branch
// there.
constexpr std::array<std::string_view, 1> kCodecNames{"zstd"};
records::TypeExpr codec_type() {
  return records::literal_of(kCodecNames);
}
records::TypeExpr filters_type() {
  std::vector<std::string_view> names;
  for (const codec::FilterInfo& row : codec::filter_table())
    names.push_back(row.python_name);
  return records::sequence_of(records::literal_of(names));
}

// The keys as resolve_array_params takes them, typed for the stubs (ArrayParams).
constexpr std::array kParamsFields{
    records::FieldRecord{"block_shape", records::sequence<records::int_type>},
    records::FieldRecord{"block_shape_tag", block_shape_tags_type},
    records::FieldRecord{"block_size", records::int_type},
    records::FieldRecord{"read_size", records::int_type},
    records::FieldRecord{"codec", codec_type},
    records::FieldRecord{"compression_level", records::int_type},
    records::FieldRecord{"filters", filters_type},
};
// constinit guarantees the record is initialized at compile time, before the dynamic
// initialization of params_pushed can refer to it.
constinit records::TypedDictRecord params_record{"nuv", "ArrayParams", kParamsFields};
const records::Pushed<records::TypedDictRecord> params_pushed{params_record};

}  // namespace

// Null gives the defaults. Otherwise the work runs in stages: copy the dict, convert all known
// keys, refuse leftovers, apply. An error at any stage leaves by exception, so a half-filled
// result is never returned.
storage::ArrayParams resolve_array_params(PyObject* params) {
  storage::ArrayParams out;
  if (params == nullptr) return out;

  // A copy, so the caller's dict stays as it was whatever the conversions do.
  std::map<std::string, Ref> entries;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // PyDict_Next hands out borrowed references and the dict must not change during the walk, so
  // this loop only takes references; key checks and conversions wait until it is done.
  std::vector<std::pair<Ref, Ref>> items;
  while (PyDict_Next(params, &pos, &key, &value)) {
    items.emplace_back(Ref::borrow(key), Ref::borrow(value));
  }
  for (auto& [k, v] : items) {
    if (!PyUnicode_Check(k.get())) {
      raise(PyExc_TypeError, "params keys must be str, not {}", Py_TYPE(k.get())->tp_name);
    }
    entries.emplace(extract_str(k.get()), std::move(v));
  }

  // All seven values are converted before any is applied, so a wrong type in a later key wins over
  // a bad value in an earlier one: {'codec': 'x', 'filters': 3} raises the TypeError for filters,
  // not the ValueError for codec.
  const auto block_shape = take(entries, "block_shape", "Vec<u32>",
                                "a sequence of int, one per axis, each from 0 to 4294967295, "
                                "such as [64, 64]",
                                extract_int_vec<std::uint32_t>);
  const auto block_shape_tag =
      take(entries, "block_shape_tag", "Vec<String>",
           "a sequence of str, one per axis, such as ['fixed', 'any']", extract_str_vec);
  const auto block_size = take(entries, "block_size", "u64",
                               "an int of bytes from 0 to 18446744073709551615, such as 65536",
                               extract_int<std::uint64_t>);
  const auto read_size = take(entries, "read_size", "u64",
                              "an int of bytes from 0 to 18446744073709551615, such as 1048576",
                              extract_int<std::uint64_t>);
  const auto codec = take(entries, "codec", "String", "a str, such as 'zstd'", extract_str);
  // The conversion only enforces the range of a 32-bit unsigned int; 20 passes here and goes on to
  // set_level.
  const auto level = take(entries, "compression_level", "u32", "an int from 0 to 19, such as 3",
                          extract_int<std::uint32_t>);
  const auto filter_names = take(
      entries, "filters", "Vec<String>",
      "a sequence of str in the order they are applied, such as ['byte-shuffle']", extract_str_vec);

  // std::map iterates in sorted order, so the message does not depend on the dict's order: 'zeta'
  // then 'alpha' is reported as "alpha, zeta".
  if (!entries.empty()) {
    std::string names;
    for (const auto& [name, unused] : entries) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    const std::string note =
        "The keys are " +
        quoted_names(kParamsFields, [](const records::FieldRecord& f) { return f.name; }) + ".";
    raise_noted(PyExc_TypeError, note.c_str(), "Unexpected array params kwargs: {}", names);
  }

  // The test is for presence, not content: an empty sequence still reaches the setter.
  if (block_shape) applying("block_shape", [&] { out.set_block_shape(*block_shape); });
  if (block_shape_tag) {
    // The name lookup runs inside the lambda so that an unknown tag is also noted with the key.
    applying("block_shape_tag",
             [&] { out.set_block_shape_tag(block_shape_tags(*block_shape_tag)); });
  }
  // Both sizes are assigned directly, without a setter that could refuse them; a missing key
  // assigns an empty optional.
  out.block_size = block_size;
  out.read_size = read_size;
  if (codec) {
    applying("codec", [&] {
      if (*codec != kCodecNames.front()) {
        const std::string note =
            "The codecs are " + quoted_names(kCodecNames, std::identity{}) + ".";
        raise_noted(PyExc_ValueError, note.c_str(), "Unsupported codec: {}", *codec);
      }
      // No argument is needed, since only the one codec name gets past the check above.
      out.select_codec();
    });
  }
  if (level) {
    applying("compression_level", [&] { out.set_level(*level); },
             "3 is the default; 19 compresses most, and slowest.");
  }
  if (filter_names) {
    // The only refusal of the core's here is the length of the chain.
    applying("filters", [&] { out.set_filters(filters(*filter_names)); },
             "Give at most 4 filters, applied in order, such as ['byte-shuffle']; [] applies "
             "none.");
  }
  return out;
}

}  // namespace nuv::py
