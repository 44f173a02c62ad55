// The ReadContext class.
#include "codec.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "records/types.hpp"
#include "util/error.hpp"

namespace nuv::py {

// Wraps a heap-allocated ContextCell in a Python object and supplies helpers that run_on_context
// uses around a job. The class object is built from a static spec on the first read_context_type
// call, and construction from Python and new_read_context both go through read_context_new. For a
// job on such an object, check_not_reentered runs before the cell's lock is taken; ExplainedCall
// then attaches a plan to the core context and detaches it when the call ends.
extern const std::source_location read_context_type_source;

const char* const read_context_doc =
    "ReadContext()\n--\n\n"
    "Reusable reading state: scratch buffers and a zstd decompression context.\n\n"
    "Every read (`Array.numpy`, indexing, `compact`) needs such a state. A call made\n"
    "without `context=` builds a fresh one and throws it away afterwards; passing the\n"
    "same ReadContext to many calls keeps its buffers warm, which pays off for many\n"
    "small reads. A context may be shared between threads: calls that use it run one\n"
    "after another, while calls with different contexts run in parallel.";

namespace {

PyObject* read_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> Ref {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      raise(PyExc_TypeError, "ReadContext() takes no arguments");
    }
    // Made before the Python object, so that if this throws there is no half-built object whose
    // dealloc would destroy a unique_ptr never constructed.
    auto cell = std::make_unique<ContextCell>();
    Ref self = checked(type->tp_alloc(type, 0));
    new (&reinterpret_cast<PyReadContext*>(self.get())->cell)
        std::unique_ptr<ContextCell>(std::move(cell));
    return self;
  });
}

void read_context_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyReadContext*>(self)->cell.~unique_ptr();
  type->tp_free(self);
  // An instance of a heap type holds a reference to its type; it is dropped last, after tp_free
  // has been reached through the type.
  Py_DECREF(type);
}

PyType_Slot read_context_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(read_context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(read_context_dealloc)},
    {Py_tp_doc, const_cast<char*>(read_context_doc)},
    {0, nullptr},
};

PyType_Spec read_context_spec = {
    "nuv.ReadContext",  sizeof(PyReadContext), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    read_context_slots,
};

PyTypeObject* type_object = nullptr;

constexpr std::array kMethods{records::MethodRecord{"__new__",
                                                    {},
                                                    records::read_context_class,
                                                    {&read_context_doc, nullptr},
                                                    records::MethodKind::Constructor}};
std::span<const records::GetterRecord> no_getters() {
  return {};
}
std::span<const records::MethodRecord> methods() {
  return kMethods;
}

constinit records::ClassRecord class_record{
    "nuv", "ReadContext", {&read_context_doc, nullptr}, 0, read_context_type};
constinit records::MethodsRecord methods_record{read_context_type, no_getters, methods,
                                                &read_context_type_source};
const records::Pushed<records::ClassRecord> class_pushed{class_record};
const records::Pushed<records::MethodsRecord> methods_pushed{methods_record};

}  // namespace

NUV_STUB_SOURCE(read_context_type)
PyTypeObject* read_context_type() {
  if (type_object == nullptr) {
    // If creation fails, the throw comes before the assignment, so type_object stays null and a
    // later call tries again.
    type_object =
        reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&read_context_spec)).release());
  }
  return type_object;
}

Ref new_read_context() {
  PyTypeObject* type = read_context_type();
  // read_context_new reads the size of args unchecked, so it needs a real tuple, even an empty
  // one; only kwargs may be null.
  const Ref no_args = checked(PyTuple_New(0));
  return checked(read_context_new(type, no_args.get(), nullptr));
}

ExplainedCall::ExplainedCall(storage::ReadContext& ctx, const char* call) : ctx_(ctx), call_(call) {
  const char* explain = std::getenv("NUV_EXPLAIN");
  // Returning here leaves plan_ empty, which turns finish and the destructor into no-ops. The
  // comparison is by exact text: "0" switches the plan off, "00" or "false" switches it on.
  if (explain == nullptr || *explain == '\0' || std::string_view(explain) == "0") return;
  ctx_.set_plan(&plan_.emplace());
}

ExplainedCall::~ExplainedCall() {
  if (!plan_) return;
  // The context can outlive this call, so it must drop its pointer before plan_ is destroyed.
  ctx_.set_plan(nullptr);
  const std::string text = plan_->explain(call_);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void check_not_reentered(ContextCell& cell) {
  // Sound without the lock: only this thread ever stores its own id, and the idle value, a default
  // id, equals no running thread's.
  if (cell.owner.load() == std::this_thread::get_id()) {
    raise(PyExc_RuntimeError, "ReadContext is already in use by this thread");
  }
}

}  // namespace nuv::py
