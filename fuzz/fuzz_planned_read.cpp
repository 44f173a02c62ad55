// A lazy tree built from the input bytes, read the way a small memory budget
// makes the planner read it (grouped and staged re-layouts, the memory stage,
// reduction outputs kept once per call or compressed when they do not fit),
// gives the bits of the same tree over plain copies of its leaves read with
// the default budget: whole, as a region, and compacted then read back. A
// tree the nodes refuse is refused with an Error. Wider inputs (kWideMask)
// add binnings, nodes against their own reductions and arrays in memory as
// operands, over leaves in blocks deep along the first axis, one row, or
// larger than a read chunk.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nuv/array.hpp"
#include "nuv/element_type.hpp"
#include "nuv/error.hpp"
#include "nuv/ops/bitwise.hpp"
#include "nuv/ops/cast.hpp"
#include "nuv/ops/cmp/cmp.hpp"
#include "nuv/ops/common/dispatch.hpp"
#include "nuv/ops/op1/kernels.hpp"
#include "nuv/ops/op1/op1.hpp"
#include "nuv/ops/op2/arith.hpp"
#include "nuv/ops/reduction/reduction.hpp"
#include "nuv/ops/reduction/walk.hpp"
#include "nuv/ops/registry.hpp"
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
#include "nuv/read/job.hpp"
#include "nuv/read/source_order.hpp"
#include "nuv/storage/params.hpp"
#include "nuv/storage/plain.hpp"
#include "nuv/storage/scalar.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/interrupt.hpp"
// The tests' reference cut of a region out of a whole row-major array.
#include "../core/tests/storage_fixtures.hpp"

namespace nuv::fuzz {
namespace {

using storage::ArrayStorageAny;
using storage::RegionVec;
using U64s = std::vector<std::uint64_t>;

// Every node stays this small, so that an input costs milliseconds (a read
// size of one byte reads a tree element by element).
constexpr std::uint64_t kMostElements = 16 << 10;
// A dozen nodes reach every plan. Input left after them is a loop body that
// grows the tree by hundreds to tens of thousands of levels (a deep chain
// read as a loop, on fresh stack segments, released without recursion), its
// levels times its elements kept small.
constexpr int kMostNodes = 12;
constexpr std::uint64_t kMostLevels = 30'000;
constexpr std::uint64_t kMostDeepWork = 1 << 18;
constexpr std::uint64_t kStepWork = 16;

std::string describe(const ArrayStorageAny& node) {
  std::string text = node.dtype().text() + " [";
  for (auto e : node.shape())
    text += std::to_string(e) + " ";
  text += "] blocks [";
  for (auto b : node.block_shape())
    text += std::to_string(b) + " ";
  return text + "] read size " + std::to_string(node.codec_spec().read_size);
}

// NUV_FUZZ_TRACE=1 prints the leaves, the steps and the settings of an input.
bool tracing() {
  static const bool on = std::getenv("NUV_FUZZ_TRACE") != nullptr;
  return on;
}

[[noreturn]] void finding(const char* what, const ArrayStorageAny& root) {
  std::fprintf(stderr, "planned read: %s (%s)\n", what, describe(root).c_str());
  std::abort();
}

// The input as a stream of choices; past its end every choice is 0.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }
  std::uint8_t byte() { return done() ? 0 : bytes_[pos_++]; }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : byte() % n; }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v = v << 8 | byte();
    return v;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Values and the read settings come from a generator seeded by the input, so
// that a few bytes pick them.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }

 private:
  std::uint64_t state_;
};

std::uint64_t elements(std::span<const std::uint64_t> shape) {
  std::uint64_t n = 1;
  for (auto e : shape) {
    if (e != 0 && n > kMostElements / e) return kMostElements + 1;
    n *= e;
  }
  return n;
}

bool is_real_float(DtypeScalarKind k) {
  return k == DtypeScalarKind::F16 || k == DtypeScalarKind::F32 || k == DtypeScalarKind::F64;
}
bool is_complex(DtypeScalarKind k) {
  return k == DtypeScalarKind::ComplexF32 || k == DtypeScalarKind::ComplexF64;
}

// Floats that take other paths through the kernels: NaNs with payloads and
// signs, signed zeros, infinities, subnormals, integers at the edges.
void put_special(std::byte* dst, std::uint64_t width, std::uint64_t pick) {
  constexpr std::uint64_t k64[] = {0x7FF8000000000000u, 0xFFF8000000000001u, 0x7FF0000000000ABCu,
                                   0x8000000000000000u, 0x7FF0000000000000u, 0xFFF0000000000000u,
                                   0x0000000000000001u, 0x43E0000000000000u, 0xC3E0000000000000u};
  constexpr std::uint32_t k32[] = {0x7FC00000u, 0xFFC00001u, 0x7F800ABCu, 0x80000000u, 0x7F800000u,
                                   0xFF800000u, 0x00000001u, 0x5F000000u, 0xDF000000u};
  constexpr std::uint16_t k16[] = {0x7E00u, 0xFE01u, 0x7C0Bu, 0x8000u, 0x7C00u,
                                   0xFC00u, 0x0001u, 0x7BFFu, 0xFBFFu};
  const std::uint64_t i = pick % std::size(k64);
  if (width == 8) std::memcpy(dst, &k64[i], 8);
  if (width == 4) std::memcpy(dst, &k32[i], 4);
  if (width == 2) std::memcpy(dst, &k16[i], 2);
}

