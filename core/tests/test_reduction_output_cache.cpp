// Reductions read through a context's node-output cache: the same bits as
// reading every region on its own, the whole output folded once and only when
// a node is asked again or for half its output, and only within a job,
// failures keeping nothing, and the fold-order check.
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/ops/reduction/walk.hpp"
#include "nuv/ops/registry.hpp"
#include "nuv/storage/read_context.hpp"
#include "nuv/storage/scalar.hpp"
#include "reduction_fixtures.hpp"

using namespace nuv;
using namespace nuv::test;
namespace red = nuv::ops::reduction;

namespace {

using U64s = std::vector<std::uint64_t>;

TEST(ReductionOutputs, KeptOutputsAreFoundByNodeAndOrderAndNotesCountRequests) {
  storage::BudgetLedger ledger(storage::kMemoryBudget);
  read::ReductionOutputs outputs(ledger);
  const auto id = storage::ReductionOutputStore::new_node_id();
  EXPECT_NE(id, storage::ReductionOutputStore::new_node_id());
  const U64s row_major, cells{2, 2};
  EXPECT_EQ(outputs.find(id, row_major).bytes, nullptr);
  AlignedBytes bytes(128);
  bytes.resize_uninit(24);
  const std::byte* data = bytes.data();
  EXPECT_EQ(outputs.keep(id, row_major, std::move(bytes)), data);
  EXPECT_EQ(outputs.find(id, row_major).bytes, data);
  EXPECT_EQ(outputs.find(id, cells).bytes, nullptr);
  EXPECT_EQ(outputs.find(id + 1, row_major).bytes, nullptr);
  EXPECT_EQ(outputs.held_bytes(), 24u);
  EXPECT_EQ(outputs.computed(), 1u);

  // The budget counts what is held.
  EXPECT_TRUE(outputs.fits_in_memory(storage::kMemoryBudget - 24));
  EXPECT_FALSE(outputs.fits_in_memory(storage::kMemoryBudget - 23));
  ledger.set_budget(20);
  EXPECT_FALSE(outputs.fits_in_memory(0));

  // Requests of [0, 10) x [0, 12): a box that overlaps the one before, or
  // more elements than the output holds all told, is asked again.
  using Note = storage::ReductionOutputStore::Note;
  const auto note = [&](std::uint64_t node, U64s start, U64s end) {
    const storage::RegionVec region{{start[0], end[0]}, {start[1], end[1]}};
    return outputs.note(node, region.span(), 120);
  };
  EXPECT_EQ(note(id, {0, 0}, {5, 6}), Note::First);
  EXPECT_EQ(note(id, {5, 0}, {10, 6}), Note::Again);
  EXPECT_EQ(note(id, {0, 6}, {5, 12}), Note::Again);
  EXPECT_EQ(note(id, {4, 11}, {5, 12}), Note::Repeated);
  EXPECT_EQ(note(id + 1, {0, 0}, {10, 12}), Note::First);
  EXPECT_EQ(note(id + 1, {0, 0}, {1, 1}), Note::Repeated);
  const auto other = storage::ReductionOutputStore::new_node_id();
  EXPECT_EQ(note(other, {0, 0}, {5, 12}), Note::First);
  EXPECT_EQ(note(other, {5, 0}, {10, 12}), Note::Again);
  EXPECT_EQ(note(other, {0, 0}, {1, 1}), Note::Repeated) << "all of the output was asked for";
  outputs.refuse(id);
  EXPECT_EQ(note(id, {0, 0}, {5, 6}), Note::Refused);
}

TEST(ReductionFoldOrder, ChunkShapesThatWalkAlike) {
  struct Row {
    U64s shape;
    std::vector<bool> reduced;
    U64s a, b;
    bool same;
  };
  const Row rows[] = {
      // One reduced axis is always folded start to end.
      {{6, 5}, {true, false}, {2, 1}, {3, 5}, true},
      // Kept axes do not matter; chunks past the axis walk as the whole axis.
      {{6, 5}, {true, false}, {9, 1}, {6, 5}, true},
      // [2, 4] in [2, 2] cells is not row-major; in [1, 4] or [2, 4] it is.
      {{2, 4}, {true, true}, {2, 2}, {2, 4}, false},
      {{2, 4}, {true, true}, {1, 4}, {2, 4}, true},
      {{2, 4}, {true, true}, {1, 2}, {1, 1}, true},
      {{2, 4}, {true, true}, {2, 2}, {2, 2}, true},
      {{2, 4}, {true, true}, {2, 2}, {2, 3}, false},
      // An axis of one element never reorders anything.
      {{1, 3, 4}, {true, true, true}, {1, 1, 4}, {1, 3, 2}, false},
      {{1, 3, 4}, {true, true, true}, {1, 2, 4}, {1, 1, 3}, true},
      {{1, 3, 4}, {true, true, true}, {1, 2, 2}, {1, 3, 4}, false},
      {{3, 1, 4}, {true, true, true}, {1, 1, 4}, {3, 1, 4}, true},
      // No element at all.
      {{0, 4}, {true, true}, {1, 2}, {1, 4}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(shape_text(row.shape) + " " + shape_text(row.a) + " " + shape_text(row.b));
    ArrayVec<bool, NDIM_MAX> reduced;
    for (bool r : row.reduced)
      reduced.push_back(r);
    EXPECT_EQ(red::same_fold_order(row.shape, reduced.span(), row.a, row.b), row.same);
    EXPECT_EQ(red::same_fold_order(row.shape, reduced.span(), row.b, row.a), row.same);
  }
}

// Float values over many magnitudes, so that any change of fold order shows.
template <class T>
std::vector<T> scattered_values(std::uint64_t n, std::mt19937_64& rng) {
  std::vector<T> values(n);
  std::uniform_int_distribution<int> exponent(-20, 30), mantissa(-999, 999);
  for (auto& v : values) {
    if constexpr (std::is_floating_point_v<T>) {
      v = static_cast<T>(std::ldexp(mantissa(rng) / 1000.0, exponent(rng)));
    } else {
      v = static_cast<T>(mantissa(rng));
    }
  }
  return values;
}

struct KindCase {
  const char* name;
  std::function<ArrayStorageAny(std::uint64_t n, std::span<const std::uint64_t> shape,
                                std::mt19937_64& rng)>
      input;
  std::function<ArrayStorageAny(ArrayStorageAny, U64s axes)> reduce;
  bool one_axis;
};

template <class T>
auto input_of() {
  return [](std::uint64_t n, std::span<const std::uint64_t> shape, std::mt19937_64& rng) {
    return plain_from(scattered_values<T>(n, rng), shape);
  };
}

const KindCase kKinds[] = {
    {"sum f32", input_of<float>(),
     [](ArrayStorageAny in, U64s a) {
       return reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), in, axes(a));
     },
     false},
    {"mean f64", input_of<double>(),
     [](ArrayStorageAny in, U64s a) {
       return reduce(nuv::ops::dispatch_table<"mean", 1, red::AxesArgs>(), in, axes(a));
     },
     false},
    {"var f32", input_of<float>(),
     [](ArrayStorageAny in, U64s a) {
       return reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), in,
                     red::VarianceArgs{a, 1.0});
     },
     false},
    {"min i16", input_of<std::int16_t>(),
     [](ArrayStorageAny in, U64s a) {
       return reduce(nuv::ops::dispatch_table<"min", 1, red::AxesArgs>(), in, axes(a));
     },
     false},
    {"argmax f64", input_of<double>(),
     [](ArrayStorageAny in, U64s a) {
       return reduce(nuv::ops::dispatch_table<"argmax", 1, red::AxisArg>(), in, red::AxisArg{a[0]});
     },
     true},
};

