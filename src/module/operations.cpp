#include "module/operations.h"

#include <cstdint>
#include <iterator>
#include <vector>

#include "module/errors.h"
#include "read/extract.h"
#include "read/listing.h"
#include "read/read_file.h"
#include "write/pack.h"

namespace plom::module {
namespace {

PyObject* none_or_raise(const Status& status) {
  if (!status) {
    raise_archive_error(status.error());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr);
}

// Inserts `value` under `key` and drops our reference to it. A null `value`
// means the interpreter could not make it.
bool put(PyObject* dict, PyObject* key, PyObject* value) {
  if (value == nullptr) {
    raise_creation_failure();
    return false;
  }
  int status = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return status == 0;
}

bool put(PyObject* dict, const char* key, PyObject* value) {
  PyObject* key_object = PyUnicode_InternFromString(key);
  if (key_object == nullptr) {
    Py_XDECREF(value);
    raise_creation_failure();
    return false;
  }
  bool stored = put(dict, key_object, value);
  Py_DECREF(key_object);
  return stored;
}

constexpr const char* LISTING_KEYS[] = {"path", "size", "sha256"};
constexpr size_t LISTING_KEY_COUNT = std::size(LISTING_KEYS);

PyObject* listing_to_dict(const FileListing& entry, PyObject* const (&keys)[LISTING_KEY_COUNT]) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    raise_creation_failure();
    return nullptr;
  }
  if (!put(dict, keys[0], new_str(entry.path)) ||
      !put(dict, keys[1], PyLong_FromUnsignedLongLong(entry.size)) ||
      !put(dict, keys[2], new_str(entry.sha256))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* listing_to_list(const std::vector<FileListing>& listing) {
  // The keys are made once per listing rather than once per entry.
  PyObject* keys[LISTING_KEY_COUNT] = {};
  for (size_t i = 0; i < LISTING_KEY_COUNT; ++i) {
    keys[i] = PyUnicode_InternFromString(LISTING_KEYS[i]);
    if (keys[i] == nullptr) {
      for (PyObject* key : keys) Py_XDECREF(key);
      raise_creation_failure();
      return nullptr;
    }
  }
  PyObject* list = PyList_New(Py_ssize_t(listing.size()));
  if (list == nullptr) raise_creation_failure();
  for (size_t i = 0; list != nullptr && i < listing.size(); ++i) {
    PyObject* item = listing_to_dict(listing[i], keys);
    if (item == nullptr) {
      Py_CLEAR(list);
      break;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  for (PyObject* key : keys) Py_DECREF(key);
  return list;
}

PyObject* info_to_dict(const ArchiveInfo& info) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    raise_creation_failure();
    return nullptr;
  }
  if (!put(dict, "files", PyLong_FromUnsignedLongLong(info.files)) ||
      !put(dict, "blocks", PyLong_FromUnsignedLongLong(info.blocks)) ||
      !put(dict, "chunks", PyLong_FromUnsignedLongLong(info.chunks)) ||
      !put(dict, "chunk_size", PyLong_FromUnsignedLongLong(info.chunk_size)) ||
      !put(dict, "version", new_str(info.version)) ||
      !put(dict, "created", PyLong_FromUnsignedLongLong(info.created)) ||
      !put(dict, "ratio", PyFloat_FromDouble(info.ratio)) ||
      !put(dict, "total_size", PyLong_FromUnsignedLongLong(info.total_size)) ||
      !put(dict, "compressed_size", PyLong_FromUnsignedLongLong(info.compressed_size))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

// Owns the bytes object that read_file assembles into, so that an early
// return or a thrown exception releases it.
class BytesUnderConstruction {
 public:
  BytesUnderConstruction() = default;
  BytesUnderConstruction(const BytesUnderConstruction&) = delete;
  BytesUnderConstruction& operator=(const BytesUnderConstruction&) = delete;
  ~BytesUnderConstruction() { Py_XDECREF(bytes_); }

  // The object's buffer, or null when the interpreter cannot make it; the
  // core then reports the failure itself.
  uint8_t* allocate(uint64_t length) {
    if (length > uint64_t(PY_SSIZE_T_MAX)) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
    if (bytes == nullptr) {
      PyErr_Clear();
      return nullptr;
    }
    Py_XSETREF(bytes_, bytes);
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes));
  }

  PyObject* release() {
    PLOM_INVARIANT(bytes_ != nullptr, "file content read without asking for its memory");
    PyObject* bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }

 private:
  PyObject* bytes_ = nullptr;
};

}  // namespace

std::optional<MappedArchive> open_archive(std::string_view path) {
  Result<MappedArchive> archive = MappedArchive::open(std::string(path));
  if (!archive) {
    raise_archive_error(archive.error());
    return std::nullopt;
  }
  return std::move(archive).value();
}

PyObject* get_file(const MappedArchive& archive, std::string_view file_path, BlockCache& blocks) {
  BytesUnderConstruction content;
  Status status = read_file(archive, file_path, blocks,
                            [&content](uint64_t length) { return content.allocate(length); });
  if (!status) {
    raise_archive_error(status.error());
    return nullptr;
  }
  return content.release();
}

PyObject* list_archive(const MappedArchive& archive) {
  return listing_to_list(list_files(archive));
}

PyObject* extract_archive(const MappedArchive& archive, std::string_view output_dir,
                          BlockCache& blocks) {
  return none_or_raise(extract_all(archive, std::string(output_dir), blocks));
}

PyObject* describe_archive(const MappedArchive& archive, std::string_view archive_path) {
  Result<ArchiveInfo> info = archive_info(archive, std::string(archive_path));
  if (!info) {
    raise_archive_error(info.error());
    return nullptr;
  }
  return info_to_dict(*info);
}

PyObject* pack_directory(std::string_view input_dir, std::string_view output) {
  return none_or_raise(pack(std::string(input_dir), std::string(output)));
}

}  // namespace plom::module
