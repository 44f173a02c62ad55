// The nuv.v1 header messages of an archive as plain values, with their
// encoding and decoding (schema documented in proto/nuv/v1).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nuv/codec/filter/filter.hpp"

namespace nuv::v1 {

enum class ArchiveType : std::int32_t { Unspecified = 0, BlockTable = 1, ArrayV1 = 2 };
enum class Endianness : std::int32_t { Unspecified = 0, Little = 1, Big = 2 };
// DtypeScalarKind values are the scalar kind's code plus 1; 0 is unspecified.
inline constexpr std::int32_t kScalarKindUnspecified = 0;
inline constexpr std::int32_t kScalarKindMax = 14;

inline constexpr std::uint64_t kLibVersionSemver = 196608;

struct FileMetadata {
  std::int32_t archive_type = 0;
  std::uint64_t lib_version_semver = 0;
};

struct ArrayHeader {
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> block_shape;
};

struct DtypeScalar {
  std::int32_t kind = 0;
  std::int32_t endianness = 0;
};

struct Dtype;

struct DtypeStructField {
  std::string name;
  std::uint32_t offset = 0;
  std::unique_ptr<Dtype> dtype;
};

struct DtypeStruct {
  std::vector<DtypeStructField> fields;
};

struct Dtype {
  // oneof kind: none, scalar or struct
  std::variant<std::monostate, DtypeScalar, DtypeStruct> kind;
  std::vector<std::uint32_t> shape;
  std::uint32_t itemsize = 0;
  std::uint32_t alignment = 0;
};

struct Filter {
  using Kind = codec::Filter;
  std::optional<Kind> kind;  // oneof kind; none when the file names no filter nuv knows
};

struct Codec {
  bool zstd = false;  // oneof kind with the one member zstd
};

struct BlockTableHeader {
  std::optional<Dtype> dtype;
  std::uint64_t nitems = 0;
  std::uint64_t block_size = 0;
  std::optional<Codec> codec;
  std::vector<Filter> filters;
  bool continuous_v1 = false;  // oneof body_description
};

// Text forms: "Unspecified", "BlockTable", "ArrayV1".
std::string_view archive_type_text(ArchiveType type);
// The decoded archive type as the reader's messages show it: "Ok(BlockTable)"
// for a known value, "Err(UnknownEnumValue(7))" for any other number.
std::string archive_type_decoded(std::int32_t value);
// "DTYPE_SCALAR_KIND_I8" ...; "DTYPE_SCALAR_KIND_UNSPECIFIED" for 0 and
// numbers that name no kind.
std::string_view dtype_scalar_kind_name(std::int32_t value);
// The enum accessors: a number that names no value reads as Unspecified.
std::int32_t scalar_kind_or_unspecified(std::int32_t value);
Endianness endianness_or_unspecified(std::int32_t value);

// The message bytes alone.
std::string encode(const FileMetadata& message);
std::string encode(const ArrayHeader& message);
std::string encode(const BlockTableHeader& message);
std::string encode(const Dtype& message);

// Appends varint(length) and the message to `out`.
template <class Message>
void encode_length_delimited(const Message& message, std::string& out);

// Decode exactly the bytes given; throw archive::protobuf::DecodeError.
FileMetadata decode_file_metadata(std::span<const std::byte> bytes);
ArrayHeader decode_array_header(std::span<const std::byte> bytes);
BlockTableHeader decode_block_table_header(std::span<const std::byte> bytes);
Dtype decode_dtype(std::span<const std::byte> bytes);

}  // namespace nuv::v1
