/*
 * Carries out the archive operations asked for from Python and turns what the core finds into
 * Python objects. Calls given an ArchiveSource go through CallArchive, which uses the source's
 * kept archive or opens one for that call. Manifest queries run the core in without_lock; reading,
 * extracting, verifying and packing run it under a CallWatcher, which can stop them. Python
 * objects are made only with the lock held, and what views the archive is converted before the
 * CallArchive goes. A null return means that an exception is set.
 */
#include "module/operations.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <vector>

#include "module/call_watcher.h"
#include "module/entry_info.h"
#include "module/errors.h"
#include "module/source_date.h"
#include "module/thread_count.h"
#include "module/unlocked.h"
#include "read/batch_read.h"
#include "read/extract.h"
#include "read/link_resolution.h"
#include "read/listing.h"
#include "read/member_selection.h"
#include "read/read_file.h"
#include "read/verify.h"
#include "write/pack.h"

namespace plom::module {
namespace {

// Decodes strictly: text that is not valid UTF-8 gives null with an exception set, not replacement
// characters.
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

// Takes over `value` even when the key cannot be made, as the other overload does, so callers have
// nothing to release after a failure.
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

// listing_to_dict uses these by index, so their order must match the order in which it stores the
// values.
constexpr const char* LISTING_KEYS[] = {"path", "size", "sha256"};
constexpr size_t LISTING_KEY_COUNT = std::size(LISTING_KEYS);

PyObject* listing_to_dict(const FileListing& entry, PyObject* const (&keys)[LISTING_KEY_COUNT]) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) {
    raise_creation_failure();
    return nullptr;
  }
  // The chain stops at the first failure: later values are never made, and put has already
  // released the one that failed, so only the dict is left to drop.
  if (!put(dict, keys[0], new_str(entry.path)) ||
      !put(dict, keys[1], PyLong_FromUnsignedLongLong(entry.size)) ||
      !put(dict, keys[2], new_str(hex_encode(entry.sha256)))) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

PyObject* listing_to_list(const std::vector<FileListing>& listing) {
  // The keys are made once per listing rather than once per entry.
  PyObject* keys[LISTING_KEY_COUNT] = {};
  // The array starts out all null, so a failure at any key can run Py_XDECREF over the whole of
  // it.
  for (size_t i = 0; i < LISTING_KEY_COUNT; ++i) {
    keys[i] = PyUnicode_InternFromString(LISTING_KEYS[i]);
    if (keys[i] == nullptr) {
      for (PyObject* key : keys) Py_XDECREF(key);
      raise_creation_failure();
      return nullptr;
    }
  }
  // The slots are null until filled, and dropping a partly filled list copes with that.
  // PyList_SET_ITEM takes over the item's reference, so none is released in the loop.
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
  // Each dict holds its own references to the keys by now, so ours go whether or not the list was
  // made.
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
  // Needs the interpreter lock, so the object must be declared outside the function that runs
  // unlocked, as get_file does.
  ~BytesUnderConstruction() { Py_XDECREF(bytes_); }

  // The object's buffer, or null when the interpreter cannot make it; the
  // core then reports the failure itself.
  uint8_t* allocate(uint64_t length) {
    // A larger length would turn negative in the cast to Py_ssize_t.
    if (length > uint64_t(PY_SSIZE_T_MAX)) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, Py_ssize_t(length));
    if (bytes == nullptr) {
      // The failure is told by the null alone; an exception left pending here would still be set
      // while the core goes on to report its own error.
      PyErr_Clear();
      return nullptr;
    }
    // A second call releases the first object, and with it the buffer handed out before.
    Py_XSETREF(bytes_, bytes);
    return reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes));
  }

  // Passes the reference to the caller and leaves the destructor nothing to release. The invariant
  // means that read_file must ask for memory even for an empty file, with length 0.
  PyObject* release() {
    PLOM_INVARIANT(bytes_ != nullptr, "file content read without asking for its memory");
    PyObject* bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }

 private:
  PyObject* bytes_ = nullptr;
};

