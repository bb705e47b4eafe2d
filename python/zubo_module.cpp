// zubo._zubo: the compiled half of the Python package `zubo`, over the
// library's public interface.
//
// It offers what must run without the interpreter lock: compress and
// decompress between bytes, the two whole-file operations over open file
// descriptors (zubo/__init__.py opens the files, so that a file that cannot
// be opened raises what Python's own open raises), the incremental
// Compressor and Decompressor shaped like the standard library's, and the
// two streams that zubo.open (zubo/__init__.py) reads and writes through.
// Every coding step runs with the lock released, so Python threads code in
// parallel; the lock is taken back only to build results.
//
// Failures are raised as a Python program expects them: a failure of the
// platform (errno set: a scratch file, a write, memory) as the OSError
// subclass Python maps its errno to, a failure of the data as ZuboError.
// Both carry the site and the operation of the command line's failure line,
// and their text is that line with the site's meaning.
//
// Restoring from memory sizes the result by what the library says a
// stream's header allows (decompress_bound), so that a stream restores to
// what its header announces whatever its ratio, as `zubo d` does; the room
// is claimed, not touched, until the restore writes it.  Compressed bytes
// may hold several streams one after another (as `cat` joins files): each
// is restored in turn, from where the library says the previous one ended,
// into the one result.  Bytes behind the last stream that do not restore
// as a stream are raised, with the offset where they start.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zubo/zubo.h"

namespace py = pybind11;

namespace {

// The exception object's type, made in the module block.
PyObject* zubo_error_type = nullptr;

// Raises the failure r.  offset: where, in the compressed bytes given, the
// stream that failed starts; a stream behind others is described as bytes
// that do not restore, naming the file where there is one.
[[noreturn]] void raise(const zubo::Result& r, std::size_t offset = 0, const py::object& filename = py::none()) {
  const std::string line = r.text();
  py::object error;
  if (r.error_number != 0) {
    error = py::reinterpret_borrow<py::object>(PyExc_OSError)(r.error_number, line);
  } else {
    std::string text = line;
    if (offset != 0) {
      text = "the bytes from offset " + std::to_string(offset) + " on, behind the last whole stream, do not restore as a compressed stream: " + line;
      if (!filename.is_none()) text = py::str(filename).cast<std::string>() + ": " + text;
    }
    error = py::reinterpret_borrow<py::object>(zubo_error_type)(text);
    error.attr("errno") = r.error_number;
    error.attr("offset") = offset;
    error.attr("filename") = filename;
  }
  error.attr("site") = r.site;
  error.attr("operation") = std::string(r.operation);
  error.attr("count") = r.count;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// The platform's failure of a call this module makes itself, from errno.
[[noreturn]] void raise_errno() {
  PyErr_SetFromErrno(PyExc_OSError);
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
  explicit BytesIn(const py::handle& data) {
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

// The room of a writable bytes-like object, held for as long as this object
// lives.
class BytesRoom {
 public:
  explicit BytesRoom(const py::handle& room) {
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

// A bytes object written in place and grown as needed: the result of a
// call, handed to Python once cut to what was written.  Growing may move
// it; nothing else refers to it until then.
class BytesOut {
 public:
  BytesOut() : bytes_(py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, 0))) {
    if (!bytes_) throw py::error_already_set();
  }
  // Room for `more` bytes behind those written.  False, with MemoryError
  // set, when the memory could not be had; the bytes written are lost then.
  bool reserve(std::size_t more) {
    if (more > static_cast<std::size_t>(PY_SSIZE_T_MAX) - size_) {
      PyErr_NoMemory();
      return false;
    }
    const std::size_t want = size_ + more;
    if (want <= capacity_) return true;
    return resize(want);
  }
  std::uint8_t* end() { return data() + size_; }
  std::size_t room() const { return capacity_ - size_; }
  void commit(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }
  py::bytes finish() {
    if (!resize(size_)) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes_.release());
  }

 private:
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_.ptr())); }
  // The empty bytes object is shared, and resizing makes a new one for it.
  bool resize(std::size_t n) {
    if (n != capacity_) {
      PyObject* resized = bytes_.release().ptr();
      if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(n)) != 0) return false;  // freed it
      bytes_ = py::reinterpret_steal<py::object>(resized);
    }
    capacity_ = n;
    return true;
  }

  py::object bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

