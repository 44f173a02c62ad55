// Archives from Python: paths are read and written without the GIL; file-like
// objects are driven through adapters that hold it and turn their exceptions
// into stream failures.
#include "archive.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "array.hpp"
#include "codec.hpp"
#include "nuv/archive/array.hpp"
#include "stubs/source.hpp"
#include "util/args.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/gil.hpp"
#include "util/interrupt.hpp"
#include "util/numpy_api.hpp"
#include "util/params.hpp"

namespace nuv::py {

namespace {

using archive::StreamError;
using archive::Validation;
using archive::Whence;

// The pending Python exception as a stream failure ("ValueError: closed file").
[[noreturn]] void throw_pending_as_io() {
  throw StreamError(take_pending_text());
}

// Calls a method object; a Python exception becomes a stream failure.
Ref call(PyObject* method, std::initializer_list<PyObject*> args) {
  PyObject* argv[2] = {nullptr, nullptr};
  std::size_t n = 0;
  for (PyObject* a : args)
    argv[n++] = a;
  PyObject* result = PyObject_Vectorcall(method, argv, n, nullptr);
  if (result == nullptr) throw_pending_as_io();
  return Ref::steal(result);
}

std::uint64_t position_from(const Ref& result, PyObject* tell) {
  Ref position = result.get() == Py_None ? call(tell, {}) : result;
  try {
    return extract_int<std::uint64_t>(position.get());
  } catch (const PyErrorSet&) {
    throw_pending_as_io();
  }
}

std::uint64_t seek_object(PyObject* seek, PyObject* tell, std::int64_t offset, int whence) {
  const Ref py_offset = checked(PyLong_FromLongLong(offset));
  const Ref py_whence = checked(PyLong_FromLong(whence));
  return position_from(call(seek, {py_offset.get(), py_whence.get()}), tell);
}

class PyReader final : public archive::ByteSource {
 public:
  PyReader(Ref read, Ref seek, Ref tell)
      : read_(std::move(read)), seek_(std::move(seek)), tell_(std::move(tell)) {}

  std::size_t read(std::span<std::byte> out) override {
    const Ref n = checked(PyLong_FromSize_t(out.size()));
    const Ref result = call(read_.get(), {n.get()});
    PyObject* r = result.get();
    if (r == Py_None) return 0;
    if (PyBytes_Check(r)) return copy_out(PyBytes_AS_STRING(r), PyBytes_GET_SIZE(r), out);
    if (PyByteArray_Check(r)) {
      return copy_out(PyByteArray_AS_STRING(r), PyByteArray_GET_SIZE(r), out);
    }
    if (PyUnicode_Check(r)) throw StreamError("TypeError: read() returned str, expected bytes");
    try {
      const Py_ssize_t size = PySequence_Size(r);
      if (size < 0) throw PyErrorSet{};
      if (static_cast<std::size_t>(size) > out.size()) too_many();
      for (Py_ssize_t i = 0; i < size; ++i) {
        const Ref item = checked(PySequence_GetItem(r, i));
        const auto value = extract_int<std::uint32_t>(item.get());
        if (value > 255) raise(PyExc_ValueError, "byte must be in range(0, 256)");
        out[static_cast<std::size_t>(i)] = static_cast<std::byte>(value);
      }
      return static_cast<std::size_t>(size);
    } catch (const PyErrorSet&) {
      throw_pending_as_io();
    }
  }

  void seek_relative(std::int64_t delta) override {
    seek_object(seek_.get(), tell_.get(), delta, 1);
  }

 private:
  [[noreturn]] static void too_many() {
    throw StreamError("read() returned more bytes than requested");
  }
  static std::size_t copy_out(const char* data, Py_ssize_t size, std::span<std::byte> out) {
    if (static_cast<std::size_t>(size) > out.size()) too_many();
    if (size != 0) std::memcpy(out.data(), data, static_cast<std::size_t>(size));
    return static_cast<std::size_t>(size);
  }

  Ref read_, seek_, tell_;
};

class PyWriter final : public archive::ByteSink {
 public:
  PyWriter(Ref write, Ref seek, Ref tell, Ref flush)
      : write_(std::move(write)),
        seek_(std::move(seek)),
        tell_(std::move(tell)),
        flush_(std::move(flush)) {}

