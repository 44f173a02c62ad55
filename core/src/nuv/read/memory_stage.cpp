// Decoding a transposed operand whole, and the node that reads it back.
#include "nuv/read/memory_stage.hpp"

#include <algorithm>
#include <optional>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "nuv/read/chain_levels.hpp"
#include "nuv/read/compose.hpp"
#include "nuv/read/job.hpp"
#include "nuv/read/materialise.hpp"
#include "nuv/read/remap_scatter.hpp"
#include "nuv/shape/nd_copy.hpp"
#include "nuv/storage/index_map.hpp"
#include "nuv/storage/params.hpp"
#include "nuv/util/aligned_vec.hpp"
#include "nuv/util/allocation.hpp"

namespace nuv::read {

using storage::ArrayStorageAny;
using storage::Region;
using storage::RegionVec;

namespace {

// A node's values over one box, row-major, in a copy of their own or in a
// loaned output; reads elsewhere (or, in an output, outside the chunk being
// read) go to the node.
class DecodedPart final : public storage::ArrayStorage {
 public:
  DecodedPart(ArrayStorageAny node, Region box, AlignedBytes values, const OutputLoan* loan)
      : node_(std::move(node)),
        box_(box),
        strides_(storage::contiguous_strides(storage::region_extents(box).span(),
                                             node_.dtype().itemsize())),
        values_(std::move(values)),
        loan_(loan),
        data_(loan_ != nullptr ? loan_->data : values_.data()) {}

  void read_data(Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    // The node itself, not its handle: the handle would come back here.
    if (!inside(region)) return node_.node()->read_data(region, out, ctx);
    storage::check_read_request(region, shape(), dtype(), out);
    const DimDyn out_strides =
        storage::contiguous_strides(storage::region_extents(region).span(), dtype().itemsize());
    copy_out(region, out.data(), out_strides.span());
  }
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         storage::ReadContext& ctx) const override {
    if (!inside(region)) return node_.node()->read_data_strided(region, out, out_strides, ctx);
    copy_out(region, out, out_strides);
    return true;
  }
  std::span<const std::uint64_t> shape() const override { return node_.shape(); }
  const Dtype& dtype() const override { return node_.dtype(); }
  storage::ArraySpec spec() const override { return node_.spec(); }

  std::uint64_t values_held() const { return values_.capacity(); }
  // Its own values, for a caller that holds the only reference to it.
  AlignedBytes take_values() && { return std::move(values_); }

 private:
  static bool within(Region region, Region box) {
    if (region.size() != box.size()) return false;
    for (std::size_t k = 0; k < region.size(); ++k) {
      if (region[k].start > region[k].end || region[k].start < box[k].start ||
          region[k].end > box[k].end) {
        return false;
      }
    }
    return true;
  }
  bool inside(Region region) const {
    return within(region, box_.span()) &&
           (loan_ == nullptr || within(region, loan_->current.span()));
  }
  void copy_out(Region region, std::byte* out, std::span<const std::uint64_t> out_strides) const {
    if (storage::region_nitems(region) == 0) return;
    const std::byte* src = data_;
    for (std::size_t k = 0; k < region.size(); ++k)
      src += (region[k].start - box_[k].start) * strides_[k];
    nd_copy(src, out, storage::region_extents(region).span(), strides_.span(), out_strides,
            dtype().itemsize());
  }

  ArrayStorageAny node_;
  RegionVec box_;
  DimDyn strides_;
  AlignedBytes values_;
  const OutputLoan* loan_;
  const std::byte* data_;
};

// A copied level as a leaf: its reads go to the level's handle, which the
// job hands its copy. Its blocks are those of an array in memory: a view's
// own may be single items, which a plan would count one by one.
class CopiedLevel final : public storage::ArrayStorage {
 public:
  explicit CopiedLevel(ArrayStorageAny level)
      : level_(std::move(level)),
        spec_(storage::default_leaf_spec(level_.shape(), level_.dtype())) {}