bool is_nan(const std::byte* item, std::uint64_t width) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, item, width);
  if (width == 8) return (bits & 0x7FF0000000000000u) == 0x7FF0000000000000u && (bits << 12) != 0;
  if (width == 4) return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x7FFFFFu) != 0;
  return (bits & 0x7C00u) == 0x7C00u && (bits & 0x3FFu) != 0;
}

void fill_values(DtypeScalarKind kind, std::span<std::byte> out, Rng& rng) {
  const std::uint64_t itemsize = Dtype::scalar(kind).itemsize();
  for (std::uint64_t at = 0; at < out.size(); at += 8) {
    const std::uint64_t word = rng.next();
    std::memcpy(out.data() + at, &word, std::min<std::uint64_t>(8, out.size() - at));
  }
  const bool floats = is_real_float(kind) || is_complex(kind);
  const std::uint64_t part = is_complex(kind) ? itemsize / 2 : itemsize;
  for (std::uint64_t at = 0; at < out.size(); at += part) {
    std::byte* item = out.data() + at;
    const std::uint64_t pick = rng.next();
    if (kind == DtypeScalarKind::Bool) {
      *item = std::byte(pick & 1);
    } else if (pick % 4 == 0 && !floats) {
      // Small integers keep sums and products away from wrapping.
      std::memset(item, 0, part);
      *item = std::byte((pick >> 8) % 7);
    } else if (pick % 4 == 0) {
      const double small = static_cast<double>((pick >> 8) % 7) - 3.0;
      const float small32 = static_cast<float>(small);
      constexpr std::uint16_t kSmall16[] = {0xC200, 0xC000, 0xBC00, 0x0000, 0x3C00, 0x4000, 0x4200};
      if (part == 8) std::memcpy(item, &small, 8);
      if (part == 4) std::memcpy(item, &small32, 4);
      if (part == 2) std::memcpy(item, &kSmall16[(pick >> 8) % 7], 2);
    } else if (floats && pick % 4 == 1) {
      put_special(item, part, pick >> 8);
    }
  }
}

// A leaf as the tree under test holds it and as the reference holds it.
struct Pair {
  ArrayStorageAny test;
  ArrayStorageAny reference;
};

// Raw bytes kept alive by every plain view over them.
struct Owned {
  AlignedBytes bytes{128};
};

// Inputs whose once-second budget byte (see LLVMFuzzerTestOneInput) has
// these bits set take the wider steps: leaves up to 11 along an axis in
// blocks of a form the input picks, binnings, a node against its own
// reduction, and arrays in memory as operands. Other inputs keep their
// meaning.
constexpr std::uint8_t kWideMask = 0x30, kWideBits = 0x10;
bool wide = false;

// An array in memory of `shape` over the owner's bytes.
ArrayStorageAny plain_values(DtypeScalarKind kind, std::span<const std::uint64_t> shape,
                             std::shared_ptr<Owned> owner) {
  const Dtype dtype = Dtype::scalar(kind);
  const DimDyn strides = storage::contiguous_strides(shape, dtype.itemsize());
  const std::byte* data = owner->bytes.data();
  return storage::make_any<storage::Plain>(std::move(owner), data, shape, strides.span(), dtype);
}

std::shared_ptr<Owned> filled(DtypeScalarKind kind, std::uint64_t n, Rng& rng) {
  auto owner = std::make_shared<Owned>();
  owner->bytes.resize_uninit(std::max<std::uint64_t>(n, 1) * Dtype::scalar(kind).itemsize());
  fill_values(kind, owner->bytes.span(), rng);
  return owner;
}

// Blocks that cut the axes unevenly or pass their ends, read sizes from a
// single item to many blocks. Wide inputs pick a form first: deep along the
// first axis with few items across, one row, or read in chunks of a few
// bytes (smaller than a block).
constexpr std::uint64_t kReadSizes[] = {1, 8, 24, 100, 256, 1000, 4096, 65536};
std::vector<std::uint32_t> leaf_block(std::span<const std::uint64_t> shape, Input& in,
                                      std::uint64_t& read_size) {
  const std::uint64_t form = wide ? in.below(4) : 3;
  std::vector<std::uint32_t> block;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t e = shape[k];
    std::uint64_t b = 0;
    if (form == 0 && k == 0) {
      b = std::max<std::uint64_t>(1, e - in.below(e / 4 + 1));
    } else if (form == 0) {
      b = 1 + in.below(std::min<std::uint64_t>(e, 3));
    } else if (form == 1) {
      b = k == 0 ? 1 : std::max<std::uint64_t>(e, 1);
    } else {
      b = 1 + in.below(e + 2);
    }
    block.push_back(static_cast<std::uint32_t>(b));
  }
  read_size = kReadSizes[in.below(form == 2 ? 3 : std::size(kReadSizes))];
  return block;
}