py::bytes compress(const py::object& data, unsigned threads, const std::optional<std::filesystem::path>& scratch_dir) {
  const BytesIn bytes(data);
  const std::span<const std::uint8_t> in = bytes.span();
  const zubo::Options options = options_of(threads, scratch_dir);
  BytesOut out;
  // The bound is 0 for an input larger than the format holds, which then
  // fails for its size before a byte is written.
  if (!out.reserve(zubo::compress_bound(in.size()))) throw py::error_already_set();
  std::size_t written = 0;
  zubo::Result r;
  {
    py::gil_scoped_release unlocked;
    r = zubo::compress(in, {out.end(), out.room()}, written, options);
  }
  if (!r.ok()) raise(r);
  out.commit(written);
  return out.finish();
}

// Where the room a header claims cannot be had: the stream is restored into
// the most room that can, which shows whether it fails for its data first
// (then that failure is raised, as the program reports it) or needs more
// memory than there is (MemoryError).  A sound stream never succeeds in
// less room than its header claims.
[[noreturn]] void raise_without_the_room(std::span<const std::uint8_t> stream, std::size_t offset,
                                         const zubo::Options& options, std::size_t claimed) {
  constexpr std::size_t LEAST_ROOM = std::size_t{1} << 16;
  for (std::size_t room = claimed / 2; room >= LEAST_ROOM; room /= 2) {
    std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[room]);
    if (!buffer) continue;
    std::size_t written = 0;
    zubo::Result r;
    {
      py::gil_scoped_release unlocked;
      r = zubo::decompress(stream, {buffer.get(), room}, written, options);
    }
    if (!r.ok() && r.site != zubo::DST_TOO_SMALL_SITE) raise(r, offset);
    break;
  }
  PyErr_NoMemory();
  throw py::error_already_set();
}

py::bytes decompress(const py::object& data, unsigned threads,
                     const std::optional<std::filesystem::path>& scratch_dir) {
  const BytesIn bytes(data);
  const std::span<const std::uint8_t> in = bytes.span();
  const zubo::Options options = options_of(threads, scratch_dir);
  BytesOut out;
  std::size_t offset = 0;
  do {
    const std::span<const std::uint8_t> stream = in.subspan(offset);
    const std::size_t bound = zubo::decompress_bound(stream);
    if (!out.reserve(bound)) {
      PyErr_Clear();
      raise_without_the_room(stream, offset, options, bound);
    }
    std::size_t written = 0, used = 0;
    zubo::Result r;
    {
      py::gil_scoped_release unlocked;
      r = zubo::decompress(stream, {out.end(), bound}, written, used, options);
    }
    if (!r.ok()) raise(r, offset);
    out.commit(written);
    offset += used;
  } while (offset < in.size());
  return out.finish();
}

// ---- Whole files, opened by the caller --------------------------------

// A C stream over a copy of an open descriptor, closed with this object; a
// failure to make it raises the platform's error.
class DupFile {
 public:
  DupFile(int fd, const char* mode) {
    const int copy = dup(fd);
    if (copy < 0) raise_errno();
    file_ = fdopen(copy, mode);
    if (file_ == nullptr) {
      const int e = errno;
      ::close(copy);
      errno = e;
      raise_errno();
    }
  }
  ~DupFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  DupFile(const DupFile&) = delete;
  DupFile& operator=(const DupFile&) = delete;
  std::FILE* get() const { return file_; }
  // Closes it now; false, with errno set, if data was lost.
  bool close() {
    std::FILE* f = file_;
    file_ = nullptr;
    return std::fclose(f) == 0;
  }

