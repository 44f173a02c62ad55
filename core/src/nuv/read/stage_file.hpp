// The storage of a planned read's stage: blocks kept unencoded in an unlinked
// temporary file, so that a stage of any size holds no memory of the
// process's own and costs about a copy each way.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "nuv/storage/block.hpp"
#include "nuv/storage/any.hpp"
#include "nuv/storage/compaction.hpp"
#include "nuv/storage/core.hpp"

namespace nuv::read {

class StageFile final : public storage::RawBlockSource {
 public:
  // An empty file in $TMPDIR (else /tmp), readable by this process alone and
  // gone from the file system from the start. Throws Io naming the directory
  // when no file can be made there.
  StageFile();
  ~StageFile() override;
  StageFile(const StageFile&) = delete;
  StageFile& operator=(const StageFile&) = delete;

  // Throws Io naming the directory and the size when the bytes cannot all
  // be written (a full disk) or read back.
  void write(std::uint64_t offset, std::span<const std::byte> bytes) const;
  void read(std::uint64_t offset, std::span<std::byte> out) const override;
  void read_pieces(std::uint64_t offset,
                   std::span<const std::span<std::byte>> pieces) const override;

  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  int fd_ = -1;
};

// Hands compaction's blocks, unencoded, to their places in a stage file.
class StageFileBuilder final : public storage::BlockTableBuilder {
 public:
  StageFileBuilder(std::uint64_t nblocks, std::uint32_t block_size, Dtype dtype);
  bool takes_raw_blocks() const override { return true; }
  void write_block(std::uint64_t index, std::span<const std::byte> block) override;
  storage::BlockTable finalize() &&;

 private:
  std::shared_ptr<StageFile> file_;
  Dtype dtype_;
  std::uint64_t nblocks_;
  std::uint32_t block_size_;
};

// `source` laid out as `plan` says, its blocks unencoded in a stage file: a
// copy of any size that holds no memory of the process's own, and costs a
// copy in and one out, not an encode and a decode. The chunks are walked in
// `order` (storage::write_compacted_blocks). Throws Io where the file cannot
// be made or written.
storage::ArrayStorageAny stage_blocks(const storage::ArrayStorageAny& source,
                                      const storage::CompactionPlan& plan,
                                      storage::ReadContext& ctx,
                                      std::span<const std::uint64_t> order = {});

// Values of `shape` written row-major to a stage file (whole leading rows at
// a time, by whoever made it), read back a run of rows at a time.
class StagedRows final : public storage::ArrayStorage {
 public:
  StagedRows(std::shared_ptr<const StageFile> file, std::span<const std::uint64_t> shape,
             Dtype dtype, storage::ArraySpec spec);

  void read_data(storage::Region region, std::span<std::byte> out,
                 storage::ReadContext& ctx) const override;
  // Runs go straight to `out` where its strides keep them whole.
  bool read_data_strided(storage::Region region, std::byte* out,
                         std::span<const std::uint64_t> out_strides,
                         storage::ReadContext& ctx) const override;
  std::span<const std::uint64_t> shape() const override { return shape_.span(); }
  const Dtype& dtype() const override { return dtype_; }
  storage::ArraySpec spec() const override { return spec_; }

 private:
  std::shared_ptr<const StageFile> file_;
  DimDyn shape_;
  Dtype dtype_;
  storage::ArraySpec spec_;
};

}  // namespace nuv::read