Pair make_leaf(Input& in) {
  const auto kind = static_cast<DtypeScalarKind>(in.below(kScalarKindCount));
  const Dtype dtype = Dtype::scalar(kind);
  U64s shape(in.below(5));
  for (auto& e : shape) {
    const std::uint8_t b = in.byte();
    e = b % 23 == 22 ? 0 : 1 + b % (wide ? 11 : 9);
  }
  const int form = static_cast<int>(in.below(3));
  Rng rng(in.u32());

  std::shared_ptr<Owned> owner = filled(kind, elements(shape), rng);
  if (form == 2) {
    const auto constant = storage::make_any<storage::Scalar>(
        kind, owner->bytes.span().first(dtype.itemsize()), shape);
    return {constant, constant};
  }
  const ArrayStorageAny plain = plain_values(kind, shape, std::move(owner));
  if (form == 1) return {plain, plain};

  storage::ArrayParams params;
  std::uint64_t read_size = 0;
  params.set_block_shape(leaf_block(shape, in, read_size));
  params.read_size = read_size;
  const std::uint8_t filters_byte = in.byte();
  std::vector<codec::Filter> filters;
  for (unsigned i = 0; i < filters_byte % 3u; ++i)
    filters.push_back((filters_byte >> (2 + i)) & 1 ? codec::Filter::BitShuffle
                                                    : codec::Filter::ByteShuffle);
  params.set_level(1).set_filters(filters);
  storage::ReadContext ctx;
  return {Array(plain).compact_with(params, ctx).storage(), plain};
}

// The operand protocol of dispatch, for arrays only.
struct Operand {
  ArrayStorageAny array;
};
ops::common::RankPrecision dispatch_rank(const Operand& op) {
  return ops::common::dtype_rank_precision(op.array.dtype());
}
std::string dispatch_type_name(const Operand& op) {
  return op.array.dtype().text();
}
ArrayStorageAny dispatch_convert(Operand&& op, DtypeScalarKind target) {
  auto cast = ops::cast::cast_to(std::move(op.array), Dtype::scalar(target));
  if (!cast) throw Error(ErrorKind::UnsupportedDtype, "no cast");
  return *std::move(cast);
}

template <std::size_t N, class Extra>
ArrayStorageAny dispatch(const ops::common::OpDescriptor<N, Extra>& table,
                         std::array<ArrayStorageAny, N> arrays, Extra extra) {
  auto operands = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Operand, N>{Operand{std::move(arrays[I])}...};
  }
  (std::make_index_sequence<N>{});
  return ops::common::dispatch_args(table, std::move(operands), std::move(extra));
}

using Binary = const ops::common::OpDescriptor<2>& (*)();
constexpr Binary kBinary[] = {
    &nuv::ops::dispatch_table<"add", 2>,          &nuv::ops::dispatch_table<"subtract", 2>,
    &nuv::ops::dispatch_table<"multiply", 2>,     &nuv::ops::dispatch_table<"divide", 2>,
    &nuv::ops::dispatch_table<"floor_divide", 2>, &nuv::ops::dispatch_table<"power", 2>,
    &nuv::ops::dispatch_table<"minimum", 2>,      &nuv::ops::dispatch_table<"maximum", 2>,
    &nuv::ops::dispatch_table<"less", 2>,         &nuv::ops::dispatch_table<"not_equal", 2>,
    &nuv::ops::dispatch_table<"bitwise_xor", 2>,
};
using Unary = const ops::common::OpDescriptor<1>& (*)();
constexpr Unary kUnary[] = {
    &nuv::ops::dispatch_table<"negative", 1>, &nuv::ops::dispatch_table<"absolute", 1>,
    &nuv::ops::dispatch_table<"square", 1>,   &nuv::ops::dispatch_table<"sqrt", 1>,
    &nuv::ops::dispatch_table<"sign", 1>,     &nuv::ops::dispatch_table<"floor", 1>,
    &nuv::ops::dispatch_table<"exp", 1>,      &nuv::ops::dispatch_table<"bitwise_not", 1>,
};

namespace red = ops::reduction;
enum class Fold { Exact, Ordered };  // Ordered: the result depends on the fold order
struct ReductionKind {
  const ops::common::OpDescriptor<1, red::AxesArgs>& (*table)();
  Fold fold;
};
constexpr ReductionKind kReductions[] = {
    {&nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"product", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"min", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"max", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"all", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"any", 1, red::AxesArgs>, Fold::Exact},
    {&nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>, Fold::Ordered},
};

// A reduction over two or more axes folds chunk by chunk, in chunks shaped
// from the input's block layout, and the compressed leaves lend another
// layout than their plain copies. Floats then fold in another order, and so
// do the means and variances (their sums are floats), so those reduce the
// first axis longer than 1 alone: along one axis every layout folds left to
// right. Integer sums, products and extrema are the same in any order.
U64s reduced_axes(U64s axes, std::span<const std::uint64_t> shape, const Dtype& dtype, Fold fold) {
  const DtypeScalarKind k = dtype.scalar_kind();
  const bool ordered = fold == Fold::Ordered || is_real_float(k) || is_complex(k);
  if (!ordered) return axes;
  U64s kept;
  bool long_axis = false;
  for (auto a : axes) {
    if (shape[a] > 1 && long_axis) continue;
    long_axis = long_axis || shape[a] > 1;
    kept.push_back(a);
  }
  return kept;
}