  void read_data(Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override {
    level_.read_data(region, out, ctx);
  }
  bool read_data_strided(Region region, std::byte* out, std::span<const std::uint64_t> out_strides,
                         storage::ReadContext& ctx) const override {
    return level_.read_data_strided(region, out, out_strides, ctx);
  }
  std::span<const std::uint64_t> shape() const override { return level_.shape(); }
  const Dtype& dtype() const override { return level_.dtype(); }
  storage::ArraySpec spec() const override { return spec_.spec(); }

 private:
  ArrayStorageAny level_;
  storage::ArraySpecOwned spec_;
};

// Huge pages where the system gives them on request: the copy is written
// across its rows, a 4 KiB page fault for every few lines written otherwise.
constexpr std::uint64_t kHugePageBytes = std::uint64_t{2} << 20;

void ask_for_huge_pages(std::byte* data, std::uint64_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: a refusal leaves ordinary pages.
  if (bytes >= kHugePageBytes)
    madvise(data, bytes / kHugePageBytes * kHugePageBytes, MADV_HUGEPAGE);
#else
  (void)data, (void)bytes;
#endif
}

// A copy starts on a huge page, but a small one takes the usual alignment: a
// 96-byte part of a deep view chain aligned to 2 MiB costs 2 MiB. Copies of
// 128 KiB and more keep the huge page's alignment, which also keeps them out of
// the allocator's heap: a chain with a mean removed at every level allocates
// and frees a copy per level, and 1 MiB copies from the heap fragmented it by
// a copy per level.
constexpr std::uint64_t kSmallCopyBytes = std::uint64_t{128} << 10;

AlignedBytes copy_buffer(std::uint64_t bytes, const char* what) {
  AlignedBytes values = bytes >= kSmallCopyBytes ? AlignedBytes(kHugePageBytes) : AlignedBytes();
  allocating(bytes, what, [&] { values.resize_uninit(bytes); });
  ask_for_huge_pages(values.data(), bytes);
  return values;
}

// Runs `read`, which fills a copy of `bytes`: the copy is held from the
// budget while it is read, so that the reads below it leave room for it.
template <class Read>
void reading_into_copy(storage::ReadContext& ctx, std::uint64_t bytes, Read&& read) {
  std::optional<storage::BudgetLedger::Hold> held;
  if (storage::ReadJob* job = ctx.job())
    held.emplace(job->ledger(), storage::Holding::Stages, bytes);
  read();
}

}  // namespace

std::shared_ptr<const ArrayStorageAny> read_once_in_memory(
    const ArrayStorageAny& node, const ArrayStorageAny& read_as, Region region, std::uint64_t left,
    std::uint64_t& taken, storage::ReadContext& ctx, AlignedBytes spare) {
  const std::uint64_t bytes = storage::region_nitems(region) * node.dtype().itemsize();
  if (bytes == 0 || bytes > left) return nullptr;
  AlignedBytes values = spare.capacity() >= bytes
                            ? std::move(spare)
                            : copy_buffer(bytes, "a copy of an operand read in its sources' order");
  values.resize_uninit(bytes);
  // The stage is read once: the blocks under it stay decoded until it is
  // read, where the budget leaves room beside the copy. Its own walk, in
  // chunks smaller than those blocks, would come back to each of them.
  reading_into_copy(ctx, bytes, [&] {
    const auto read = [&] { materialise(read_as, region, values.span(), ctx); };
    Job* job = Job::running(ctx);
    if (job == nullptr) return read();
    job->within(ctx, {.decoded = decoded_bytes_under(read_as, region).value_or(0)}, read);
  });
  taken = bytes;
  return std::make_shared<const ArrayStorageAny>(
      std::make_shared<const DecodedPart>(node, region, std::move(values), nullptr));
}

AlignedBytes memory_of(std::shared_ptr<const ArrayStorageAny> copy) {
  const auto* part =
      copy != nullptr ? dynamic_cast<const DecodedPart*>(copy->node().get()) : nullptr;
  if (part == nullptr || part->values_held() == 0 || copy.use_count() != 1 ||
      copy->node().use_count() != 1) {
    return AlignedBytes();
  }
  // The only reference: nothing reads the part any more.
  return std::move(const_cast<DecodedPart&>(*part)).take_values();
}

std::shared_ptr<const ArrayStorageAny> over_level_copied(const ArrayStorageAny& level,
                                                         const ArrayStorageAny& below) {
  std::vector<ArrayStorageAny> operands;
  bool found = false;
  for (const ArrayStorageAny* operand : level.operands()) {
    const bool is_below = operand->node() == below.node();
    found = found || is_below;
    operands.push_back(is_below ? storage::make_any<CopiedLevel>(below) : *operand);
  }
  if (!found) return nullptr;
  std::shared_ptr<const storage::ArrayStorage> rebuilt = level.with_operands(operands);
  return rebuilt == nullptr ? nullptr : std::make_shared<const ArrayStorageAny>(std::move(rebuilt));
}

std::shared_ptr<const ArrayStorageAny> decode_in_memory(const ArrayStorageAny& node, Region region,
                                                        std::uint64_t left, std::uint64_t& taken,
                                                        OutputLoan* loan,
                                                        storage::ReadContext& ctx) {
  if (!transposes_rows(node) || region.size() != node.ndim()) return nullptr;
  const Dtype& dtype = node.dtype();
  const std::uint64_t bytes = storage::region_nitems(region) * dtype.itemsize();
  if (bytes == 0) return nullptr;
  const DimDyn strides =
      storage::contiguous_strides(storage::region_extents(region).span(), dtype.itemsize());
  // An output nothing has been written to yet, with room for the operand's
  // items at their own positions, holds them without memory of their own.
  if (loan != nullptr && !loan->lent && !loan->written && loan->itemsize == dtype.itemsize() &&
      std::ranges::equal(loan->region, region)) {
    loan->lent = true;
    read_strided(node, region, loan->data, strides.span(), ctx);
    taken = 0;
    return std::make_shared<const ArrayStorageAny>(
        std::make_shared<const DecodedPart>(node, region, AlignedBytes(), loan));
  }
  if (bytes > left) return nullptr;
  AlignedBytes values = copy_buffer(bytes, "a decoded copy of a transposed operand");
  reading_into_copy(ctx, bytes,
                    [&] { read_strided(node, region, values.data(), strides.span(), ctx); });
  taken = bytes;
  return std::make_shared<const ArrayStorageAny>(
      std::make_shared<const DecodedPart>(node, region, std::move(values), nullptr));
}

}  // namespace nuv::read