 private:
  std::FILE* file_ = nullptr;
};

void compress_fds(int src, int dst, unsigned threads, const std::optional<std::filesystem::path>& scratch_dir) {
  const zubo::Options options = options_of(threads, scratch_dir);
  DupFile in(src, "rb"), out(dst, "wb");
  zubo::Result r;
  {
    py::gil_scoped_release unlocked;
    r = zubo::compress(in.get(), out.get(), options);
  }
  if (!r.ok()) raise(r);
  if (!out.close()) raise_errno();
}

// src is a regular file: each restore leaves it right behind its stream,
// where the next one starts.
void decompress_fds(int src, int dst, const py::object& name, unsigned threads,
                    const std::optional<std::filesystem::path>& scratch_dir) {
  const zubo::Options options = options_of(threads, scratch_dir);
  DupFile in(src, "rb"), out(dst, "wb");
  const off_t start = ftello(in.get());
  for (;;) {
    const off_t stream_start = ftello(in.get());
    zubo::Result r;
    bool more = false;
    {
      py::gil_scoped_release unlocked;
      r = zubo::decompress(in.get(), out.get(), options);
      if (r.ok()) {
        const int next = std::fgetc(in.get());
        more = next != EOF && std::ungetc(next, in.get()) != EOF;
      }
    }
    if (!r.ok()) raise(r, static_cast<std::size_t>(stream_start - start), name);
    if (std::ferror(in.get())) raise_errno();
    if (!more) break;
  }
  if (!out.close()) raise_errno();
}

// ---- The standard library's incremental objects -----------------------