ArrayStorageAny reshape(const ArrayStorageAny& a, Input& in) {
  const std::uint64_t n = elements(a.shape());
  U64s shape(1 + in.below(4));
  if (in.below(16) == 0 || n == 0) {
    for (auto& e : shape)
      e = in.below(5);
  } else {
    std::uint64_t rest = n;
    for (std::size_t k = 0; k + 1 < shape.size(); ++k) {
      U64s divisors;
      for (std::uint64_t d = 1; d <= rest; ++d)
        if (rest % d == 0) divisors.push_back(d);
      shape[k] = divisors[in.below(divisors.size())];
      rest /= shape[k];
    }
    shape.back() = rest;
  }
  return storage::make_any<ops::shape_ops::Reshape>(a, shape);
}

ArrayStorageAny permute(const ArrayStorageAny& a, Input& in) {
  U64s axes(a.ndim());
  for (std::size_t k = 0; k < axes.size(); ++k)
    axes[k] = k;
  for (std::size_t k = axes.size(); k > 1; --k)
    std::swap(axes[k - 1], axes[in.below(k)]);
  return storage::make_any<ops::shape_ops::PermuteAxes>(a, axes);
}

ArrayStorageAny slice(const ArrayStorageAny& a, Input& in) {
  std::vector<ops::shape_ops::DimSlice> slices;
  for (auto e : a.shape()) {
    const std::uint8_t b = in.byte();
    const auto bound = [&](std::uint8_t v) {
      return static_cast<std::int64_t>(v % (2 * e + 3)) - static_cast<std::int64_t>(e + 1);
    };
    ops::shape_ops::DimSlice s;
    if (b & 1) s.start = bound(in.byte());
    if (b & 2) s.end = bound(in.byte());
    if ((b & 0xF0) == 0xF0) s.step = 2;  // refused
    slices.push_back(s);
  }
  return storage::make_any<ops::shape_ops::Slice>(a, slices);
}

U64s axes_of(std::uint8_t mask, std::size_t ndim) {
  U64s axes;
  for (std::size_t k = 0; k < ndim; ++k)
    if ((mask >> k) & 1) axes.push_back(k);
  return axes;
}

ArrayStorageAny broadcast(const ArrayStorageAny& a, Input& in) {
  U64s target(in.below(3));
  for (auto& e : target)
    e = 1 + in.below(4);
  for (auto e : a.shape())
    target.push_back(e == 1 ? 1 + in.below(5) : e);
  return ops::shape_ops::broadcast_operand(a, target);
}

std::array<ArrayStorageAny, 2> broadcast_pair(const ArrayStorageAny& a, const ArrayStorageAny& b) {
  const DimDyn shape = ops::shape_ops::broadcast_shapes(a.shape(), b.shape());
  return {ops::shape_ops::broadcast_operand(a, shape.span()),
          ops::shape_ops::broadcast_operand(b, shape.span())};
}

// The last reduction over its axes a program built, for the decode bound of
// a tree it is the root of.
struct BuiltReduction {
  ArrayStorageAny output;
  ArrayStorageAny input;
  U64s axes;
};
std::optional<BuiltReduction> last_reduction;

ArrayStorageAny reduce(const ArrayStorageAny& a, Input& in) {
  const std::uint8_t b = in.byte();
  const bool keepdims = b & 0x80;
  const std::size_t ndim = a.ndim();
  ArrayStorageAny out = a;
  U64s axes;
  const std::uint64_t which = b % (std::size(kReductions) + 4);
  if (which < std::size(kReductions)) {
    const ReductionKind& kind = kReductions[which];
    axes = axes_of(in.byte(), ndim);
    if (axes.empty())
      for (std::size_t k = 0; k < ndim; ++k)
        axes.push_back(k);
    axes = reduced_axes(std::move(axes), a.shape(), a.dtype(), kind.fold);
    out = dispatch<1>(kind.table(), {a}, red::AxesArgs{axes});
    if (!keepdims) last_reduction = BuiltReduction{out, a, axes};
  } else if (which < std::size(kReductions) + 2) {
    red::VarianceArgs args;
    args.axes = reduced_axes({in.below(std::max<std::size_t>(ndim, 1))}, a.shape(), a.dtype(),
                             Fold::Ordered);
    args.ddof = static_cast<double>(in.below(2));
    axes = args.axes;
    const auto& table = which == std::size(kReductions)
                            ? nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>()
                            : nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>();
    out = dispatch<1>(table, {a}, std::move(args));
  } else {
    const red::AxisArg arg{in.below(std::max<std::size_t>(ndim, 1))};
    axes = {arg.axis};
    const auto& table = which == std::size(kReductions) + 2
                            ? nuv::ops::dispatch_table<"argmin", 1, red::AxisArg>()
                            : nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>();
    out = dispatch<1>(table, {a}, arg);
  }
  return keepdims ? red::keepdims_after_reduction(out, axes) : out;
}