// The archive of one reading call: its source's kept one, or one opened
// for the call; dropped (unmapped) with this object, under the lock, once
// the results that view it are converted.
class CallArchive {
 public:
  // Only a reference to `source` is kept, so the source must outlive this object.
  explicit CallArchive(const ArchiveSource& source) : source_(source) {}

  // Called without the lock.
  Status open_unless_kept() {
    if (source_.kept != nullptr) return {};
    Result<MappedArchive> opened = MappedArchive::open(std::string(source_.path));
    PLOM_FORWARD_IF_ERROR(opened);
    opened_.emplace(std::move(opened).value());
    return {};
  }

  // Without a kept archive this reads `opened_`, so open_unless_kept must have succeeded first.
  const MappedArchive& archive() const {
    return source_.kept != nullptr ? *source_.kept : *opened_;
  }
  // The call's own cache is made on first use with no locking around it, so the first call must
  // come from a single thread.
  BlockCache& blocks() {
    if (source_.blocks != nullptr) return *source_.blocks;
    // Nothing is kept past the call: read_file reads each block a file uses
    // once, whatever the order of its chunks.
    if (!own_blocks_) own_blocks_.emplace(BlockCache::LAST_BLOCK_ONLY);
    return *own_blocks_;
  }

 private:
  const ArchiveSource& source_;
  // Declared before `own_blocks_`, so it is destroyed after it: the call's cache goes while the
  // archive is still mapped.
  std::optional<MappedArchive> opened_;
  std::optional<BlockCache> own_blocks_;
};

// What `answer` (a Result) finds in the call's archive, without the lock,
// made a Python object by `convert` under it, before the archive it views
// is dropped; its failure, or the archive's, raised as RuntimeError.
template <typename Answer, typename Convert>
PyObject* answer_from_manifest(const ArchiveSource& source, Answer answer, Convert convert) {
  // Lives in this function and not in the lambda, so the archive is still there when `convert`
  // reads an answer that may point into it.
  CallArchive archive(source);
  using Answered = std::invoke_result_t<Answer, const MappedArchive&>;
  // The return type is spelled out because a forwarded opening error and the result of `answer`
  // have to leave the lambda as one type.
  Answered answered = without_lock([&]() -> Answered {
    PLOM_FORWARD_IF_ERROR(archive.open_unless_kept());
    return answer(archive.archive());
  });
  if (!answered) {
    raise_archive_error(answered.error());
    return nullptr;
  }
  return convert(*answered);
}

// Back under the lock after a watched call: the exception that stopped it
// (Ctrl-C, a raising callback) wins over whatever the core made of the stop;
// otherwise a failure is raised as RuntimeError. True if an exception is set.
bool raise_failure(const Status& status, CallWatcher& watcher) {
  if (watcher.raise_if_stopped()) return true;
  if (status) return false;
  raise_archive_error(status.error());
  return true;
}

// "pack skipped 3 symbolic links and 1 empty directory; pack(...,
// metadata=True) keeps them": the kinds skipped, each counted.
std::string skipped_message(const SkippedEntries& skipped) {
  const auto counted = [](uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
  };
  // At least one count must be above zero, or the message would name nothing; pack_directory
  // checks this before calling.
  std::string kinds;
  if (skipped.links > 0) kinds = counted(skipped.links, "symbolic link", "symbolic links");
  if (skipped.empty_directories > 0) {
    if (!kinds.empty()) kinds += " and ";
    kinds += counted(skipped.empty_directories, "empty directory", "empty directories");
  }
  // Counts over both kinds: 0 links and 1 directory end in "keeps it", while 1 link and 1
  // directory add up to 2 and end in "keeps them".
  const bool one = skipped.links + skipped.empty_directories == 1;
  return "pack skipped " + kinds + "; pack(..., metadata=True) keeps " + (one ? "it" : "them");
}

// A new list of str.
PyObject* str_list(std::span<const std::string_view> texts) {
  PyObject* list = PyList_New(Py_ssize_t(texts.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    PyObject* text = new_str(texts[i]);
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, Py_ssize_t(i), text);
  }
  return list;
}

}  // namespace

