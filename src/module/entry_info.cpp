/*
 * Turns the core's archive listing entries into read-only Python records. A static field table
 * describes the record type, which is built once and then shared by every record. Each record is
 * filled from an array of values whose order has to match that table, and a list is made by
 * converting its entries one at a time, giving up at the first that fails.
 */
#include "module/entry_info.h"

#include <iterator>
#include <string_view>

#include "format/digest.h"
#include "module/errors.h"

namespace plom::module {
namespace {

// A row's place here is the field's index in the record, so a row added or moved needs the same
// change in the `values` array of entry_info. The null pair ends the table.
PyStructSequence_Field entry_info_fields[] = {
    {"path", "the entry's path in the archive, with / between parts"},
    {"kind", "\"file\", \"directory\" or \"symlink\""},
    {"size", "a file's size in bytes; 0 for a directory or a symbolic link"},
    {"mode", "the mode bits the archive records (0o7777 at most); where it records none, those extraction "
             "gives: 0o644 or 0o755 for a file, 0o755 for a directory; 0o777 for a symbolic link"},
    {"mtime", "the modification time in seconds since 1970 as a float, or None where not recorded"},
    {"mtime_ns", "the modification time in nanoseconds since 1970 as an int, or None where not recorded"},
    {"target", "a symbolic link's target as recorded, else None"},
    {"sha256", "a file's SHA-256 as hexadecimal text, else None"},
    {"hardlink", "for a file recorded as a hard link, the path of its first name, else None"},
    {nullptr, nullptr},
};
// Ten rows less the closing null pair: 9.
constexpr Py_ssize_t FIELD_COUNT = Py_ssize_t(std::size(entry_info_fields) - 1);

PyStructSequence_Desc entry_info_description = {
    "plom.EntryInfo",
    "One entry of an archive's tree as the archive records it: a file, a directory or a symbolic link.\n"
    "A read-only record, like os.stat_result: its fields by name or by index.",
    entry_info_fields,
    int(FIELD_COUNT),
};

// Decodes strictly: bytes that are not UTF-8 give null with the exception set, which entry_info
// then turns into the internal failure.
PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), nullptr);
}

PyObject* kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::directory:
      return PyUnicode_InternFromString("directory");
    case EntryKind::symlink:
      return PyUnicode_InternFromString("symlink");
    case EntryKind::file:
      break;
  }
  return PyUnicode_InternFromString("file");
}

}  // namespace

// The static keeps the one reference, so callers borrow the result. A failed attempt leaves it
// null, and the next call tries again.
PyObject* entry_info_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = reinterpret_cast<PyObject*>(PyStructSequence_NewType(&entry_info_description));
  return type;
}

PyObject* entry_info(const EntryListing& entry) {
  PyObject* type = entry_info_type();
  if (type == nullptr) return nullptr;
  PyObject* info = PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type));
  if (info == nullptr) return nullptr;
  // Feeds two fields: 1500000000 ns becomes 1.5 and 1500000000. A double cannot hold present-day
  // nanosecond counts exactly, so only the int is exact.
  const std::optional<int64_t>& mtime = entry.mtime_ns;
  // Each a new reference, None where the entry has no such value.
  PyObject* values[FIELD_COUNT] = {
      new_str(entry.path),
      kind_name(entry.kind),
      PyLong_FromUnsignedLongLong(entry.size),
      PyLong_FromUnsignedLongLong(entry.mode),
      mtime ? PyFloat_FromDouble(double(*mtime) / 1e9) : Py_NewRef(Py_None),
      mtime ? PyLong_FromLongLong(*mtime) : Py_NewRef(Py_None),
      entry.kind == EntryKind::symlink ? new_str(entry.target) : Py_NewRef(Py_None),
      entry.sha256 ? new_str(hex_encode(*entry.sha256)) : Py_NewRef(Py_None),
      entry.hardlink ? new_str(*entry.hardlink) : Py_NewRef(Py_None),
  };
  bool made = true;
  for (Py_ssize_t i = 0; i < FIELD_COUNT; ++i) {
    made = made && values[i] != nullptr;
    // Set even when null: the record owns what was made and drops it.
    PyStructSequence_SET_ITEM(info, i, values[i]);
  }
  // Dropping the record also frees the values that were made.
  if (!made) {
    Py_DECREF(info);
    raise_creation_failure();
    return nullptr;
  }
  return info;
}

PyObject* entry_info_list(const std::vector<EntryListing>& entries) {
  PyObject* list = PyList_New(Py_ssize_t(entries.size()));
  if (list == nullptr) {
    raise_creation_failure();
    return nullptr;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    PyObject* item = entry_info(entries[i]);
    // The exception is already set by entry_info. Slots not yet filled are null, which the list's
    // release allows for.
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference, so `item` is not released here.
    PyList_SET_ITEM(list, Py_ssize_t(i), item);
  }
  return list;
}

}  // namespace plom::module
