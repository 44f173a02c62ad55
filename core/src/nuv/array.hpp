// The core array: one type-erased storage node, plus the two bulk jobs that
// move data in and out of compressed form.
#pragma once

#include <span>
#include <utility>

#include "nuv/storage/any.hpp"

namespace nuv {

class Array {
 public:
  explicit Array(storage::ArrayStorageAny storage) : storage_(std::move(storage)) {}

  const storage::ArrayStorageAny& storage() const { return storage_; }
  std::span<const std::uint64_t> shape() const { return storage_.shape(); }
  const Dtype& dtype() const { return storage_.dtype(); }

  // Encodes the array into a new in-memory compressed array. Fields `params`
  // leaves unset are taken from the source, then tuned.
  Array compact_with(const storage::ArrayParams& params, storage::ReadContext& ctx) const;

  // Reads any region into one contiguous row-major buffer: in one read_data
  // when it holds at most read_size bytes, otherwise chunk by chunk through
  // one pooled scratch buffer. On failure `out` holds unspecified bytes.
  void to_ndarray_buf(storage::Region region, std::span<std::byte> out,
                      storage::ReadContext& ctx) const;

 private:
  storage::ArrayStorageAny storage_;
};

}  // namespace nuv