// For a caller that keeps the archive beyond one call: the mapping is moved out to it. An empty
// optional means that an exception is set.
std::optional<MappedArchive> map_archive_or_raise(std::string_view path) {
  Result<MappedArchive> archive =
      without_lock([&] { return MappedArchive::open(std::string(path)); });
  if (!archive) {
    raise_archive_error(archive.error());
    return std::nullopt;
  }
  return std::move(archive).value();
}

PyObject* get_file(const ArchiveSource& source, std::string_view file_path) {
  // Asked first, while the lock is held: an empty answer means an exception is already set, and
  // nothing has been opened yet.
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  CallArchive archive(source);
  BytesUnderConstruction content;
  CallWatcher watcher;
  Status status = watcher.run_unlocked([&](Unlocked& unlocked) -> Status {
    PLOM_FORWARD_IF_ERROR(archive.open_unless_kept());
    // read_file asks for the memory on this thread; making a bytes object
    // needs the lock.
    auto allocate = [&](uint64_t length) {
      Relock relock(unlocked);
      return content.allocate(length);
    };
    // The Result holds a pointer into the archive's manifest, hence the double dereference below;
    // the entry is valid only while the archive is.
    auto entry = find_file_through_link(archive.archive(), file_path);
    PLOM_FORWARD_IF_ERROR(entry);
    return read_file(archive.archive(), **entry, archive.blocks(), ContentAllocator(allocate),
                     RunOptions{*threads, &watcher});
  });
  if (raise_failure(status, watcher)) return nullptr;
  return content.release();
}

// Returns the contents in the order of `paths`, though files are read in storage order. A path
// asked twice is read once and gets the same bytes object in both places. If several paths fail,
// the error raised is that of the earliest in `paths`, whatever order the failures were met in.
PyObject* get_many_files(const ArchiveSource& source, std::span<const std::string> paths) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  CallArchive archive(source);
  CallWatcher watcher;
  // Each stored file read once, by its place in storage order; the error
  // of the earliest path asked that fails, so far.
  std::vector<size_t> positions;
  // Owned; let go, with the lock held, whichever way the call ends.
  struct Contents {
    std::vector<PyObject*> objects;
    ~Contents() {
      for (PyObject* object : objects) Py_XDECREF(object);
    }
  } owned;
  std::vector<PyObject*>& contents = owned.objects;
  std::vector<size_t> file_of_path(paths.size());
  // The index of the earliest failing path so far; paths.size() means none. It only ever goes
  // down.
  size_t first_failed = paths.size();
  std::optional<ArchiveError> failure;
  Status status = watcher.run_unlocked([&](Unlocked& unlocked) -> Status {
    PLOM_FORWARD_IF_ERROR(archive.open_unless_kept());
    const MappedArchive& opened = archive.archive();
    std::vector<const FileEntry*> files;
    // Lookup stops at the first path that leads to no file, since later ones can no longer decide
    // the error. Those before it are still read, because one of them may fail and come earlier.
    // Until then each path adds one file, so files[i] belongs to paths[i].
    for (size_t i = 0; i < paths.size() && i < first_failed; ++i) {
      auto entry = find_file_through_link(opened, paths[i]);
      if (!entry) {
        first_failed = i;
        failure = std::move(entry).error();
      } else {
        files.push_back(*entry);
      }
    }
    positions = storage_order(opened, files);
    // Where each path's file falls in storage order, and the earliest path
    // asked of each file and of every file from there on: reading stops
    // once no file left could fail earlier than the failure in hand.
    const FileEntry* first = opened.manifest().files.data();
    std::vector<size_t> first_asked(positions.size(), paths.size());
    for (size_t i = 0; i < files.size(); ++i) {
      // The binary search needs `positions` to be ascending manifest indexes. If three paths lead
      // to files 7, 2 and 7, `positions` is {2, 7}, `file_of_path` becomes {1, 0, 1} and
      // `first_asked` becomes {1, 0}.
      const size_t k = size_t(std::lower_bound(positions.begin(), positions.end(), size_t(files[i] - first)) -
                              positions.begin());
      file_of_path[i] = k;
      first_asked[k] = std::min(first_asked[k], i);
    }
    std::vector<size_t> earliest_from(positions.size() + 1, paths.size());
    // Filled from the back as a running minimum; the extra last slot stands for "no file left".
    // For the example of files 7, 2 and 7 it is {0, 0, 3}: if file 2 fails, first_failed is 1, and
    // since earliest_from[1] is 0, file 7 is still read, as it was asked first.
    for (size_t k = positions.size(); k-- > 0;) earliest_from[k] = std::min(first_asked[k], earliest_from[k + 1]);
    contents.assign(positions.size(), nullptr);
    return read_files(opened, positions, archive.blocks(), RunOptions{*threads, &watcher},
                      [&](size_t k, FileOutcome& outcome) -> Result<bool> {
                        // A file's failure is noted and not returned, because a file read later
                        // may belong to an earlier path and then replace it.
                        if (!outcome.status) {
                          if (first_asked[k] < first_failed) {
                            first_failed = first_asked[k];
                            failure = std::move(outcome.status).error();
                          }
                        } else if (first_asked[k] < first_failed) {
                          const std::span<const uint8_t> bytes = outcome.content.span();
                          Relock relock(unlocked);
                          contents[k] = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                                  Py_ssize_t(bytes.size()));
                          if (contents[k] == nullptr) {
                            // The shortage leaves as a C++ exception through the core, so the
                            // interpreter's own exception must not stay set beside it.
                            PyErr_Clear();
                            throw std::bad_alloc();
                          }
                        }
                        return earliest_from[k + 1] < first_failed;
                      });
  });
  PyObject* result = nullptr;
  // A failure of the run itself goes before one noted for a single file.
  if (status && failure) status = fail(std::move(*failure));
  if (!raise_failure(status, watcher)) {
    result = PyList_New(Py_ssize_t(paths.size()));
    for (size_t i = 0; result != nullptr && i < paths.size(); ++i) {
      // The list takes over a reference, while `owned` releases its own at the end, so each place
      // needs a new one. No slot is null here: without a failure, every file was read and
      // converted.
      PyList_SET_ITEM(result, Py_ssize_t(i), Py_NewRef(contents[file_of_path[i]]));
    }
  }
  return result;
}