// A lock over each object's steps, taken with the interpreter lock
// released: an object shared by threads never runs two steps at once, and
// a thread waiting for it holds up no other.  The interpreter lock is
// taken back while this one is held, never the other way round.
class StepLock {
 public:
  explicit StepLock(std::mutex& mutex) : lock_(mutex, std::defer_lock) {
    py::gil_scoped_release unlocked;
    lock_.lock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// Compressed room handed out at first, grown as the output needs.
constexpr std::size_t FIRST_ROOM = std::size_t{1} << 16;

// zubo.Compressor: compress(data) takes input, flush() ends it and returns
// the compressed stream.  The output exists only once the input has ended
// (the header and the code trees depend on all of it), so compress()
// returns b"" and flush() the whole stream.
class Compressor {
 public:
  Compressor(unsigned threads, const std::optional<std::filesystem::path>& scratch_dir)
      : stream_(options_of(threads, scratch_dir)) {}

  py::bytes compress(const py::object& data) {
    const BytesIn bytes(data);
    StepLock lock(mutex_);
    if (flushed_) throw py::value_error("Compressor has been flushed");
    return run(bytes.span(), false);
  }

  py::bytes flush() {
    StepLock lock(mutex_);
    if (flushed_) throw py::value_error("Repeated call to flush()");
    flushed_ = true;
    return run({}, true);
  }

 private:
  py::bytes run(std::span<const std::uint8_t> input, bool end) {
    zubo::InBuffer in{input.data(), input.size(), 0};
    BytesOut out;
    const std::size_t bound = zubo::compress_bound(taken_ + input.size());
    int status = 0;
    for (;;) {
      // Once the input has ended, room for the whole stream at once where
      // the bound can tell it; the input alone makes no output.
      const std::size_t more = out.size() == 0 && end ? std::max(bound, FIRST_ROOM) : std::max(out.size(), FIRST_ROOM);
      if (out.room() == 0 && !out.reserve(more)) throw py::error_already_set();
      zubo::OutBuffer room{out.end(), out.room(), 0};
      {
        py::gil_scoped_release unlocked;
        status = stream_.compress(room, in, end);
      }
      out.commit(room.pos);
      if (status != 0 || (!end && in.pos == in.size && room.pos < room.size)) break;
    }
    taken_ += in.pos;
    if (status < 0) raise(stream_.result());
    return out.finish();
  }

  std::mutex mutex_;
  zubo::Compressor stream_;
  std::uint64_t taken_ = 0;
  bool flushed_ = false;
};

// zubo.Decompressor: restores one compressed stream given in pieces, as the
// standard library's decompressor objects do.  Input the stream has not
// taken (the output reached max_length) is kept for the next call; bytes
// behind the stream's end are unused_data.
class Decompressor {
 public:
  py::bytes decompress(const py::object& data, Py_ssize_t max_length) {
    const BytesIn bytes(data);
    StepLock lock(mutex_);
    if (eof_) {
      PyErr_SetString(PyExc_EOFError, "End of stream already reached");
      throw py::error_already_set();
    }
    std::span<const std::uint8_t> input = bytes.span();
    if (!pending_.empty()) {
      pending_.insert(pending_.end(), input.begin(), input.end());
      input = pending_;
    }
    const std::size_t limit =
        max_length < 0 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(max_length);
    zubo::InBuffer in{input.data(), input.size(), 0};
    BytesOut out;
    int status = 0;
    bool room_filled = false;
    for (;;) {
      if (out.room() == 0) {
        const std::size_t more = std::min(limit - out.size(), std::max(out.size(), FIRST_ROOM));
        if (!out.reserve(more)) throw py::error_already_set();
      }
      zubo::OutBuffer room{out.end(), out.room(), 0};
      {
        py::gil_scoped_release unlocked;
        status = stream_.decompress(room, in);
      }
      out.commit(room.pos);
      room_filled = room.pos == room.size;
      if (status != 0 || !room_filled || out.size() == limit) break;
    }
    if (status < 0) raise(stream_.result());
    // What was not taken: kept for the next call, or, once ended, behind
    // the stream.
    const std::span<const std::uint8_t> rest = input.subspan(in.pos);
    if (status == 1) {
      eof_ = true;
      needs_input_ = false;
      unused_data_ = py::bytes(reinterpret_cast<const char*>(rest.data()), rest.size());
      pending_.clear();
    } else {
      // The input is taken whole unless the room ran out first; then more
      // output may come without more input.
      needs_input_ = rest.empty() && !room_filled;
      std::vector<std::uint8_t> kept(rest.begin(), rest.end());
      pending_.swap(kept);
    }
    return out.finish();
  }

  bool eof() const { return eof_; }
  bool needs_input() const { return needs_input_; }
  py::bytes unused_data() const { return unused_data_; }

 private:
  std::mutex mutex_;
  zubo::Decompressor stream_;
  std::vector<std::uint8_t> pending_;
  bool eof_ = false;
  bool needs_input_ = true;
  py::bytes unused_data_;
};

// ---- The streams behind zubo.open --------------------------------------

// Compressed bytes handed out per call, at most: the writer's block.
constexpr std::size_t COMPRESSED_PIECE = std::size_t{1} << 16;

// Each step runs under the stream's own lock, taken with the interpreter
// lock released, as the objects above do.
class FileDecompressor {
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
  [[noreturn]] void raise_failure(std::size_t offset, const py::object& filename) const {
    raise(stream_.result(), offset, filename);
  }

 private:
  std::mutex mutex_;
  zubo::Decompressor stream_;
};

class FileCompressor {
 public:
  FileCompressor(unsigned threads, const std::optional<std::filesystem::path>& scratch_dir)
      : stream_(options_of(threads, scratch_dir)) {}
  // (status, bytes of input taken from pos on, the compressed bytes handed out)
  py::tuple compress(const py::object& input, std::size_t pos, bool end) {
    const BytesIn in(input);
    BytesOut out;
    if (!out.reserve(COMPRESSED_PIECE)) throw py::error_already_set();
    zubo::InBuffer src{in.span().data(), in.span().size(), pos};
    zubo::OutBuffer dst{out.end(), COMPRESSED_PIECE, 0};
    int status;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard lock(mutex_);
      status = stream_.compress(dst, src, end);
    }
    out.commit(dst.pos);
    return py::make_tuple(status, src.pos - pos, out.finish());
  }
  [[noreturn]] void raise_failure() const { raise(stream_.result()); }

 private:
  std::mutex mutex_;
  zubo::Compressor stream_;
};

}  // namespace