// Random shapes, reduced axes, block shapes, read sizes and request
// sequences: every region read through one context has the bits of the same
// region read alone, and kept outputs serve some of them, from memory or
// (with no memory to spare) compressed.
class ReductionOutputCache : public ::testing::TestWithParam<std::uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Budgets, ReductionOutputCache,
                         ::testing::Values(storage::kMemoryBudget, std::uint64_t{0},
                                           std::uint64_t{600}));

TEST_P(ReductionOutputCache, SameBitsAsReadingEachRegionAlone) {
  std::mt19937_64 rng(11);
  const auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  };
  std::uint64_t served_without_reads = 0;
  for (const auto& kind : kKinds) {
    for (int trial = 0; trial < 60; ++trial) {
      U64s shape(pick(1, 3));
      std::vector<std::uint32_t> block;
      for (auto& e : shape) {
        e = pick(1, 7);
        block.push_back(static_cast<std::uint32_t>(pick(1, e)));
      }
      U64s reduced;
      for (std::uint64_t a = 0; a < shape.size(); ++a)
        if (pick(0, 1) == 1) reduced.push_back(a);
      if (reduced.empty()) reduced.push_back(pick(0, shape.size() - 1));
      if (kind.one_axis) reduced.resize(1);
      const std::uint64_t read_size = pick(1, 64);
      SCOPED_TRACE(::testing::Message()
                   << kind.name << " trial " << trial << " shape " << shape_text(shape) << " axes "
                   << ::testing::PrintToString(reduced) << " block "
                   << ::testing::PrintToString(block) << " read_size " << read_size);
      auto [input, calls] = chunked(kind.input(product(shape), shape, rng), block, read_size);
      const auto node = kind.reduce(input, reduced);
      storage::ReadContext shared;
      read::Job job(shared);
      job.set_memory_budget(GetParam());
      for (int request = 0; request < 6; ++request) {
        RegionVec region;
        for (auto e : node.shape()) {
          const std::uint64_t s = pick(0, e - 1);
          region.push_back({s, pick(s + 1, e)});
        }
        storage::ReadContext fresh;
        const auto alone = read_region(node, region.span(), fresh);
        const std::size_t before = calls->size();
        EXPECT_EQ(read_region(node, region.span(), shared), alone)
            << "request " << request << " " << storage::region_text(region.span());
        if (calls->size() == before) ++served_without_reads;
      }
    }
  }
  EXPECT_GT(served_without_reads, 100u);
}

