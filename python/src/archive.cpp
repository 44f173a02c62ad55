// Archives from Python: paths are read and written without the GIL; file-like
// objects are driven through adapters that hold it and turn their exceptions
// into stream failures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "array.hpp"
#include "codec.hpp"
#include "nuv/archive/array.hpp"
#include "nuv/archive/dtype.hpp"
#include "nuv/archive/file_target.hpp"
#include "params.hpp"
#include "records/operation.hpp"
#include "util/args.hpp"
#include "util/convert.hpp"
#include "util/error.hpp"
#include "util/interrupt.hpp"
#include "util/numpy_api.hpp"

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

// Memory that write() sees through a read-only memoryview. It counts the
// buffers exported from it, so the writer can tell after the call whether
// anything the object kept (the view still exported, a slice of it, an array
// over it) points into it; such a block is left to Python, which frees it
// with its last export, and writing goes on in a fresh one.
struct ViewedBlock {
  PyObject_HEAD std::byte* data;
  Py_ssize_t capacity;
  Py_ssize_t length;  // bytes the next export shows
  Py_ssize_t exports;
};

int viewed_block_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  auto* block = reinterpret_cast<ViewedBlock*>(self);
  if (PyBuffer_FillInfo(view, self, block->data, block->length, 1, flags) < 0) return -1;
  std::atomic_ref(block->exports).fetch_add(1);
  return 0;
}

void viewed_block_releasebuffer(PyObject* self, Py_buffer*) {
  std::atomic_ref(reinterpret_cast<ViewedBlock*>(self)->exports).fetch_sub(1);
}

void viewed_block_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::free(reinterpret_cast<ViewedBlock*>(self)->data);
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot viewed_block_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(viewed_block_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(viewed_block_releasebuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(viewed_block_dealloc)},
    {0, nullptr},
};

PyType_Spec viewed_block_spec = {
    "nuv._ViewedBlock",
    sizeof(ViewedBlock),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    viewed_block_slots,
};

PyTypeObject* viewed_block_type = nullptr;

// A block holding a copy of `bytes`: `current` when it is free and large
// enough, else a new one that replaces it.
ViewedBlock& fill_block(Ref& current, std::span<const std::byte> bytes) {
  const auto n = static_cast<Py_ssize_t>(bytes.size());
  auto* block = reinterpret_cast<ViewedBlock*>(current.get());
  if (block == nullptr || block->capacity < n) {
    if (viewed_block_type == nullptr) {
      viewed_block_type =
          reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&viewed_block_spec)).release());
    }
    Ref fresh = checked(viewed_block_type->tp_alloc(viewed_block_type, 0));
    block = reinterpret_cast<ViewedBlock*>(fresh.get());
    // At least the buffered writer's size, so small writes share one block.
    const std::size_t capacity = std::max(bytes.size(), archive::kStreamBufferSize);
    block->data = static_cast<std::byte*>(std::malloc(capacity));
    if (block->data == nullptr) throw std::bad_alloc();
    block->capacity = static_cast<Py_ssize_t>(capacity);
    current = std::move(fresh);
  }
  if (n != 0) std::memcpy(block->data, bytes.data(), bytes.size());
  block->length = n;
  return *block;
}

class PyWriter final : public archive::ByteSink {
 public:
  PyWriter(Ref write, Ref seek, Ref tell, Ref flush)
      : write_(std::move(write)),
        seek_(std::move(seek)),
        tell_(std::move(tell)),
        flush_(std::move(flush)) {}