PYBIND11_MODULE(_zubo, m) {
  m.doc() = "The compiled half of the zubo package: see help(zubo).";
  m.attr("__version__") = ZUBO_VERSION_STRING;

  zubo_error_type = PyErr_NewExceptionWithDoc(
      "zubo.ZuboError",
      "Compressed data that does not restore: str() is the line the zubo program prints, with the site's "
      "meaning; site is the site code of the failed check, errno 0, operation 'lzh_dec' (or 'lzh_enc'). "
      "Where the bytes behind one or more whole streams fail, offset is where they start in the compressed "
      "bytes (0 for the first stream) and filename names the file, where there is one.",
      PyExc_Exception, nullptr);
  if (zubo_error_type == nullptr) throw py::error_already_set();
  m.attr("ZuboError") = py::reinterpret_borrow<py::object>(zubo_error_type);

  m.def("compress", &compress, py::arg("data"), py::kw_only(), py::arg("threads") = 0u,
        py::arg("scratch_dir") = py::none(),
        "Compress a bytes-like object; returns the compressed bytes, which are those 'zubo e' writes.");
  m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("threads") = 0u,
        py::arg("scratch_dir") = py::none(),
        "Restore compressed bytes, one stream or several one after another; returns the restored bytes.");
  m.def("_compress_fds", &compress_fds, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("threads") = 0u,
        py::arg("scratch_dir") = py::none());
  m.def("_decompress_fds", &decompress_fds, py::arg("src"), py::arg("dst"), py::arg("name"), py::kw_only(),
        py::arg("threads") = 0u, py::arg("scratch_dir") = py::none());

  py::class_<Compressor>(m, "Compressor",
                         "Compresses data given in pieces: compress(data) takes each piece, flush() ends the input "
                         "and returns the compressed stream, the bytes zubo.compress() gives for all of it.  The "
                         "output depends on all of the input, so compress() returns b''.")
      .def(py::init<unsigned, const std::optional<std::filesystem::path>&>(), py::kw_only(),
           py::arg("threads") = 0u, py::arg("scratch_dir") = py::none())
      .def("compress", &Compressor::compress, py::arg("data"))
      .def("flush", &Compressor::flush);
  py::class_<Decompressor>(m, "Decompressor",
                           "Restores one compressed stream given in pieces, as the standard library's decompressor "
                           "objects do: decompress(data, max_length=-1), eof, unused_data, needs_input.  Bytes "
                           "returned before a ZuboError are provisional: a damaged stream fails where its damage lies.")
      .def(py::init<>())
      .def("decompress", &Decompressor::decompress, py::arg("data"), py::arg("max_length") = -1)
      .def_property_readonly("eof", &Decompressor::eof)
      .def_property_readonly("needs_input", &Decompressor::needs_input)
      .def_property_readonly("unused_data", &Decompressor::unused_data);
  for (const char* name : {"Compressor", "Decompressor"}) m.attr(name).attr("__module__") = "zubo";

  py::class_<FileDecompressor>(m, "_FileDecompressor")
      .def(py::init<>())
      .def("decompress", &FileDecompressor::decompress, py::arg("input"), py::arg("pos"), py::arg("room"),
           py::arg("end"))
      .def("raise_failure", &FileDecompressor::raise_failure, py::arg("offset"), py::arg("filename"));
  py::class_<FileCompressor>(m, "_FileCompressor")
      .def(py::init<unsigned, const std::optional<std::filesystem::path>&>(), py::kw_only(),
           py::arg("threads") = 0u, py::arg("scratch_dir") = py::none())
      .def("compress", &FileCompressor::compress, py::arg("input"), py::arg("pos"), py::arg("end"))
      .def("raise_failure", &FileCompressor::raise_failure);
}