// [8, 6] i32 summed over axis 0 in [2, 2] chunks, column pairs requested.
struct ColumnPairs : ::testing::Test {
  static constexpr std::uint64_t kShape[] = {8, 6};
  std::vector<std::int32_t> values = iota_values<std::int32_t>(kShape);

  std::vector<std::int64_t> expected(std::uint64_t first, std::uint64_t last) const {
    std::vector<std::int64_t> out;
    for (std::uint64_t c = first; c < last; ++c) {
      std::int64_t sum = 0;
      for (std::uint64_t r = 0; r < 8; ++r)
        sum += values[r * 6 + c];
      out.push_back(sum);
    }
    return out;
  }
  // The column sums, over `values` read in [2, 2] chunks, and the log of those reads.
  auto summed() const {
    auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
    return std::pair{reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0})),
                     calls};
  }
  static std::vector<std::int64_t> read_columns(const ArrayStorageAny& node, std::uint64_t first,
                                                std::uint64_t last, storage::ReadContext& ctx) {
    const IndexRange region[] = {{first, last}};
    return items_of<std::int64_t>(read_region(node, region, ctx));
  }
};

TEST_F(ColumnPairs, WholeOutputFoldedOnceOnTheSecondRequest) {
  auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  read::Job job(ctx);
  EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  // A node asked once reads only what it was asked for.
  EXPECT_EQ(calls->size(), 4u);
  for (const auto& call : *calls)
    EXPECT_EQ(call[1], (IndexRange{0, 2}));
  EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
  EXPECT_EQ(calls->size(), 4u + 12u) << "the whole output: 4 row cells by 3 column cells";
  for (auto [first, last] : {std::pair{0, 2}, {4, 6}, {2, 4}, {1, 5}})
    EXPECT_EQ(read_columns(node, first, last, ctx), expected(first, last));
  EXPECT_EQ(calls->size(), 16u);
  // The whole output itself is served too; another context starts afresh.
  EXPECT_EQ(read_columns(node, 0, 6, ctx), expected(0, 6));
  EXPECT_EQ(calls->size(), 16u);
  EXPECT_EQ(job.reduction_outputs().computed(), 1u);
  storage::ReadContext other;
  read::Job other_job(other);
  EXPECT_EQ(read_columns(node, 2, 4, other), expected(2, 4));
  EXPECT_EQ(calls->size(), 20u);
}

// Materialising an output a little larger than a read size asks for it in
// two halves: the first folds the whole output, the second finds it.
TEST_F(ColumnPairs, HalfTheOutputOrMoreFoldsTheWholeAtOnce) {
  auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  read::Job job(ctx);
  EXPECT_EQ(read_columns(node, 0, 3, ctx), expected(0, 3));
  EXPECT_EQ(calls->size(), 12u) << "the whole output: 4 row cells by 3 column cells";
  EXPECT_EQ(read_columns(node, 3, 6, ctx), expected(3, 6));
  EXPECT_EQ(calls->size(), 12u);
  // Less than half, asked once: only what was asked for, as outside a job.
  storage::ReadContext plain;
  EXPECT_EQ(read_columns(node, 1, 3, plain), expected(1, 3));
  const std::size_t alone = calls->size() - 12u;
  storage::ReadContext other;
  read::Job other_job(other);
  EXPECT_EQ(read_columns(node, 1, 3, other), expected(1, 3));
  EXPECT_EQ(calls->size(), 12u + 2 * alone);
  EXPECT_LT(alone, 12u);
}

