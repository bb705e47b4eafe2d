// The Python module `zubo`: the library's whole operations, shaped like the
// standard library's compression modules (compress and decompress between
// bytes, compress_file and decompress_file between paths), and ZuboError,
// which carries what the command line prints: the site, errno and
// operation of a failure.
//
// Every operation runs with the interpreter lock released, so Python
// threads compress in parallel; the lock is taken back only to build the
// result.  The bytes in and out are the caller's and the result's own
// memory: compress writes straight into the bytes object it returns, sized
// first by the library's bound and then cut to length, and decompress into
// one sized from the header.  A header's size is only a claim, though, so
// the room given is capped by what the compressed bytes could possibly
// produce: a restore never asks for memory a bogus header names, and still
// fails exactly as the command line does on the same file.
//
// zubo.open, a file object that restores as it is read or compresses as it
// is written, is written in Python (zubo_open.py, compiled in as its
// source) over the library's two streams, which this file offers to it as
// _Decompressor and _Compressor: the io protocol is the standard library's,
// the coding the library's, with the interpreter lock released.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "zubo/zubo.h"
#include "zubo_open_source.h"

namespace py = pybind11;

namespace {

// A restored token writes at most one 128-byte match, and costs at least
// one bit of the compressed bytes: no compressed stream of n bytes restores
// more than this many bytes per byte.
constexpr std::size_t MOST_RESTORED_PER_BYTE = 8 * 128;
// A damaged stream may restore up to one match, less its last byte, past
// the size its header announces, and the command line writes it.
constexpr std::size_t PAST_ANNOUNCED_SIZE = 127;

// The exception object's type, made in the module block.
PyObject* zubo_error_type = nullptr;

[[noreturn]] void raise(const zubo::Result& r) {
  py::object error = py::reinterpret_borrow<py::object>(zubo_error_type)(r.text());
  error.attr("site") = r.site;
  error.attr("errno") = r.error_number;
  error.attr("operation") = std::string(r.operation);
  error.attr("count") = r.count;
  PyErr_SetObject(zubo_error_type, error.ptr());
  throw py::error_already_set();
}

zubo::Options options_of(unsigned threads, const std::optional<std::filesystem::path>& scratch_dir) {
  zubo::Options options;
  options.threads = threads;
  if (scratch_dir) options.scratch_dir = *scratch_dir;
  return options;
}

// The bytes of a bytes-like object, held for as long as this object lives;
// anything that is not one contiguous run of bytes is refused.
class BytesIn {
 public:
  explicit BytesIn(const py::object& data) {
    if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  ~BytesIn() { PyBuffer_Release(&view_); }
  BytesIn(const BytesIn&) = delete;
  BytesIn& operator=(const BytesIn&) = delete;
  std::span<const std::uint8_t> span() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

// Runs one buffer operation into a new bytes object of `capacity` bytes,
// without the interpreter lock, and cuts the object to what was written.
template <class Operation>
py::bytes into_new_bytes(std::size_t capacity, Operation&& operation) {
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
  if (out == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::bytes>(out);
  std::span<std::uint8_t> room(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out)), capacity);
  std::size_t written = 0;
  zubo::Result r;
  {
    py::gil_scoped_release unlocked;
    r = operation(room, written);
  }
  if (!r.ok()) raise(r);
  if (written != capacity) {
    PyObject* resized = owned.release().ptr();
    if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(written)) != 0) throw py::error_already_set();
    owned = py::reinterpret_steal<py::bytes>(resized);
  }
  return owned;
}

py::bytes compress(const py::object& data, unsigned threads, const std::optional<std::filesystem::path>& scratch_dir) {
  const BytesIn bytes(data);
  const std::span<const std::uint8_t> in = bytes.span();
  const zubo::Options options = options_of(threads, scratch_dir);
  return into_new_bytes(zubo::compress_bound(in.size()), [&](std::span<std::uint8_t> out, std::size_t& written) {
    return zubo::compress(in, out, written, options);
  });
}