PyObject* list_archive(const ArchiveSource& source) {
  return answer_from_manifest(
      source, [](const MappedArchive& archive) -> Result<std::vector<FileListing>> { return list_files(archive); },
      listing_to_list);
}

PyObject* list_archive_entries(const ArchiveSource& source) {
  return answer_from_manifest(
      source, [](const MappedArchive& archive) -> Result<std::vector<EntryListing>> { return list_entries(archive); },
      entry_info_list);
}

// Works on an archive that is already open and keeps the lock throughout. The views must stay
// valid until str_list has copied their text.
PyObject* stored_paths(const MappedArchive& archive) {
  std::vector<std::string_view> paths;
  paths.reserve(archive.manifest().files.size());
  for (const FileEntry& file : archive.manifest().files) paths.push_back(file.path());
  return str_list(paths);
}

// Returns a tuple of five lists, whose order callers depend on: selected files, directories and
// links, then the members that select no file or directory, then those in selection.unmatched. The
// last two repeat the members as they were given.
PyObject* selected_entries(const MappedArchive& archive, std::span<const std::string> members) {
  const Manifest& manifest = archive.manifest();
  const MemberSelection selection = select_members(manifest, members);
  std::vector<std::string_view> files, links, without_content, unmatched;
  for (size_t i = 0; i < selection.files.size(); ++i) {
    if (selection.files[i]) files.push_back(manifest.files[i].path());
  }
  for (size_t i = 0; i < selection.links.size(); ++i) {
    // `tree` is touched only for a link that is selected, so a selection without links never
    // dereferences it.
    if (selection.links[i]) links.push_back(manifest.tree->links[i].path);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (!selection.selects_file_or_directory[i]) without_content.push_back(members[i]);
  }
  for (size_t i : selection.unmatched) unmatched.push_back(members[i]);
  PyObject* lists[] = {str_list(files), str_list(selection.directory_paths), str_list(links), str_list(without_content),
                       str_list(unmatched)};
  PyObject* result = nullptr;
  if (std::all_of(std::begin(lists), std::end(lists), [](PyObject* list) { return list != nullptr; })) {
    result = PyTuple_Pack(5, lists[0], lists[1], lists[2], lists[3], lists[4]);
  }
  // PyTuple_Pack takes its own references, so ours are released on both paths; a list that could
  // not be made is null.
  for (PyObject* list : lists) Py_XDECREF(list);
  return result;
}