  std::size_t write(std::span<const std::byte> bytes) override {
    std::optional<std::string> failure;
    Ref result;
    try {
      ViewedBlock& block = fill_block(block_, bytes);
      const Ref view = checked(PyMemoryView_FromObject(block_.get()));
      PyObject* arg = view.get();
      result = Ref::steal_nullable(PyObject_Vectorcall(write_.get(), &arg, 1, nullptr));
      if (!result) failure = take_pending_text();
      // A view the object still exports refuses release(); the count below
      // sees that, and slices, which release() does not refuse.
      if (!Ref::steal_nullable(PyObject_CallMethod(view.get(), "release", nullptr))) PyErr_Clear();
      if (std::atomic_ref(block.exports).load() != 0) block_ = Ref();
    } catch (const PyErrorSet&) {
      throw_pending_as_io();
    }
    if (failure) throw StreamError(std::move(*failure));
    if (result.get() == Py_None) return bytes.size();
    std::uint64_t count;
    try {
      count = extract_int<std::uint64_t>(result.get());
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
  Ref block_;  // the ViewedBlock reused between writes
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

// Raises the exception being handled (an OsFailure as the system's OSError,
// anything else as at every entry point) with the notes that are not empty.
[[noreturn]] void raise_current_with_notes(PyObject* path,
                                           std::initializer_list<std::string_view> notes) {
  try {
    throw;
  } catch (const OsFailure& failure) {
    try {
      raise_os_failure(failure, path);
    } catch (const PyErrorSet&) {
    }
  } catch (...) {
    set_from_current_exception();
  }
  for (const std::string_view note : notes)
    if (!note.empty()) add_note_to_pending(note);
  throw PyErrorSet{};
}

// ---- read_array

// How notes name the archive read from `source`: by the path's repr, with
// offsets from the file's start (the archive begins at `start`), or by the
// object's repr, with offsets from where it stood. Without a repr, no notes.
std::optional<storage::ArchiveName> archive_name(PyObject* source, bool is_path,
                                                 std::uint64_t start) {
  const Ref repr = Ref::steal_nullable(PyObject_Repr(source));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (is_path) return storage::ArchiveName{fmt::format("the archive file {}", text), start, false};
  return storage::ArchiveName{fmt::format("an archive from {}", text), 0, true};
}

// Raises the reader's failure being handled, noting where it happened: the
// archive and the byte where reading stopped.
[[noreturn]] void raise_read_failure(PyObject* source,
                                     const std::optional<storage::ArchiveName>& name) {
  std::uint64_t stopped = 0;
  try {
    throw;
  } catch (const archive::ArchiveReadError& e) {
    stopped = e.position();
  } catch (...) {
  }
  std::string note;
  // A Python exception already set (by the object itself) goes as it is.
  if (!PyErr_Occurred() && name) note = name->note("reading", stopped);
  raise_current_with_notes(source, {note});
}

Ref read_array(PyObject* path_or_reader, PyObject* params, PyObject* offset_arg, PyObject* len_arg,
               PyObject* mmap_arg, PyObject* validation_arg) {
  check_optional_type(params, &PyDict_Type, "params", "dict");
  const std::optional<std::uint64_t> offset = extract_count(offset_arg, "offset");
  const std::optional<std::uint64_t> len = extract_count(len_arg, "len");
  const bool mmap = flag_argument("mmap", mmap_arg);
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
    const auto name = archive_name(path_or_reader, false, 0);
    std::optional<storage::ArrayStorageAny> read;
    try {
      read = archive::read_from(*reader, len, std::move(resolved), validation, name);
    } catch (...) {
      raise_read_failure(path_or_reader, name);
    }
    return wrap_array(nuv::Array(std::move(*read)));
  }

  const std::string file = encode_path(path->get());
  const auto name = archive_name(path->get(), true, offset.value_or(0));
  std::optional<storage::ArrayStorageAny> result;
  bool out_of_bounds = false;
  try {
    run_interruptible([&] {
      // Reading a directory fails later with an unrelated text (ENODEV from mmap).
      struct stat status;
      if (::stat(file.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        throw OsFailure{EISDIR, {}};
      }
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
                                                     validation, name)
                      : archive::read_from_file_section(file, start, length, std::move(resolved),
                                                        validation, name);
      }
    });
  } catch (const OsFailure& failure) {
    raise_os_failure(failure, path->get());
  } catch (...) {
    raise_read_failure(path->get(), name);
  }
  if (out_of_bounds) raise(PyExc_ValueError, "offset is out of bounds");
  return wrap_array(nuv::Array(std::move(*result)));
}

// ---- write_array

constexpr std::string_view kNeverReplaces =
    "write_array never replaces a file: remove it first, or pass append=True to add an array to "
    "it";

Ref write_array(PyObject* array, PyObject* path_or_writer, PyObject* append_arg, PyObject* params,
                PyObject* context) {
  const nuv::Array source = array_argument("array", array);
  const bool append = flag_argument("append", append_arg);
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
  // Everything that can be refused is refused before a file is touched.
  try {
    archive::check_archivable(source.dtype());
  } catch (const Error& e) {
    raise(PyExc_ValueError, e.message());
  }
  const storage::CompactionPlan plan = archive::plan_write(source, std::move(resolved));

  if (writer) {
    archive::BufferedSink stream(*writer);
    run_on_context("write_array", context, true, [&](storage::ReadContext& ctx) {
      archive::write_planned(source, plan, stream, ctx);
      try {
        stream.flush();
      } catch (const StreamError& e) {
        raise_os_failure(OsFailure{e.os_error(), e.detail()}, nullptr);
      }
    });
    return Ref::borrow(Py_None);
  }

  const std::string file = encode_path(path->get());
  std::string cleanup_failure;
  std::optional<archive::FileTarget> written;
  try {
    run_without_gil("write_array", context, [&](storage::ReadContext& ctx) {
      try {
        // Whatever stops the write, an interrupt included, undoes it.
        written.emplace(archive::write_archive_file(
            file, append,
            [&](archive::BufferedSink& stream) {
              archive::write_planned(source, plan, stream, ctx);
            },
            cleanup_failure));
      } catch (const archive::FileTargetError& e) {
        throw OsFailure{e.os_error(), e.detail()};
      }
    });
    // The last look for Ctrl-C, with the GIL back and all done but the close:
    // one that came during the write, its syncs or the clean-up after them
    // still undoes it, so that KeyboardInterrupt comes with the archive
    // written (and a retry appends it twice) only if it comes in the
    // microseconds between here and the return.
    if (PyErr_CheckSignals() != 0) {
      cleanup_failure = written->discard();
      throw PyErrorSet{};
    }
    try {
      archive::close_kept(*written, cleanup_failure);
    } catch (const archive::FileTargetError& e) {
      throw OsFailure{e.os_error(), e.detail()};
    }
  } catch (Error& e) {
    // The library's I/O messages ("No space left on device") do not say which file.
    if (e.kind() == ErrorKind::Io) {
      if (const Ref repr = Ref::steal_nullable(PyObject_Repr(path->get()))) {
        if (const char* text = PyUnicode_AsUTF8(repr.get()))
          e.add_note(fmt::format("while writing the archive file {}", text));
      }
      PyErr_Clear();
    }
    raise_current_with_notes(path->get(), {cleanup_failure});
  } catch (const OsFailure& failure) {
    // Re-running a cell that writes is the common way here.
    const bool exists = failure.errnum == EEXIST && !append;
    raise_current_with_notes(path->get(), {cleanup_failure, exists ? kNeverReplaces : ""});
  } catch (...) {
    raise_current_with_notes(path->get(), {cleanup_failure});
  }
  return Ref::borrow(Py_None);
}

constexpr std::array kWriteParams{
    records::positional("array", records::array_class),
    records::positional("path_or_writer", records::any_type),
    records::keyword("append", records::bool_type, &records::kFalse),
    records::keyword("params", records::optional<records::array_params_type>, &records::kNone),
    records::keyword("context", records::optional<records::read_context_class>, &records::kNone)};

constexpr std::array kReadParams{
    records::positional("path_or_reader", records::any_type),
    records::keyword("params", records::optional<records::array_params_type>, &records::kNone),
    records::keyword("offset", records::optional<records::int_type>, &records::kNone),
    records::keyword("len", records::optional<records::int_type>, &records::kNone),
    records::keyword("mmap", records::bool_type, &records::kFalse),
    records::keyword("validation", records::validation_type, &records::kNone)};

}  // namespace

