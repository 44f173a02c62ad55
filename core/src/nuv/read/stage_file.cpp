// Temporary stage files: made safely, written and read with positioned I/O.
#include "nuv/read/stage_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nuv/error.hpp"
#include "nuv/read/job.hpp"
#include "nuv/shape/iter/nd.hpp"
#include "nuv/storage/compressed.hpp"
#include "nuv/util/checked.hpp"

namespace nuv::read {

namespace {

std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// "IO error: cannot {what}: <description> (os error N)".
[[noreturn]] void fail(int os_error, std::string_view what) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(os_error, buffer, sizeof buffer);
  throw Error::io(fmt::format("cannot {}: {} (os error {})", what, text, os_error));
}

// O_TMPFILE where the file system has it; else a named file unlinked at once.
int open_unlinked(const std::string& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Only a file system without O_TMPFILE is worth a second try.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  std::string path = dir + "/nuv-stage-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int named = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
  if (named < 0) return -1;
  if (::unlink(name.data()) != 0) {
    const int error = errno;
    ::close(named);
    errno = error;
    return -1;
  }
  return named;
}

}  // namespace

StageFile::StageFile() : directory_(temporary_directory()) {
  fd_ = open_unlinked(directory_);
  if (fd_ < 0) {
    fail(errno, fmt::format("create a temporary file in '{}' to stage a re-layout", directory_));
  }
}

StageFile::~StageFile() {
  ::close(fd_);
}

void StageFile::write(std::uint64_t offset, std::span<const std::byte> bytes) const {
  for (std::uint64_t done = 0; done < bytes.size();) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : ENOSPC,
           fmt::format("write {} bytes to a temporary file in '{}' that stages a re-layout",
                       bytes.size(), directory_));
    }
    done += static_cast<std::uint64_t>(n);
  }
}

void StageFile::read(std::uint64_t offset, std::span<std::byte> out) const {
  read_pieces(offset, {&out, 1});
}

void StageFile::read_pieces(std::uint64_t offset,
                            std::span<const std::span<std::byte>> pieces) const {
  std::vector<iovec> vectors;
  std::uint64_t size = 0;
  for (const auto piece : pieces) {
    vectors.push_back({piece.data(), piece.size()});
    size += piece.size();
  }
  std::span<iovec> left(vectors);
  std::uint64_t at = offset;
  while (!left.empty()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size(), IOV_MAX));
    ssize_t n = ::preadv(fd_, left.data(), count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail(n < 0 ? errno : EIO,
           fmt::format("read {} bytes back from a temporary file in '{}' that stages a re-layout",
                       size, directory_));
    }
    at += static_cast<std::uint64_t>(n);
    // Past the pieces read whole; a piece read in part goes on where it stopped.
    while (n > 0 && static_cast<std::size_t>(n) >= left.front().iov_len) {
      n -= static_cast<ssize_t>(left.front().iov_len);
      left = left.subspan(1);
    }
    if (n > 0) {
      left.front().iov_base = static_cast<std::byte*>(left.front().iov_base) + n;
      left.front().iov_len -= static_cast<std::size_t>(n);
    }
  }
}

StageFileBuilder::StageFileBuilder(std::uint64_t nblocks, std::uint32_t block_size, Dtype dtype)
    : file_(std::make_shared<StageFile>()),
      dtype_(std::move(dtype)),
      nblocks_(nblocks),
      block_size_(block_size) {}

void StageFileBuilder::write_block(std::uint64_t index, std::span<const std::byte> block) {
  if (index >= nblocks_) contract_violation("block number beyond the stage");
  file_->write(index * block.size(), block);
}

storage::BlockTable StageFileBuilder::finalize() && {
  return storage::BlockTable(std::move(file_), nblocks_, block_size_, std::move(dtype_));
}