// Axes split into pairs that fold together (binning): [T, H, W] as
// [T, H/2, 2, W/2, 2], the pairs reduced. A mask picks the even axes split,
// all of them where it picks none; a node with none stays as it is.
ArrayStorageAny bin(const ArrayStorageAny& a, Input& in) {
  const ReductionKind& kind = kReductions[in.below(std::size(kReductions))];
  const std::uint8_t mask = in.byte();
  U64s shape, pairs;
  for (int pass = 0; pass < 2 && pairs.empty(); ++pass) {
    shape.clear();
    for (std::size_t k = 0; k < a.ndim(); ++k) {
      const std::uint64_t e = a.shape()[k];
      const bool split = e != 0 && e % 2 == 0 && (pass == 1 || ((mask >> k) & 1));
      shape.push_back(split ? e / 2 : e);
      if (!split) continue;
      pairs.push_back(shape.size());
      shape.push_back(2);
    }
  }
  if (pairs.empty()) return a;
  const ArrayStorageAny split = storage::make_any<ops::shape_ops::Reshape>(a, shape);
  const U64s axes = reduced_axes(pairs, shape, a.dtype(), kind.fold);
  ArrayStorageAny out = dispatch<1>(kind.table(), {split}, red::AxesArgs{axes});
  last_reduction = BuiltReduction{out, split, axes};
  return out;
}

// The node against its own reduction along an axis, broadcast back (an
// anomaly from a mean, a spread from a maximum, a z-like ratio to a std).
ArrayStorageAny against_own_reduction(const ArrayStorageAny& a, Input& in) {
  if (a.ndim() == 0) return a;
  const std::uint64_t which = in.below(std::size(kReductions) + 1);
  const U64s axes{in.below(a.ndim())};
  ArrayStorageAny folded = a;
  if (which < std::size(kReductions)) {
    folded = dispatch<1>(kReductions[which].table(), {a}, red::AxesArgs{axes});
  } else {
    red::VarianceArgs args;
    args.axes = axes;
    folded =
        dispatch<1>(nuv::ops::dispatch_table<"std", 1, red::VarianceArgs>(), {a}, std::move(args));
  }
  const ArrayStorageAny back = red::keepdims_after_reduction(folded, axes);
  return dispatch<2>(kBinary[in.below(std::size(kBinary))](), broadcast_pair(a, back), {});
}

// The node with an array in memory of its shape and dtype, either side.
ArrayStorageAny with_memory(const ArrayStorageAny& a, Input& in) {
  const DtypeScalarKind kind = a.dtype().scalar_kind();
  Rng rng(in.u32());
  const ArrayStorageAny memory =
      plain_values(kind, a.shape(), filled(kind, elements(a.shape()), rng));
  const Binary op = kBinary[in.below(std::size(kBinary))];
  return in.byte() % 2 == 0 ? dispatch<2>(op(), {a, memory}, {})
                            : dispatch<2>(op(), {memory, a}, {});
}

// One step of the program on the stack of nodes; false when the step has too
// few operands. A step of a loop level (`looped`) grows the node on top by
// one level: it pushes and reduces nothing (a level folding all levels below
// it would make the loop quadratic), and its second operand is a leaf (two
// operands of the loop's depth would make it exponential).
bool step(std::vector<ArrayStorageAny>& stack, std::span<const ArrayStorageAny> leaves, Input& in,
          bool looped = false) {
  namespace so = ops::shape_ops;
  const std::uint8_t op = in.byte() % (wide ? 22 : 19);
  if (tracing()) std::fprintf(stderr, "op %u: ", op);
  if (looped && (op <= 1 || op == 14 || op == 15 || op >= 19)) return false;
  if (op == 0) {
    stack.push_back(leaves[in.below(leaves.size())]);
    return true;
  }
  if (stack.empty()) return false;
  ArrayStorageAny a = stack.back();
  const std::size_t ndim = a.ndim();
  const std::uint64_t axis = in.below(std::max<std::size_t>(ndim, 1));
  ArrayStorageAny out = a;
  switch (op) {
    case 1:
      stack.push_back(a);
      return true;
    case 2:
      out = reshape(a, in);
      break;
    case 3:
      out = permute(a, in);
      break;
    case 4:
      out = slice(a, in);
      break;
    case 5:
      out = storage::make_any<so::Flip>(a, axes_of(in.byte(), ndim));
      break;
    case 6:
      out = broadcast(a, in);
      break;
    case 7:
      out = storage::make_any<so::InsertAxis>(a, in.below(ndim + 1));
      break;
    case 8:
      out = storage::make_any<so::RemoveAxis>(a, axes_of(in.byte(), ndim));
      break;
    case 9:
      out = storage::make_any<so::Tile>(a, in.below(4), axis);
      break;
    case 10:
      out = storage::make_any<so::Repeat>(a, in.below(4), axis);
      break;
    case 11:
      out = storage::make_any<so::Roll>(a, static_cast<std::int8_t>(in.byte()), axis);
      break;
    case 12:
      out = dispatch<1>(kUnary[in.below(std::size(kUnary))](), {a}, {});
      break;
    case 13: {
      auto cast = ops::cast::cast_to(
          a, Dtype::scalar(static_cast<DtypeScalarKind>(in.below(kScalarKindCount))));
      if (!cast) throw Error(ErrorKind::UnsupportedDtype, "no cast");
      out = *std::move(cast);
      break;
    }
    case 14:
    case 15:
      out = reduce(a, in);
      break;
    case 19:
      out = bin(a, in);
      break;
    case 20:
      out = against_own_reduction(a, in);
      break;
    case 21:
      out = with_memory(a, in);
      break;
    default: {
      if (!looped && stack.size() < 2) return false;
      ArrayStorageAny b = looped ? leaves[in.below(leaves.size())] : stack[stack.size() - 2];
      // A loop's node comes first or second (after a constant, the chain
      // goes on through the second operand).
      if (!looped) {
        stack.pop_back();
      } else if (in.byte() % 2 == 0) {
        std::swap(a, b);
      }
      if (op == 16) {
        out = storage::make_any<so::Concatenate>(std::vector{b, a}, axis);
      } else if (op == 17) {
        out = storage::make_any<so::Stack>(std::vector{b, a}, in.below(ndim + 1));
      } else {
        out = dispatch<2>(kBinary[in.below(std::size(kBinary))](), broadcast_pair(b, a), {});
      }
    }
  }
  stack.back() = std::move(out);
  return true;
}