TEST_F(ColumnPairs, OutputsAreKeptOnlyWithinAJob) {
  auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  EXPECT_EQ(calls->size(), 12u) << "outside a job every request is folded alone";
  {
    read::Job outer(ctx);
    {
      read::Job nested(ctx);
      EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
    }
    EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
    EXPECT_EQ(read_columns(node, 4, 6, ctx), expected(4, 6));
    EXPECT_EQ(calls->size(), 12u + 4u + 12u) << "a nested job ending keeps the notes";
  }
  // The memory a view reads may have changed since: the next job starts over.
  read::Job next(ctx);
  EXPECT_EQ(read_columns(node, 4, 6, ctx), expected(4, 6));
  EXPECT_EQ(calls->size(), 28u + 4u);
}

TEST_F(ColumnPairs, AFailingWholeFoldKeepsNothingAndIsNotRetried) {
  // The 7th input read fails: inside the whole fold of the second request,
  // at a column that request does not need.
  auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16, 6);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  read::Job job(ctx);
  EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  EXPECT_EQ(calls->size(), 4u + 3u + 4u) << "direct, failed whole fold, direct again";
  EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
  EXPECT_EQ(calls->size(), 19u) << "the node is refused: its requests are folded alone";
}

// Reads touching column 5 fail.
class BadColumn final : public storage::ArrayStorage {
 public:
  explicit BadColumn(ArrayStorageAny inner) : inner_(std::move(inner)) {}
  void read_data(Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    if (region[1].start <= 5 && 5 < region[1].end) {
      throw Error(ErrorKind::InvalidArgument, "column 5 is bad");
    }
    inner_.read_data(region, out, ctx);
  }
  std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
  const Dtype& dtype() const override { return inner_.dtype(); }
  storage::ArraySpec spec() const override { return inner_.spec(); }

 private:
  ArrayStorageAny inner_;
};