NUV_FUNCTION(read_array, Io, {forward<read_array>, kReadParams},
             "Loads one archive (.nuv) into a compressed Array, without decoding any block.\n\n"
             "`path_or_reader` is a file path or a seekable file-like object with read, seek\n"
             "and tell, positioned at the archive's first byte. For a path, `offset` and\n"
             "`len` select the archive's bytes in the file (default: from 0 to the end), and\n"
             "`mmap=True` maps the file instead of reading it, so blocks are paged in when\n"
             "they are read. For a file-like object `len` bounds the archive; `offset` and\n"
             "`mmap` are refused. `validation` is None or \"strict\" (every check, including\n"
             "each block's location) or \"minimal\" (the checks of constant cost). `params`\n"
             "sets the read size and codec used by later reads and re-encoding; the block\n"
             "shape is always the file's, and without a codec in `params` re-encoding keeps\n"
             "the file's filters at the default level (the file does not record its level).\n"
             "The GIL is released while a path is read.\n\n"
             "Example:\n\n"
             "    >>> nuv.write_array(nuv.asarray(numpy.arange(6.0)), \"a.nuv\")\n"
             "    >>> nuv.read_array(\"a.nuv\")[2:4]\n"
             "    array([2., 3.])");

NUV_FUNCTION(write_array, Io, {forward<write_array>, kWriteParams, {}, records::none_type},
             "Writes an Array as one archive (.nuv), encoding its blocks as they are read.\n\n"
             "`path_or_writer` is a file path or a seekable file-like object with write,\n"
             "seek and tell (and optionally flush); the archive starts at its current\n"
             "position. A path must not exist unless `append=True`, which adds the archive\n"
             "at the end of the file (created if missing). A file written by path is on\n"
             "disk when the call returns, and a new one appears under its name only then;\n"
             "a write by path that fails leaves the file as it was (or no file), and one\n"
             "that is killed leaves no file, or an unfinished archive at the end that the\n"
             "next append removes. `append` is ignored for file-like objects. `params`\n"
             "sets the block layout and codec as for `nuv.compact`; `context` is an\n"
             "optional ReadContext used to read the array. The GIL is released while a\n"
             "path is written. The blocks of an array made by `nuv.compact` are copied,\n"
             "not re-encoded, when the block shape, compression level and filters stay\n"
             "the same.\n\n"
             "Example:\n\n"
             "    >>> buffer = io.BytesIO()\n"
             "    >>> nuv.write_array(nuv.asarray(numpy.zeros((4, 4))), buffer)\n"
             "    >>> _ = buffer.seek(0)\n"
             "    >>> nuv.read_array(buffer).shape\n"
             "    (4, 4)",
             {"write_to", "Writes this array as one archive; see `nuv.write_array`."});

}  // namespace nuv::py