// The program over the given leaves; nothing when it is refused or too large.
std::optional<ArrayStorageAny> build(std::span<const std::uint8_t> program,
                                     std::span<const ArrayStorageAny> leaves) {
  Input in(program);
  std::vector<ArrayStorageAny> stack{leaves[0]};
  for (int nodes = 0; nodes < kMostNodes && !in.done(); ++nodes) {
    if (!step(stack, leaves, in)) continue;
    if (tracing()) std::fprintf(stderr, "step -> %s\n", describe(stack.back()).c_str());
    if (elements(stack.back().shape()) > kMostElements) return std::nullopt;
  }
  if (in.done()) return stack.back();
  // The deep part: two bytes of level count, then the body, run once per level.
  const std::uint64_t asked = 100 + (std::uint64_t{in.byte()} << 8 | in.byte()) % kMostLevels;
  std::vector<std::uint8_t> body;
  while (!in.done())
    body.push_back(in.byte());
  if (tracing()) {
    std::fprintf(stderr, "deep: %llu levels of %zu bytes\n", static_cast<unsigned long long>(asked),
                 body.size());
  }
  std::uint64_t work = 0;
  for (std::uint64_t level = 0; level < asked; ++level) {
    Input body_in(body);
    while (!body_in.done()) {
      // Every step costs as much as a few elements, a node its elements too.
      const bool grown = step(stack, leaves, body_in, true);
      const std::uint64_t n = elements(stack.back().shape());
      if (n > kMostElements) return std::nullopt;
      work += kStepWork + (grown ? n : 0);
      if (work > kMostDeepWork) return stack.back();
    }
  }
  return stack.back();
}

AlignedBytes read(const ArrayStorageAny& node, const RegionVec& region, storage::ReadContext& ctx) {
  AlignedBytes out(128);
  out.resize_uninit(storage::region_nitems(region.span()) * node.dtype().itemsize());
  if (out.size() != 0) std::memset(out.data(), 0xA5, out.size());
  const read::Job job(ctx);
  Array(node).to_ndarray_buf(region.span(), out.span(), ctx);
  return out;
}

std::string item_hex(std::span<const std::byte> bytes, std::uint64_t item, std::uint64_t itemsize) {
  std::string text;
  for (std::uint64_t i = itemsize; i-- > 0;) {
    const std::uint64_t at = item * itemsize + i;
    if (at < bytes.size()) text += fmt::format("{:02x}", static_cast<unsigned>(bytes[at]));
  }
  return text;
}

// The width of a float lane of the dtype, or 0.
std::uint64_t float_lane(const Dtype& dtype) {
  const DtypeScalarKind k = dtype.scalar_kind();
  if (!is_real_float(k) && !is_complex(k)) return 0;
  return is_complex(k) ? dtype.itemsize() / 2 : dtype.itemsize();
}

// Bit for bit, but a NaN matches any NaN: where two NaNs of other bits meet in
// one operation, either's bits come out, by the order in which the compiler
// put the operands of that loop (a kernel's vector body and its remainder, a
// fold and the same fold inlined elsewhere), and both NaN signs arise inside
// (x86 makes negative NaNs, the code positive ones). Else names the first
// item that differs.
void expect_same(std::span<const std::byte> got, std::span<const std::byte> want, const char* what,
                 const ArrayStorageAny& node) {
  const std::uint64_t itemsize = node.dtype().itemsize();
  const std::uint64_t lane = float_lane(node.dtype());
  std::size_t at = got.size() == want.size() ? got.size() : 0;
  const std::uint64_t step = lane != 0 ? lane : itemsize;
  for (std::size_t i = 0; i < at; i += step) {
    if (std::memcmp(got.data() + i, want.data() + i, step) == 0) continue;
    if (lane != 0 && is_nan(got.data() + i, lane) && is_nan(want.data() + i, lane)) continue;
    at = i;
    break;
  }
  if (at == got.size() && got.size() == want.size()) return;
  const std::uint64_t item = at / itemsize;
  std::fprintf(stderr, "%zu bytes, %zu wanted; item %llu is %s, %s wanted\n", got.size(),
               want.size(), static_cast<unsigned long long>(item),
               item_hex(got, item, itemsize).c_str(), item_hex(want, item, itemsize).c_str());
  finding(what, node);
}