  std::size_t write(std::span<const std::byte> bytes) override {
    // A bytes copy rather than a view of our buffer: a writer that keeps the
    // object (or anything derived from it) can then never see freed memory.
    const Ref data = checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<Py_ssize_t>(bytes.size())));
    PyObject* arg = data.get();
    PyObject* result = PyObject_Vectorcall(write_.get(), &arg, 1, nullptr);
    std::optional<std::string> failure;
    if (result == nullptr) failure = take_pending_text();
    const Ref owned = Ref::steal_nullable(result);
    if (failure) throw StreamError(std::move(*failure));
    if (owned.get() == Py_None) return bytes.size();
    std::uint64_t count;
    try {
      count = extract_int<std::uint64_t>(owned.get());
    } catch (const PyErrorSet&) {
      throw_pending_as_io();
    }
    if (count > bytes.size()) throw StreamError("write() reported more bytes than it was given");
    return static_cast<std::size_t>(count);
  }

  void flush() override {
    if (flush_) call(flush_.get(), {});
  }

  std::uint64_t seek(std::int64_t offset, Whence whence) override {
    return seek_object(seek_.get(), tell_.get(), offset, static_cast<int>(whence));
  }

 private:
  Ref write_, seek_, tell_, flush_;
};

// ---- arguments

// os.fspath(obj) when that gives a str; anything else is no path.
std::optional<Ref> as_path(PyObject* obj) {
  PyObject* result = PyOS_FSPath(obj);
  if (result == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref path = Ref::steal(result);
  if (!PyUnicode_Check(path.get())) return std::nullopt;
  return path;
}

std::string encode_path(PyObject* path) {
  const Ref encoded = checked(PyUnicode_EncodeFSDefault(path));
  const std::string out(PyBytes_AS_STRING(encoded.get()),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
  // The system call would stop at a NUL and open another file.
  if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return out;
}

// The attribute, or an empty Ref when it is missing; other lookup errors propagate.
Ref optional_attr(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value != nullptr) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrorSet{};
  PyErr_Clear();
  return Ref();
}

Ref required_method(PyObject* obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value == nullptr) {
    PyErr_Clear();
    raise(PyExc_TypeError, "Object must have a '{}' method", name);
  }
  return Ref::steal(value);
}

bool extract_flag(PyObject* obj, const char* name) {
  if (obj == nullptr) return false;
  if (PyBool_Check(obj)) return obj == Py_True;
  if (PyArray_IsScalar(obj, Bool)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw PyErrorSet{};
    return truth != 0;
  }
  converting_argument(name, [&] {
    raise(PyExc_TypeError, "argument '{}' must be bool, not {}", name, Py_TYPE(obj)->tp_name);
  });
  throw PyErrorSet{};
}

std::optional<std::uint64_t> extract_count(PyObject* obj, const char* name) {
  if (none_as_absent(obj) == nullptr) return std::nullopt;
  return converting_argument(name, [&] { return extract_int<std::uint64_t>(obj); });
}

// A failure of a file operation that the entry point performs itself; it
// becomes the system's own OSError once the GIL is held again.
struct OsFailure {
  int errnum;
  std::string detail;
};

template <class F>
decltype(auto) own_file_operation(F&& op) {
  try {
    return op();
  } catch (const StreamError& e) {
    throw OsFailure{e.os_error(), e.detail()};
  }
}

[[noreturn]] void raise_os_failure(const OsFailure& failure, PyObject* path) {
  if (failure.errnum != 0) {
    errno = failure.errnum;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  } else {
    PyErr_SetString(PyExc_OSError, failure.detail.c_str());
  }
  throw PyErrorSet{};
}

// Runs `job` on the given context (or a fresh one) with the GIL held. The
// lock is taken without the GIL, so a thread waiting for the context never
// holds up the interpreter.
template <class Job>
void run_with_gil(PyObject* context, Job&& job) {
  if (context == nullptr) {
    codec::ReadContext fresh;
    const codec::ReadContext::Job scope(fresh);
    job(fresh);
    return;
  }
  const Ref keep = Ref::borrow(context);
  ContextCell& cell = *reinterpret_cast<PyReadContext*>(context)->cell;
  check_not_reentered(cell);
  {
    WithoutGil released;
    cell.mutex.lock();
  }
  std::lock_guard lock(cell.mutex, std::adopt_lock);
  cell.owner = std::this_thread::get_id();
  struct ClearOwner {
    ContextCell& cell;
    ~ClearOwner() { cell.owner = std::thread::id{}; }
  } clear{cell};
  const codec::ReadContext::Job scope(cell.context);
  job(cell.context);
}

// ---- read_array

