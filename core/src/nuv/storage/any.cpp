// The type-erased node: asks its node once for shape, dtype and spec.
#include "nuv/storage/any.hpp"

namespace nuv::storage {

namespace {
// Asks the node once for each of shape, dtype and spec, in that order.
DimDyn node_shape(const ArrayStorage& node) {
  return make_dim(node.shape());
}
}  // namespace

ArrayStorageAny::ArrayStorageAny(std::shared_ptr<const ArrayStorage> node)
    : dtype_(Dtype::scalar(DtypeScalarKind::U8)), node_(std::move(node)) {
  shape_ = node_shape(*node_);
  dtype_ = node_->dtype();
  const ArraySpec spec = node_->spec();
  layout_ = *spec.layout;
  codec_spec_ = spec.codec_spec;
}

}  // namespace nuv::storage