// Budgets from nothing (every plan goes through a temporary) to more than
// any input here holds (every plan in memory).
constexpr std::uint64_t kBudgets[] = {0, 1, 300, 2 << 10, 8 << 10, 32 << 10, 256 << 10, 16 << 20};
constexpr std::uint64_t kCacheBytes[] = {0, 512, 4 << 10, 64 << 10};

struct Settings {
  std::uint64_t budget, cache_bytes, cache_entries;
  Rng rng;
};

// A reduction at the root that folds in its sources' order (along one axis,
// or along several where its chunks fold them in row-major order) decodes no
// more blocks than the plan's bound: twice each source block it reads per
// nest, nested reductions' sources included.
void check_decodes(const ArrayStorageAny& test, const std::optional<BuiltReduction>& reduction,
                   std::uint64_t decoded) {
  if (!reduction || reduction->output.node() != test.node()) return;
  storage::ReadContext ctx;
  const read::Job job(ctx);
  const ArrayStorageAny& input = reduction->input;
  std::array<bool, NDIM_MAX> flags{};
  for (auto a : reduction->axes)
    flags[a] = true;
  const std::span<const bool> reduced = std::span<const bool>(flags).first(input.ndim());
  const RegionVec region = storage::full_region(test.shape());
  const DimDyn chunk = red::chunk_shape_for(input, reduced, region.span());
  if (!red::fold_order_key(input.shape(), reduced, chunk.span()).empty()) return;
  const ArrayStorageAny& composed = job.composed(input);
  const auto plan = read::SourceOrderFold::plan(composed, reduced, region.span(),
                                                composed.node() != input.node());
  if (!plan) return;
  const std::optional<std::uint64_t> most = plan->most_decodes();
  if (most && decoded > *most) finding("a fold in source order decodes blocks too often", test);
}

// A view read into memory in its sources' order (what a read takes where its
// chunks would decode the sources too often) gives the bits of the whole
// read, decoding no more blocks than the plan's bound.
void check_source_order_read(const ArrayStorageAny& test, std::span<const std::byte> want,
                             const Settings& s) {
  storage::ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(s.cache_entries, s.cache_bytes);
  read::Job job(ctx);
  job.set_memory_budget(s.budget);
  const ArrayStorageAny& composed = job.composed(test);
  if (storage::index_mapped(composed) == nullptr) return;
  const RegionVec whole = storage::full_region(test.shape());
  const auto plan = read::copy_plan(composed, whole.span());
  if (!plan) return;
  AlignedBytes out(128);
  out.resize_uninit(want.size());
  if (out.size() != 0) std::memset(out.data(), 0xA5, out.size());
  try {
    read::copy_in_source_order(*plan, test.dtype().itemsize(), out.span(), ctx);
  } catch (const Error&) {
    finding("a read in source order fails where the whole read succeeds", test);
  }
  expect_same(out.span(), want, "a read in source order differs", test);
  const std::optional<std::uint64_t> most = plan->most_decodes();
  if (most && ctx.counts().decoded_blocks > *most)
    finding("a read in source order decodes blocks too often", test);
}

// Reads `test` as set up, and compacts it, against the reference's whole read.
void check(const ArrayStorageAny& test, const ArrayStorageAny& reference, Settings& s,
           const std::optional<BuiltReduction>& reduction) {
  const RegionVec whole = storage::full_region(test.shape());
  storage::ReadContext plain_ctx;
  std::optional<AlignedBytes> want;
  try {
    want = read(reference, whole, plain_ctx);
  } catch (const Error&) {
  }

  storage::ReadContext ctx;
  ctx.block_cache() = codec::DecodedBlockCache(s.cache_entries, s.cache_bytes);
  const auto read_test = [&](const RegionVec& region) -> std::optional<AlignedBytes> {
    // Traced runs print each read's plan.
    storage::ReadPlan plan;
    ctx.set_plan(tracing() ? &plan : nullptr);
    struct Detach {
      storage::ReadContext& ctx;
      ~Detach() { ctx.set_plan(nullptr); }
    } detach{ctx};
    try {
      read::Job job(ctx);
      job.set_memory_budget(s.budget);
      AlignedBytes out = read(test, region, ctx);
      if (job.ledger().peak() > s.budget) finding("a read holds more than its budget", test);
      if (tracing()) {
        plan.finish(job.ledger());
        std::fputs(plan.explain().c_str(), stderr);
      }
      return out;
    } catch (const Error&) {
      if (want) finding("a read the reference makes fails", test);
      return std::nullopt;
    }
  };
  const auto got = read_test(whole);
  if (!want) {
    if (got) finding("a read the reference refuses succeeds", test);
    return;
  }
  expect_same(got->span(), want->span(), "whole read differs", test);
  check_decodes(test, reduction, ctx.counts().decoded_blocks);
  if (!want->span().empty()) check_source_order_read(test, want->span(), s);

  RegionVec region;
  for (auto e : test.shape()) {
    const std::uint64_t start = s.rng.below(e + 1);
    region.push_back({start, start + s.rng.below(e - start + 1)});
  }
  const auto part = read_test(region);
  const std::uint64_t itemsize = test.dtype().itemsize();
  const std::vector<std::byte> want_whole(want->span().begin(), want->span().end());
  expect_same(part->span(),
              test::reference_region(want_whole, test.shape(), itemsize, region.span()),
              "region read differs", test);

  storage::ArrayParams params;
  std::vector<std::uint32_t> block;
  for (auto e : test.shape())
    block.push_back(static_cast<std::uint32_t>(1 + s.rng.below(std::min<std::uint64_t>(e, 9) + 1)));
  params.set_block_shape(block);
  params.read_size = std::uint64_t{1} << s.rng.below(14);
  params.set_level(1);
  const auto compact = [&](const ArrayStorageAny& node,
                           storage::ReadContext& c) -> std::optional<ArrayStorageAny> {
    try {
      read::Job job(c);
      if (&c == &ctx) job.set_memory_budget(s.budget);
      return Array(node).compact_with(params, c).storage();
    } catch (const Error&) {
      return std::nullopt;
    }
  };
  const auto reference_compacted = compact(reference, plain_ctx);
  const auto compacted = compact(test, ctx);
  if (compacted.has_value() != reference_compacted.has_value())
    finding("compaction succeeds for one tree only", test);
  if (!compacted) return;
  storage::ReadContext back_ctx;
  expect_same(read(*compacted, whole, back_ctx).span(), want->span(),
              "compacted array reads back other values", test);
  if (tracing()) {
    std::fprintf(stderr, "stages written %llu, input elements folded %llu\n",
                 static_cast<unsigned long long>(ctx.counts().written_stages),
                 static_cast<unsigned long long>(ctx.counts().folded_elements));
  }
}