PyObject* describe_entry(const ArchiveSource& source, std::string_view path) {
  return answer_from_manifest(
      source, [&](const MappedArchive& archive) { return find_entry(archive, path); }, entry_info);
}

// `progress` is handed to the watcher and not to the core; an exception that it raises stops the
// run and is the one the caller sees.
PyObject* extract_archive(const ArchiveSource& source, std::string_view output_dir,
                          const ExtractOptions& options, PyObject* progress) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  CallArchive archive(source);
  CallWatcher watcher(progress);
  Status status = watcher.run_unlocked([&](Unlocked&) -> Status {
    PLOM_FORWARD_IF_ERROR(archive.open_unless_kept());
    return extract_all(archive.archive(), std::string(output_dir), archive.blocks(),
                       RunOptions{*threads, &watcher}, options);
  });
  if (raise_failure(status, watcher)) return nullptr;
  Py_RETURN_NONE;
}

// Files that fail verification do not raise: their paths are returned, and an empty list means
// that none failed. An exception is left for a run that was stopped or could not be carried out.
PyObject* verify_archive(const ArchiveSource& source, PyObject* progress) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  CallArchive archive(source);
  CallWatcher watcher(progress);
  std::vector<FileFailure> failures;
  Status status = watcher.run_unlocked([&](Unlocked&) -> Status {
    PLOM_FORWARD_IF_ERROR(archive.open_unless_kept());
    auto verified = verify_files(archive.archive(), archive.blocks(), RunOptions{*threads, &watcher});
    PLOM_FORWARD_IF_ERROR(verified);
    failures = std::move(verified).value();
    return {};
  });
  if (raise_failure(status, watcher)) return nullptr;
  PyObject* paths = PyList_New(Py_ssize_t(failures.size()));
  if (paths == nullptr) return nullptr;
  // Each failure holds only an index into the manifest's files, so the archive must still be open
  // here to give the path.
  const auto& files = archive.archive().manifest().files;
  for (size_t i = 0; i < failures.size(); ++i) {
    PyObject* path = new_str(files[failures[i].position].path());
    if (path == nullptr) {
      Py_DECREF(paths);
      raise_creation_failure();
      return nullptr;
    }
    PyList_SET_ITEM(paths, Py_ssize_t(i), path);
  }
  return paths;
}

PyObject* describe_archive(const ArchiveSource& source) {
  return answer_from_manifest(
      source,
      [&](const MappedArchive& archive) -> Result<ArchiveInfo> {
        const ArchiveBytes& bytes = archive.bytes();
        // A fetched archive is described with the size of its bytes, any other with the source's
        // path, so `source.path` matters even when the archive is a kept one.
        if (bytes.fetched()) return archive_info(archive, bytes.size());
        return archive_info(archive, std::string(source.path));
      },
      info_to_dict);
}

PyObject* pack_directory(std::string_view input_dir, std::string_view output, PackSettings settings,
                         PyObject* progress, bool warn_skipped) {
  const std::optional<unsigned> threads = thread_count();
  if (!threads) return nullptr;
  // `settings` is this call's own copy, so a change to `created` does not reach the caller. False
  // means that an exception is set.
  if (!source_date_epoch(settings.created)) return nullptr;
  CallWatcher watcher(progress);
  SkippedEntries skipped;
  Status status = watcher.run_unlocked([&](Unlocked&) -> Status {
    auto packed = pack(std::string(input_dir), std::string(output), RunOptions{*threads, &watcher}, settings);
    PLOM_FORWARD_IF_ERROR(packed);
    skipped = *packed;
    return {};
  });
  if (raise_failure(status, watcher)) return nullptr;
  if (warn_skipped && (skipped.links > 0 || skipped.empty_directories > 0)) {
    // A C function has no frame of its own: level 1 is the caller's line.
    if (PyErr_WarnEx(PyExc_UserWarning, skipped_message(skipped).c_str(), 1) != 0) return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace plom::module