py::bytes decompress(const py::object& data, unsigned threads,
                     const std::optional<std::filesystem::path>& scratch_dir) {
  const BytesIn bytes(data);
  const std::span<const std::uint8_t> in = bytes.span();
  const zubo::Options options = options_of(threads, scratch_dir);
  const std::int64_t announced = zubo::raw_size(in);
  const std::size_t capacity =
      announced < 0 ? 0
                    : std::min(static_cast<std::size_t>(announced) + PAST_ANNOUNCED_SIZE, in.size() * MOST_RESTORED_PER_BYTE);
  return into_new_bytes(capacity, [&](std::span<std::uint8_t> out, std::size_t& written) {
    return zubo::decompress(in, out, written, options);
  });
}

template <zubo::Result (*Operation)(const std::filesystem::path&, const std::filesystem::path&,
                                    const zubo::Options&)>
void between_files(const std::filesystem::path& src, const std::filesystem::path& dst, unsigned threads,
                   const std::optional<std::filesystem::path>& scratch_dir) {
  const zubo::Options options = options_of(threads, scratch_dir);
  zubo::Result r;
  {
    py::gil_scoped_release unlocked;
    r = Operation(src, dst, options);
  }
  if (!r.ok()) raise(r);
}

// ---- The streams behind zubo.open --------------------------------------

// The room of a writable bytes-like object, held for as long as this object
// lives.
class BytesRoom {
 public:
  explicit BytesRoom(const py::object& room) {
    if (PyObject_GetBuffer(room.ptr(), &view_, PyBUF_WRITABLE) != 0) throw py::error_already_set();
  }
  ~BytesRoom() { PyBuffer_Release(&view_); }
  BytesRoom(const BytesRoom&) = delete;
  BytesRoom& operator=(const BytesRoom&) = delete;
  void* data() const { return view_.buf; }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Compressed bytes handed out per call, at most: the writer's block.
constexpr std::size_t COMPRESSED_PIECE = std::size_t{1} << 16;

// Each stream runs its steps under a lock of its own, taken with the
// interpreter lock released: a file object shared by threads never runs one
// stream twice at once, and a step that waits (the compressing stream
// waits for its thread) holds up no other Python thread.
class PyDecompressor {
 public:
  // (status, bytes of input taken from pos on, bytes written into room)
  py::tuple decompress(const py::object& input, std::size_t pos, const py::object& room, bool end) {
    const BytesIn in(input);
    const BytesRoom out(room);
    zubo::InBuffer src{in.span().data(), in.span().size(), pos};
    zubo::OutBuffer dst{out.data(), out.size(), 0};
    int status;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      status = stream_.decompress(dst, src, end);
    }
    return py::make_tuple(status, src.pos - pos, dst.pos);
  }
  [[noreturn]] void raise_failure() const { raise(stream_.result()); }

 private:
  std::mutex mutex_;
  zubo::Decompressor stream_;
};

class PyCompressor {
 public:
  PyCompressor(unsigned threads, const std::optional<std::filesystem::path>& scratch_dir)
      : stream_(options_of(threads, scratch_dir)) {}
  // (status, bytes of input taken from pos on, the compressed bytes handed out)
  py::tuple compress(const py::object& input, std::size_t pos, bool end) {
    const BytesIn in(input);
    PyObject* piece = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(COMPRESSED_PIECE));
    if (piece == nullptr) throw py::error_already_set();
    auto out = py::reinterpret_steal<py::bytes>(piece);
    zubo::InBuffer src{in.span().data(), in.span().size(), pos};
    zubo::OutBuffer dst{PyBytes_AS_STRING(piece), COMPRESSED_PIECE, 0};
    int status;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      status = stream_.compress(dst, src, end);
    }
    if (dst.pos != COMPRESSED_PIECE) {
      PyObject* resized = out.release().ptr();
      if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(dst.pos)) != 0) throw py::error_already_set();
      out = py::reinterpret_steal<py::bytes>(resized);
    }
    return py::make_tuple(status, src.pos - pos, out);
  }
  [[noreturn]] void raise_failure() const { raise(stream_.result()); }

 private:
  std::mutex mutex_;
  zubo::Compressor stream_;
};