// Ends an input's reads after kInputSeconds, the way Ctrl-C ends a user's: a
// tree whose read takes minutes would otherwise hold the run until libFuzzer's
// own timeout or memory limit. Such inputs are dropped unchecked; this fuzzer
// looks for wrong values and crashes, not for slow plans.
class Deadline final : public InterruptPoll {
 public:
  static constexpr auto kInputSeconds = std::chrono::seconds(30);

  // Polls come per block, chunk or level, far enough apart that the clock
  // costs nothing beside them.
  void poll() override {
    if (std::chrono::steady_clock::now() > end_) throw Interrupted();
  }

 private:
  std::chrono::steady_clock::time_point end_ = std::chrono::steady_clock::now() + kInputSeconds;
};

}  // namespace
}  // namespace nuv::fuzz

// Input: the number of leaves, the memory budget, a byte that asks for the
// wider steps (kWideMask), the decoded-block cache, four bytes seeding the region
// and the compaction's layout, then
// each leaf (dtype, shape, form, layout, a seed for its values), then the
// program: one byte per step and the bytes that step takes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuv::fuzz;
  Input in(std::span(data, size));
  const std::size_t nleaves = 1 + in.below(3);
  Settings s{kBudgets[in.below(std::size(kBudgets))], 0, 0, Rng(0)};
  // Once a second budget, for reduction outputs alone; the job holds one now,
  // and the byte stays so that the seeds keep their meaning. Some of its
  // bits, which no seed of before has, now ask for the wider steps.
  wide = (in.byte() & kWideMask) == kWideBits;
  const std::uint8_t cache = in.byte();
  s.cache_bytes = kCacheBytes[cache % std::size(kCacheBytes)];
  s.cache_entries = 1 + cache / std::size(kCacheBytes) % 4;
  s.rng = Rng(in.u32());
  Deadline deadline;
  const nuv::InterruptScope deadline_scope(deadline);
  try {
    std::vector<nuv::storage::ArrayStorageAny> tested, plain;
    if (tracing()) {
      std::fprintf(stderr, "budget %llu\n", static_cast<unsigned long long>(s.budget));
    }
    for (std::size_t i = 0; i < nleaves; ++i) {
      Pair leaf = make_leaf(in);
      if (tracing()) std::fprintf(stderr, "leaf %s\n", describe(leaf.test).c_str());
      tested.push_back(std::move(leaf.test));
      plain.push_back(std::move(leaf.reference));
    }
    std::vector<std::uint8_t> program;
    while (!in.done())
      program.push_back(in.byte());
    last_reduction.reset();
    const auto test = build(program, tested);
    if (!test) return 0;
    const std::optional<BuiltReduction> reduction = last_reduction;
    std::optional<nuv::storage::ArrayStorageAny> reference;
    try {
      reference = build(program, plain);
    } catch (const nuv::Error&) {
      finding("the tree over plain leaves is refused", *test);
    }
    if (!reference || !(reference->dtype() == test->dtype()) ||
        !std::ranges::equal(reference->shape(), test->shape()))
      finding("the tree over plain leaves has another shape or dtype", *test);
    check(*test, *reference, s, reduction);
  } catch (const nuv::Error&) {
    // A refused tree or leaf.
  } catch (const nuv::Interrupted&) {
    if (tracing())
      std::fprintf(stderr, "dropped: its reads outlast %llds\n",
                   static_cast<long long>(Deadline::kInputSeconds.count()));
  }
  return 0;
}
