// Operands for dispatch tests: arrays over test vectors and scalars with the
// rank of a Python number, converted the way the binding converts them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nuv/ops/cast.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"

namespace nuv::test {

struct TestOperand {
  ArrayStorageAny array;
  // Set for scalars: the rank the binding gives a Python or NumPy number.
  std::optional<ops::common::RankPrecision> scalar;
};

inline ops::common::RankPrecision dispatch_rank(const TestOperand& op) {
  return op.scalar ? *op.scalar : ops::common::dtype_rank_precision(op.array.dtype());
}

inline std::string dispatch_type_name(const TestOperand& op) {
  return op.scalar ? std::string(ops::common::scalar_operand_name(*op.scalar))
                   : op.array.dtype().text();
}

inline ArrayStorageAny dispatch_convert(TestOperand&& op, DtypeScalarKind target) {
  auto cast = ops::cast::cast_to(std::move(op.array), Dtype::scalar(target));
  if (!cast) throw Error(ErrorKind::UnsupportedDtype, "no cast");
  return *std::move(cast);
}

template <class T>
TestOperand array_operand(const std::vector<T>& values) {
  const std::uint64_t shape[] = {values.size()};
  return {plain_from(values, shape), std::nullopt};
}

// A bool array from 0/1 bytes.
inline TestOperand bool_operand(const std::vector<std::uint8_t>& values) {
  const std::uint64_t shape[] = {values.size()};
  return {plain_from(values, shape, Dtype::scalar(DtypeScalarKind::Bool)), std::nullopt};
}

// A weak Python number of the shape given (empty for a lone scalar).
template <class T>
TestOperand weak_operand(T value, std::uint8_t rank, std::span<const std::uint64_t> shape = {}) {
  return {storage::Scalar::make<T>(value, shape), ops::common::RankPrecision{rank, 4}};
}

// A binary operation of `table` over two arrays, dispatched as the binding does.
template <class Table>
ArrayStorageAny apply_binary(const Table& table, const ArrayStorageAny& a,
                             const ArrayStorageAny& b) {
  return ops::common::dispatch_args(
      table, std::array<TestOperand, 2>{TestOperand{a, std::nullopt}, TestOperand{b, std::nullopt}},
      ops::common::NoExtra{});
}

template <class T>
std::vector<T> items_of(const std::vector<std::byte>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace nuv::test
