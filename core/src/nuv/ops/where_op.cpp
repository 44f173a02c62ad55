// The select node of where.
#include "nuv/ops/where_op.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace nuv::ops::where_op {

namespace {

// The four-iterator form also compares lengths, so shapes of different rank are unequal rather
// than read past the shorter one.
bool same_shape(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Whole-item copies for the widths a scalar or a small struct can have.
template <std::size_t Size>
void select_fixed(std::span<const std::byte> condition, std::byte* out, const std::byte* y) {
  // `Size` is a compile-time constant, which lets each memcpy become a plain load and store
  // instead of a call with a run-time length.
  for (std::size_t i = 0; i < condition.size(); ++i) {
    if (condition[i] == std::byte{0}) {
      std::memcpy(out + i * Size, y + i * Size, Size);
    }
  }
}

// The fallback for widths or alignments where_impl has no fixed case for, such as a 12-byte
// struct.
void select_bytes(std::span<const std::byte> condition, std::byte* out, const std::byte* y,
                  std::size_t itemsize) {
  for (std::size_t i = 0; i < condition.size(); ++i) {
    if (condition[i] == std::byte{0}) {
      std::memcpy(out + i * itemsize, y + i * itemsize, itemsize);
    }
  }
}

}  // namespace

Where::Where(IntoType<bool> condition, storage::ArrayStorageAny x, storage::ArrayStorageAny y)
    : condition_(std::move(condition)), x_(std::move(x)), y_(std::move(y)) {
  // From here on x's dtype stands for both arrays: read_data sizes and aligns the buffer for y by
  // it.
  if (!(x_.dtype() == y_.dtype())) {
    raise(ErrorKind::UnsupportedDtype, "x and y arrays must have the same dtype, got {} and {}",
          x_.dtype().text(), y_.dtype().text());
  }
  // The checks use the members, since the parameters have been moved from.
  const auto shape = condition_.shape();
  if (!same_shape(x_.shape(), shape) || !same_shape(y_.shape(), shape)) {
    raise(ErrorKind::InvalidArgument,
          "condition, x, and y arrays must have the same shape, got {}, {}, and {}",
          shape_text(shape), shape_text(x_.shape()), shape_text(y_.shape()));
  }
}

void Where::read_data(storage::Region region, std::span<std::byte> out,
                      storage::ReadContext& ctx) const {
  const Dtype& dtype = x_.dtype();
  const std::uint64_t n = storage::check_read_request(region, shape(), dtype, out);
  // The condition is the operand chain_operand can name, so its values may already be waiting in
  // the context. They are then used as they are; otherwise the condition is read here, at one byte
  // per item.
  std::optional<codec::TmpBuf> handed = ctx.take_handed(condition_.inner(), n);
  codec::TmpBuf condition = handed ? std::move(*handed) : ctx.pool().get(n, 1);
  if (!handed) condition_.read_data(region, condition.span(), ctx);
  // Only y needs a buffer of its own, because x is read directly into `out`. Both are read in full
  // whatever the condition holds, so an error in reading either one surfaces even if none of its
  // items are selected.
  codec::TmpBuf y = ctx.pool().get(out.size(), dtype.alignment());
  x_.read_data(region, out, ctx);
  y_.read_data(region, y.span(), ctx);
  where_impl(condition.span(), out, y.span(), dtype.itemsize(), dtype.alignment());
}

// Expects the order operands() gives: condition, x, y. The constructor runs again, so replacements
// must still agree in dtype and shape.
std::shared_ptr<const storage::ArrayStorage> Where::with_operands(
    std::span<const storage::ArrayStorageAny> operands) const {
  return std::make_shared<const Where>(IntoType<bool>(operands[0]), operands[1], operands[2]);
}

// With condition bytes {1, 0, 2} and 4-byte items, only bytes 4 to 7 of `out` are replaced; items
// 0 and 2 keep x's values.
void where_impl(std::span<const std::byte> condition, std::span<std::byte> out,
                std::span<const std::byte> y, std::uint16_t itemsize, std::uint16_t alignment) {
  // The loops are bounded by the condition's length alone, so this check is what keeps them inside
  // `out` and `y`.
  if (out.size() != y.size() || out.size() != condition.size() * itemsize) {
    contract_violation("where: buffer sizes do not match the condition");
  }
  std::byte* o = out.data();
  const std::byte* v = y.data();
  // The choice affects speed, not the result: an 8-byte item aligned to 4 takes the fixed copy,
  // while one aligned to 2 falls through to select_bytes.
  if (itemsize == 1) return select_fixed<1>(condition, o, v);
  if (itemsize == 2 && alignment >= 2) return select_fixed<2>(condition, o, v);
  if (itemsize == 4 && alignment >= 2) return select_fixed<4>(condition, o, v);
  if (itemsize == 8 && alignment >= 4) return select_fixed<8>(condition, o, v);
  if (itemsize == 16 && alignment >= 8) return select_fixed<16>(condition, o, v);
  if (itemsize == 0) return;
  select_bytes(condition, o, v, itemsize);
}

// The bool view is built first, so a condition of another dtype is reported before any mismatch
// between x and y.
storage::ArrayStorageAny make_where(storage::ArrayStorageAny condition, storage::ArrayStorageAny x,
                                    storage::ArrayStorageAny y) {
  IntoType<bool> view(std::move(condition));
  return storage::make_any<Where>(std::move(view), std::move(x), std::move(y));
}

}  // namespace nuv::ops::where_op