Ref read_array(PyObject* path_or_reader, PyObject* params, PyObject* offset_arg, PyObject* len_arg,
               PyObject* mmap_arg, PyObject* validation_arg) {
  check_optional_type(params, &PyDict_Type, "params", "dict");
  const std::optional<std::uint64_t> offset = extract_count(offset_arg, "offset");
  const std::optional<std::uint64_t> len = extract_count(len_arg, "len");
  const bool mmap = extract_flag(mmap_arg, "mmap");
  check_optional_type(validation_arg, &PyUnicode_Type, "validation", "str");

  storage::ArrayParams resolved = resolve_array_params(none_as_absent(params));
  const std::optional<Ref> path = as_path(path_or_reader);
  std::optional<PyReader> reader;
  if (!path) {
    if (!optional_attr(path_or_reader, "read")) {
      raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'read' method");
    }
    Ref read = required_method(path_or_reader, "read");
    Ref seek = required_method(path_or_reader, "seek");
    Ref tell = required_method(path_or_reader, "tell");
    reader.emplace(std::move(read), std::move(seek), std::move(tell));
  }
  Validation validation = Validation::Strict;
  if (PyObject* v = none_as_absent(validation_arg)) {
    const std::string text = extract_str(v);
    if (text == "minimal") {
      validation = Validation::Minimal;
    } else if (text != "strict") {
      raise(PyExc_ValueError, "invalid validation value: '{}'", text);
    }
  }

  if (reader) {
    if (offset) raise(PyExc_ValueError, "offset is not supported for file-like readers");
    if (mmap) raise(PyExc_ValueError, "mmap=True is not supported for file-like readers");
    return wrap_array(
        nuv::Array(archive::read_from(*reader, len, std::move(resolved), validation)));
  }

  const std::string file = encode_path(path->get());
  std::optional<storage::ArrayStorageAny> result;
  bool out_of_bounds = false;
  try {
    run_interruptible([&] {
      const std::uint64_t start = offset.value_or(0);
      std::uint64_t length;
      if (len) {
        length = *len;
      } else {
        const std::uint64_t size = own_file_operation([&] { return archive::file_size(file); });
        out_of_bounds = size < start;
        length = out_of_bounds ? 0 : size - start;
      }
      if (!out_of_bounds) {
        result = mmap ? archive::read_from_file_mmap(file, start, length, std::move(resolved),
                                                     validation)
                      : archive::read_from_file_section(file, start, length, std::move(resolved),
                                                        validation);
      }
    });
  } catch (const OsFailure& failure) {
    raise_os_failure(failure, path->get());
  }
  if (out_of_bounds) raise(PyExc_ValueError, "offset is out of bounds");
  return wrap_array(nuv::Array(std::move(*result)));
}

// ---- write_array

Ref write_array(PyObject* array, PyObject* path_or_writer, PyObject* append_arg, PyObject* params,
                PyObject* context) {
  if (!is_array(array)) {
    converting_argument("array", [&] {
      raise(PyExc_TypeError, "argument 'array' must be Array, not {}", Py_TYPE(array)->tp_name);
    });
  }
  const bool append = extract_flag(append_arg, "append");
  check_optional_type(params, &PyDict_Type, "params", "dict");
  check_optional_type(context, read_context_type(), "context", "ReadContext");
  context = none_as_absent(context);

  const std::optional<Ref> path = as_path(path_or_writer);
  std::optional<PyWriter> writer;
  if (!path) {
    if (!optional_attr(path_or_writer, "write")) {
      raise(PyExc_TypeError, "Expected a file path or a file-like object with a 'write' method");
    }
    Ref write = required_method(path_or_writer, "write");
    Ref seek = required_method(path_or_writer, "seek");
    Ref tell = required_method(path_or_writer, "tell");
    Ref flush = Ref::steal_nullable(PyObject_GetAttrString(path_or_writer, "flush"));
    if (!flush) PyErr_Clear();
    writer.emplace(std::move(write), std::move(seek), std::move(tell), std::move(flush));
  }
  storage::ArrayParams resolved = resolve_array_params(none_as_absent(params));
  const nuv::Array source = core_array(array);

  if (writer) {
    archive::BufferedSink stream(*writer);
    run_with_gil(context, [&](codec::ReadContext& ctx) {
      archive::write_to_with(source, stream, std::move(resolved), ctx);
      try {
        stream.flush();
      } catch (const StreamError& e) {
        raise_os_failure(OsFailure{e.os_error(), e.detail()}, nullptr);
      }
    });
    return Ref::borrow(Py_None);
  }

  const std::string file = encode_path(path->get());
  try {
    run_without_gil(context, [&](codec::ReadContext& ctx) {
      archive::File out = own_file_operation([&] {
        if (!append) return archive::File::create_new(file);
        archive::File f = archive::File::open_append(file);
        f.seek(0, Whence::End);
        return f;
      });
      archive::BufferedSink stream(out);
      archive::write_to_with(source, stream, std::move(resolved), ctx);
      own_file_operation([&] {
        stream.flush();
        out.close();
      });
    });
  } catch (const OsFailure& failure) {
    raise_os_failure(failure, path->get());
  }
  return Ref::borrow(Py_None);
}

