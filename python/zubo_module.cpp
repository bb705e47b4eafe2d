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
// New entry points (a file object that restores as it is read) go beside
// these, each in a function of its own registered in the module block.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "zubo/zubo.h"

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

}  // namespace

PYBIND11_MODULE(zubo, m) {
  m.doc() =
      "zubo: compress and restore in a format fixed to the bit.\n\n"
      "compress(data) and decompress(data) work between bytes-like objects and bytes;\n"
      "compress_file(src, dst) and decompress_file(src, dst) between files named by path.\n"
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
}