void register_open(py::module_& m) {
  py::class_<PyDecompressor>(m, "_Decompressor", "The restoring stream behind zubo.open(file, 'rb').")
      .def(py::init<>())
      .def("decompress", &PyDecompressor::decompress, py::arg("input"), py::arg("pos"), py::arg("room"),
           py::arg("end"))
      .def("raise_failure", &PyDecompressor::raise_failure);
  py::class_<PyCompressor>(m, "_Compressor", "The compressing stream behind zubo.open(file, 'wb').")
      .def(py::init<unsigned, const std::optional<std::filesystem::path>&>(), py::kw_only(),
           py::arg("threads") = 0u, py::arg("scratch_dir") = py::none())
      .def("compress", &PyCompressor::compress, py::arg("input"), py::arg("pos"), py::arg("end"))
      .def("raise_failure", &PyCompressor::raise_failure);

  py::dict scope;
  scope["__name__"] = "zubo";
  scope["__builtins__"] = py::module_::import("builtins");
  scope["_Decompressor"] = m.attr("_Decompressor");
  scope["_Compressor"] = m.attr("_Compressor");
  py::exec(ZUBO_OPEN_SOURCE, scope);
  m.attr("open") = scope["open"];
  m.attr("ZuboFile") = scope["ZuboFile"];
}

}  // namespace

PYBIND11_MODULE(zubo, m) {
  m.doc() =
      "zubo: compress and restore in a format fixed to the bit.\n\n"
      "compress(data) and decompress(data) work between bytes-like objects and bytes;\n"
      "compress_file(src, dst) and decompress_file(src, dst) between files named by path;\n"
      "open(file, mode) gives a file object that restores as it is read or compresses as it is written.\n"
      "Each takes threads= (0: one per core) and scratch_dir= (the scratch file's folder),\n"
      "which change no byte of the output, and raises ZuboError when it fails.";
  m.attr("__version__") = ZUBO_VERSION_STRING;

  zubo_error_type = PyErr_NewExceptionWithDoc(
      "zubo.ZuboError",
      "A failed operation: str() is the line the zubo program prints with the site's meaning; site is the "
      "site code of the failed check (0 when a file could not be opened), errno the system's error number "
      "(0 when the data was at fault), operation 'lzh_enc', 'lzh_dec' or 'fopen'.",
      PyExc_Exception, nullptr);
  if (zubo_error_type == nullptr) throw py::error_already_set();
  m.attr("ZuboError") = py::reinterpret_borrow<py::object>(zubo_error_type);

  m.def("compress", &compress, py::arg("data"), py::kw_only(), py::arg("threads") = 0u,
        py::arg("scratch_dir") = py::none(),
        "Compress a bytes-like object; returns the compressed bytes, which are those 'zubo e' writes.");
  m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("threads") = 0u,
        py::arg("scratch_dir") = py::none(), "Restore compressed bytes; returns the restored bytes.");
  m.def("compress_file", &between_files<zubo::compress_file>, py::arg("src"), py::arg("dst"), py::kw_only(),
        py::arg("threads") = 0u, py::arg("scratch_dir") = py::none(),
        "Compress the file src into dst (created, or cut to length 0).");
  m.def("decompress_file", &between_files<zubo::decompress_file>, py::arg("src"), py::arg("dst"), py::kw_only(),
        py::arg("threads") = 0u, py::arg("scratch_dir") = py::none(),
        "Restore the compressed file src into dst (created, or cut to length 0).");
  register_open(m);
}