TEST_F(ColumnPairs, ErrorsAreThoseOfTheRequestAlone) {
  auto [counted, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(),
                           ArrayStorageAny(std::make_shared<const BadColumn>(counted)), axes({0}));
  const auto error_of = [&](storage::ReadContext& ctx) {
    try {
      read_columns(node, 4, 6, ctx);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  storage::ReadContext ctx;
  read::Job job(ctx);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(read_columns(node, 0, 2, ctx), expected(0, 2));
  EXPECT_EQ(calls->size(), 4u + 2u + 4u + 4u) << "one whole fold failed, never tried again";
  EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
  EXPECT_EQ(error_of(ctx), "column 5 is bad");
  storage::ReadContext fresh;
  EXPECT_EQ(error_of(fresh), "column 5 is bad");
}

// Past the memory budget an output is compressed once the requests have
// asked for it more than twice over, and read back from there; one asked for
// whole then is folded straight into the request and compressed from it.
TEST_F(ColumnPairs, OutputsPastTheBudgetAreCompressed) {
  const auto [node, calls] = summed();
  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(6 * 8 - 1);
  read::ReductionOutputs& outputs = job.reduction_outputs();
  for (auto [first, last] : {std::pair{0, 3}, {3, 6}, {2, 4}, {0, 2}, {4, 6}})
    EXPECT_EQ(read_columns(node, first, last, ctx), expected(first, last));
  EXPECT_EQ(outputs.compressed_count(), 0u) << "12 of 6 columns asked for: folded alone";
  EXPECT_EQ(ctx.counts().folded_elements, 8u * 12);
  EXPECT_EQ(read_columns(node, 1, 2, ctx), expected(1, 2));
  EXPECT_EQ(outputs.compressed_count(), 1u);
  EXPECT_EQ(ctx.counts().folded_elements, 8u * (12 + 6));
  const std::size_t calls_then = calls->size();
  for (auto [first, last] : {std::pair{0, 6}, {4, 6}, {1, 5}})
    EXPECT_EQ(read_columns(node, first, last, ctx), expected(first, last));
  EXPECT_EQ(calls->size(), calls_then);
  EXPECT_EQ(outputs.held_bytes(), 0u);

  storage::ReadContext other;
  read::Job other_job(other);
  other_job.set_memory_budget(0);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(read_columns(node, 0, 6, other), expected(0, 6));
  EXPECT_EQ(other_job.reduction_outputs().compressed_count(), 1u);
  EXPECT_EQ(other.counts().folded_elements, 3u * 8 * 6) << "twice alone, once into the temporary";
}

// A compressed output is kept for readers that come back to it (a
// broadcast reads the same part once per step of the walk around it): a
// part read again is decoded once, though each read takes a block whole.
TEST_F(ColumnPairs, PartsOfACompressedOutputReadAgainAreDecodedOnce) {
  const auto [node, calls] = summed();
  storage::ReadContext ctx;
  read::Job job(ctx);
  job.set_memory_budget(0);
  // Compressed once the requests have asked for it more than twice over.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
  ASSERT_EQ(job.reduction_outputs().compressed_count(), 1u);
  const std::uint64_t decoded = ctx.counts().decoded_blocks;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(read_columns(node, 2, 4, ctx), expected(2, 4));
    EXPECT_EQ(read_columns(node, 4, 6, ctx), expected(4, 6));
  }
  EXPECT_LE(ctx.counts().decoded_blocks, decoded + 2);
}

// An output that fits the budget beside the state of a band of its rows,
// but not beside the whole fold's (a variance's moments), is folded band by
// band into memory, with the bits of a whole fold.
TEST_F(ColumnPairs, OutputsWhoseStatePassesTheBudgetAreFoldedInBands) {
  auto [input, calls] = chunked(plain_from(values, kShape), {2, 2}, 16);
  const auto node = reduce(nuv::ops::dispatch_table<"var", 1, red::VarianceArgs>(), input,
                           red::VarianceArgs{{0}, 1.0});
  storage::ReadContext ctx;
  read::Job job(ctx);
  // Six f64 variances, and two columns' moments (16 bytes each) twice over.
  job.set_memory_budget(6 * 8 + 2 * 2 * 16);
  for (auto [first, last] : {std::pair{0, 2}, {2, 4}, {4, 6}, {1, 5}, {0, 6}}) {
    storage::ReadContext alone;
    const IndexRange region[] = {{std::uint64_t(first), std::uint64_t(last)}};
    EXPECT_EQ(read_region(node, region, ctx), read_region(node, region, alone))
        << first << ".." << last;
  }
  EXPECT_EQ(job.reduction_outputs().compressed_count(), 0u);
  EXPECT_EQ(job.reduction_outputs().held_bytes(), 6u * 8);
  EXPECT_EQ(job.reduction_outputs().computed(), 1u);
}

// An output past the small bound read in parts that do not come back (a
// reduction at the root of a chunked read) streams: nothing is kept until a
// request comes back to what was asked before.
TEST(ReductionOutputCache, LargeOutputsAreKeptOnlyForReadsThatComeBack) {
  // 3 Mi columns of i64 sums: 24 MiB of output.
  const std::uint64_t shape[] = {2, std::uint64_t{3} << 20};
  auto [input, calls] = chunked(storage::Scalar::make<std::int8_t>(1, shape), {2, 4096}, 65536);
  const auto node = reduce(nuv::ops::dispatch_table<"sum", 1, red::AxesArgs>(), input, axes({0}));
  storage::ReadContext ctx;
  read::Job job(ctx);
  const auto read = [&](std::uint64_t first, std::uint64_t last) {
    const IndexRange region[] = {{first, last}};
    return items_of<std::int64_t>(read_region(node, region, ctx));
  };
  for (std::uint64_t first : {0, 4096, 8192})
    EXPECT_EQ(read(first, first + 4096), std::vector<std::int64_t>(4096, 2));
  EXPECT_EQ(job.reduction_outputs().computed(), 0u);
  EXPECT_EQ(ctx.counts().folded_elements, 3u * 2 * 4096);
  EXPECT_EQ(read(8000, 8300), std::vector<std::int64_t>(300, 2));
  EXPECT_EQ(job.reduction_outputs().computed(), 1u);
  EXPECT_EQ(job.reduction_outputs().held_bytes(), std::uint64_t{24} << 20);
  const std::size_t after = calls->size();
  EXPECT_EQ(read(0, 4096), std::vector<std::int64_t>(4096, 2));
  EXPECT_EQ(calls->size(), after);
}

}  // namespace