PyObject* py_read_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<6> signature{"read_array",
                                        {{{"path_or_reader", true},
                                          {"params", false, true},
                                          {"offset", false, true},
                                          {"len", false, true},
                                          {"mmap", false, true},
                                          {"validation", false, true}}}};
    const auto [source, params, offset, len, mmap, validation] =
        signature.bind(args, nargs, kwnames);
    return read_array(source, params, offset, len, mmap, validation);
  });
}

PyObject* py_write_array(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] {
    static const Signature<5> signature{"write_array",
                                        {{{"array", true},
                                          {"path_or_writer", true},
                                          {"append", false, true},
                                          {"params", false, true},
                                          {"context", false, true}}}};
    const auto [array, target, append, params, context] = signature.bind(args, nargs, kwnames);
    return write_array(array, target, append, params, context);
  });
}

}  // namespace

PyObject* array_write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded([&] {
    static const Signature<4> signature{"write_to",
                                        {{{"path_or_writer", true},
                                          {"append", false, true},
                                          {"params", false, true},
                                          {"context", false, true}}}};
    const auto [target, append, params, context] = signature.bind(args, nargs, kwnames);
    return write_array(self, target, append, params, context);
  });
}

const char* const kArrayWriteToDoc =
    "write_to($self, path_or_writer, *, append=False, params=None, context=None)\n--\n\n"
    "Writes this array as one archive; see `nuv.write_array`.";

NUV_STUB_SOURCE(read_array_def)
PyMethodDef read_array_def = {
    "read_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_read_array)),
    METH_FASTCALL | METH_KEYWORDS,
    "read_array(path_or_reader, *, params=None, offset=None, len=None, mmap=False, "
    "validation=None)\n--\n\n"
    "Loads one archive (.nuv) into a compressed Array, without decoding any block.\n\n"
    "`path_or_reader` is a file path or a seekable file-like object with read, seek\n"
    "and tell, positioned at the archive's first byte. For a path, `offset` and\n"
    "`len` select the archive's bytes in the file (default: from 0 to the end), and\n"
    "`mmap=True` maps the file instead of reading it, so blocks are paged in when\n"
    "they are read. For a file-like object `len` bounds the archive; `offset` and\n"
    "`mmap` are refused. `validation` is None or \"strict\" (every check, including\n"
    "each block's location) or \"minimal\" (the checks of constant cost). `params`\n"
    "sets the read size and codec used by later reads and re-encoding; the block\n"
    "shape is always the file's. The GIL is released while a path is read.\n\n"
    "Example:\n\n"
    "    >>> nuv.write_array(nuv.asarray(numpy.arange(6.0)), \"a.nuv\")\n"
    "    >>> nuv.read_array(\"a.nuv\")[2:4]\n"
    "    array([2., 3.])"};

NUV_STUB_SOURCE(write_array_def)
PyMethodDef write_array_def = {
    "write_array", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_write_array)),
    METH_FASTCALL | METH_KEYWORDS,
    "write_array(array, path_or_writer, *, append=False, params=None, context=None)\n--\n\n"
    "Writes an Array as one archive (.nuv), encoding its blocks as they are read.\n\n"
    "`path_or_writer` is a file path or a seekable file-like object with write,\n"
    "seek and tell (and optionally flush); the archive starts at its current\n"
    "position. A path must not exist unless `append=True`, which adds the archive\n"
    "at the end of the file (created if missing); `append` is ignored for file-like\n"
    "objects. `params` sets the block layout and codec as for `nuv.compact`;\n"
    "`context` is an optional ReadContext used to read the array. The GIL is\n"
    "released while a path is written.\n\n"
    "Example:\n\n"
    "    >>> buffer = io.BytesIO()\n"
    "    >>> nuv.write_array(nuv.asarray(numpy.zeros((4, 4))), buffer)\n"
    "    >>> _ = buffer.seek(0)\n"
    "    >>> nuv.read_array(buffer).shape\n"
    "    (4, 4)"};

}  // namespace nuv::py
