// The type-erased node: asks its node once for shape, dtype and spec, then
// answers from the cache; copies share the node.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nuv/storage/any.hpp"
#include "nuv/storage/scalar.hpp"
#include "storage_fixtures.hpp"

using namespace nuv;
using namespace nuv::storage;

namespace {

// Records which accessor was asked, in order.
class ProbeNode final : public ArrayStorage {
 public:
  // The node only borrows the log, so the vector has to outlive every handle to the node; the test
  // declares it before the handle for that reason.
  explicit ProbeNode(std::vector<std::string>* log) : log_(log) {}
  void read_data(Region region, std::span<std::byte> out, ReadContext& ctx) const override {
    log_->push_back("read_data");
    inner_.read_data(region, out, ctx);
  }
  std::span<const std::uint64_t> shape() const override {
    // Logged on each call, so a handle that asked the node again instead of using its cache would
    // show up as an extra entry.
    log_->push_back("shape");
    return inner_.shape();
  }
  const Dtype& dtype() const override {
    log_->push_back("dtype");
    return inner_.dtype();
  }
  ArraySpec spec() const override {
    log_->push_back("spec");
    return inner_.spec();
  }

 private:
  std::vector<std::string>* log_;
  // Must stay declared above inner_: members are initialised in declaration order, and the
  // initialiser of inner_ reads this array.
  const std::uint64_t shape_[2] = {3, 4};
  ArrayStorageAny inner_ = Scalar::make<std::int16_t>(-2, shape_);
};

TEST(ArrayStorageAny, AsksShapeDtypeSpecOnceInThatOrder) {
  std::vector<std::string> log;
  const ArrayStorageAny any(std::make_shared<const ProbeNode>(&log));
  // Compared before any accessor is called on the handle, so these three entries can only come
  // from its construction.
  EXPECT_EQ(log, (std::vector<std::string>{"shape", "dtype", "spec"}));
  EXPECT_EQ(any.dim(), (DimDyn{3, 4}));
  EXPECT_EQ(any.dtype().text(), "i16");
  EXPECT_EQ(any.block_shape().size(), 2u);
  EXPECT_EQ(any.spec().block_shape(), any.block_shape());
  // Compares addresses, not contents: the spec handed out must point at the very object
  // codec_spec() refers to.
  EXPECT_EQ(any.spec().codec_spec, &any.codec_spec());
  EXPECT_EQ(log.size(), 3u) << "later accesses read the cache";
  ReadContext ctx;
  // Row 1 and all four columns make 1 * 4 = 4 items, hence the four values of -2 expected.
  const IndexRange region[] = {{1, 2}, {0, 4}};
  EXPECT_EQ(test::read_region(any, region, ctx), test::to_bytes(std::vector<std::int16_t>(4, -2)));
  EXPECT_EQ(log.back(), "read_data");
}

TEST(ArrayStorageAny, CopiesShareTheNodeAndOutliveEachOther) {
  const std::uint64_t shape[] = {5};
  std::optional<ArrayStorageAny> first = Scalar::make<float>(0.5f, shape);
  const ArrayStorageAny second = *first;
  EXPECT_EQ(first->node(), second.node());
  // The count is exact: a handle kept anywhere else, or node() returning a copy of the pointer,
  // would make it 3.
  EXPECT_EQ(second.node().use_count(), 2);
  // Drops the handle the copy was made from; the read below then has to work through the copy
  // alone.
  first.reset();
  EXPECT_EQ(second.node().use_count(), 1);
  ReadContext ctx;
  EXPECT_EQ(test::read_all(second, ctx), test::to_bytes(std::vector<float>(5, 0.5f)));
}

TEST(ArrayStorageAny, LeavesOtherThanCompressedHaveNoCompactView) {
  const std::uint64_t shape[] = {5};
  EXPECT_EQ(Scalar::make<float>(0.5f, shape).as_compact(), nullptr);
  EXPECT_EQ(test::plain_from(std::vector<float>(5), shape).as_compact(), nullptr);
}

}  // namespace