namespace {

// A stage's chunk no budget cuts smaller: as a walk's own chunks, it is
// what reading at all takes.
constexpr std::uint64_t kWorkingChunkBytes = std::uint64_t{16} << 20;

// The bytes of one chunk of `plan`: the buffer its walk reads into.
std::uint64_t chunk_bytes(const storage::CompactionPlan& plan, std::uint64_t itemsize) {
  return saturating_mul(product_or_raise(plan.chunk_shape, "chunk element count"), itemsize);
}

// The plan's chunks cut, outermost walk axis first, to at most `room` bytes
// (one block at least): a source whose blocks are large (a reduction's
// result folded whole) would be read into one buffer the size of the array.
storage::CompactionPlan with_chunks_within(const storage::CompactionPlan& planned,
                                           std::uint64_t itemsize, std::uint64_t room,
                                           std::span<const std::uint64_t> order) {
  storage::CompactionPlan plan = planned;
  for (std::size_t i = 0; i < plan.chunk_blocks.size(); ++i) {
    const std::size_t k = order.empty() ? i : static_cast<std::size_t>(order[i]);
    while (plan.chunk_blocks[k] > 1 && chunk_bytes(plan, itemsize) > room) {
      DimDyn blocks = plan.chunk_blocks;
      blocks[k] = ceil_div(blocks[k], 2);
      plan.set_chunk_blocks(blocks.span());
    }
  }
  return plan;
}

}  // namespace

storage::ArrayStorageAny stage_blocks(const storage::ArrayStorageAny& source,
                                      const storage::CompactionPlan& planned,
                                      storage::ReadContext& ctx,
                                      std::span<const std::uint64_t> order) {
  StageFileBuilder file(planned.nblocks, planned.block_elements, source.dtype());
  const std::uint64_t itemsize = source.dtype().itemsize();
  // The chunk buffer is held beside what the job's reads hold: past a read's
  // working size, at most half of what they leave, and on the ledger as far
  // as the budget goes.
  Job* job = Job::running(ctx);
  const storage::CompactionPlan plan =
      job == nullptr
          ? planned
          : with_chunks_within(planned, itemsize,
                               std::max(job->ledger().left() / 2, kWorkingChunkBytes), order);
  const auto write = [&] { storage::write_compacted_blocks(source, plan, ctx, file, order); };
  if (job == nullptr) {
    write();
  } else {
    job->within(ctx, {.state = std::min(chunk_bytes(plan, itemsize), job->ledger().left())}, write);
  }
  return storage::make_any<storage::Compact>(
      std::move(file).finalize(), plan.shape,
      storage::ArraySpecOwned(storage::CodecSpec{plan.block_size, plan.read_size, plan.codec},
                              storage::BlockLayout{plan.block_shape, plan.block_shape_tag}));
}

StagedRows::StagedRows(std::shared_ptr<const StageFile> file,
                       std::span<const std::uint64_t> shape, Dtype dtype, storage::ArraySpec spec)
    : file_(std::move(file)), shape_(make_dim(shape)), dtype_(std::move(dtype)), spec_(spec) {}

void StagedRows::read_data(storage::Region region, std::span<std::byte> out,
                           storage::ReadContext& ctx) const {
  if (storage::check_read_request(region, shape_.span(), dtype_, out) == 0) return;
  const DimDyn strides = storage::contiguous_strides(storage::region_extents(region).span(),
                                                     dtype_.itemsize());
  read_data_strided(region, out.data(), strides.span(), ctx);
}

bool StagedRows::read_data_strided(storage::Region region, std::byte* out,
                                   std::span<const std::uint64_t> out_strides,
                                   storage::ReadContext&) const {
  const std::size_t n = shape_.size();
  const std::uint64_t itemsize = dtype_.itemsize();
  if (storage::region_nitems(region) == 0) return true;
  // A run: the axes from `first` on, all whole past it, contiguous in `out`.
  std::size_t first = n;
  std::uint64_t run = itemsize;
  while (first > 0) {
    const std::size_t a = first - 1;
    if (region[a].len() > 1 && out_strides[a] != run) break;
    run *= region[a].len();
    --first;
    if (region[a].len() != shape_[a]) break;
  }
  if (first == n) return false;  // items scattered apart in `out`
  const DimDyn file_strides = storage::contiguous_strides(shape_.span(), itemsize);
  std::uint64_t base = 0;
  for (std::size_t a = 0; a < n; ++a)
    base += region[a].start * file_strides[a];
  const storage::Region outer = region.first(first);
  NdIter at(storage::region_starts(outer).span(), storage::region_ends(outer).span());
  while (at.next()) {
    std::uint64_t offset = base, to = 0;
    for (std::size_t a = 0; a < first; ++a) {
      offset += (at.index()[a] - region[a].start) * file_strides[a];
      to += (at.index()[a] - region[a].start) * out_strides[a];
    }
    file_->read(offset, {out + to, run});
  }
  return true;
}

}  // namespace nuv::read
