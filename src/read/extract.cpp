#include "read/extract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/output_dir.h"
#include "platform/path.h"
#include "platform/ordered_queue.h"
#include "platform/units.h"
#include "read/block_needs.h"
#include "read/decode_work.h"
#include "read/file_reader.h"
#include "read/name_collisions.h"
#include "read/read_file.h"
#include "read/saturating_add.h"

namespace plom {

bool is_unsafe_entry_path(const std::string& entry_path) {
  std::string_view path = entry_path;
  if (!path.empty() && platform::is_any_path_separator(path.front())) return true;
  if (platform::starts_with_drive_designator(path)) return true;
  // The system would cut the path short at a NUL and write somewhere else.
  if (path.find('\0') != std::string_view::npos) return true;
  while (!path.empty()) {
    if (platform::take_first_component(path, platform::is_any_path_separator) == "..") return true;
  }
  return false;
}

std::string join_output_path(const std::string& output_dir, const std::string& entry_path) {
  if (output_dir.empty()) return entry_path;
  std::string joined = output_dir;
  bool needs_separator = !platform::is_any_path_separator(output_dir.back());
  // "C:" alone means the current directory of drive C.
  if (platform::HAS_DRIVE_DESIGNATORS && output_dir.size() == 2 &&
      platform::starts_with_drive_designator(output_dir)) {
    needs_separator = false;
  }
  if (needs_separator) joined += platform::PATH_SEPARATOR;
  joined += entry_path;
  return joined;
}

namespace {

// How extraction runs on several threads, and why the outcome cannot depend
// on how many there are.
//
// Workers read and verify the entries ahead of the one whose turn it is, in
// batches of consecutive entries (up to BATCH_ENTRIES of them or BATCH_BYTES
// of content, so that handing work over costs little next to it), up to
// BATCHES_AHEAD_PER_THREAD batches per thread and SPARE_BATCHES more: a batch
// that takes long (one making many directories, say) holds up the rest once
// the window is full, and with few threads the others run out of work sooner.
//
// Where it cannot change what happens at any other entry, the worker also
// writes the file: when no other entry names the same file or a directory on
// its way, nor leads through it (as far as names can tell, see
// name_collisions.h), and nothing stands at its name yet. It creates the
// file exclusively in its parent, opened once per directory in a batch; the
// parents it creates are each created once, as mkdir -p would. It writes a file from the cached
// block it was decoded into, where it can; a file left to its turn waits in a
// buffer of its own, so the window holds no blocks. Everything else stays
// with the calling thread, which takes the results strictly in manifest
// order: it refuses an unsafe path, reports a read or write failure, charges
// the decoding (below), and writes the files the workers left to it. So the
// error reported is the first one the sequential order meets, and of two
// entries with one path, the later is written last (both by the calling
// thread). Once an entry fails, on a worker or in its turn, or the call is
// interrupted, workers read nothing past it. What the workers wrote past the
// failing entry, or past an interrupt, was new, and is removed before the
// call returns, with the directories made for it while they are empty: the
// files on disk are exactly those of the entries before it, each whole.
//
// Writing each file under a temporary name and renaming it into place in
// order would let workers also replace what stands at a name, but costs a
// rename of every file on the calling thread, the bound this work removes: on
// ext4 here a rename of a small file took two thirds of the time of creating,
// writing and closing it (35 against 54 us). A second run over the same
// directory writes on the calling thread, as before.
//
// Files larger than LARGE_FILE_SIZE are streamed by the calling thread when
// their turn comes, a piece at a time with every thread decoding ahead and
// the workers hashing behind, into a pending file, written from where each
// piece was decoded; it takes the file's name only once all of it passed the
// digest and the charge: the window holds only small files, and a large one
// needs a few MiB whatever its size. Meanwhile workers read and write the
// small files after it.
constexpr size_t BATCHES_AHEAD_PER_THREAD = 2;
constexpr size_t SPARE_BATCHES = 4;
constexpr size_t BATCH_ENTRIES = 64;
constexpr uint64_t BATCH_BYTES = 1 * MiB;
// What the buffers of one batch's entries keep for the next batch in their
// slot, at most: each entry's alone could otherwise keep a file of up to
// LARGE_FILE_SIZE.
constexpr uint64_t KEPT_BATCH_BYTES = 2 * BATCH_BYTES;
constexpr uint64_t LARGE_FILE_SIZE = 4 * MiB;
// What a streamed file is written in, at most; the observer is asked after each.
constexpr size_t STREAM_PIECE_SIZE = 1 * MiB;

// Blocks kept for the entries in flight. Large files are read in their
// turn, so the window holds small files, dozens to each shared block of
// about 1 MiB: a few blocks cover it, with room to spare.
size_t cache_bytes_for(unsigned threads) {
  return size_t((16 + threads) * MiB);
}

// Decoding is charged (see DecodeWork) as one thread reading the entries in
// manifest order would pay it: an entry pays the decoded size of each block
// it reads that the entry before it did not read.
class ExtractionWork {
 public:
  // Charges one entry's reads, which name each block once; false once the
  // work is out of proportion.
  bool charge(const BlocksRead& blocks_read, uint64_t content_length) {
    for (const auto& [position, size] : blocks_read) {
      if (!std::binary_search(previous_.begin(), previous_.end(), position)) work_.decoded(size);
    }
    previous_.clear();
    for (const auto& [position, size] : blocks_read) previous_.push_back(position);
    std::sort(previous_.begin(), previous_.end());
    work_.yielded(content_length);
    return work_.in_proportion();
  }

  ArchiveError error() const {
    return ArchiveError("Extraction stopped: " + std::to_string(work_.decoded_bytes()) +
                        " bytes decoded for " + std::to_string(work_.yielded_bytes()) +
                        " bytes written, out of proportion");
  }

 private:
  std::vector<size_t> previous_;  // the blocks the entry before read, sorted
  DecodeWork work_;
};

// The bytes the entry's chunks add up to; chunks that do not exist count
// nothing here, and fail when the entry is read.
uint64_t content_length(const MappedArchive& archive, const FileEntry& entry) {
  uint64_t length = 0;
  for (uint64_t id : entry.chunk_ids) {
    if (auto position = archive.find_chunk(id)) {
      length = saturating_add(length, archive.manifest().chunks[*position].length);
    }
  }
  return length;
}

// Where the entry's first chunk lies: its block's position in the manifest.
std::optional<size_t> first_block_position(const MappedArchive& archive, const FileEntry& entry) {
  if (entry.chunk_ids.empty()) return std::nullopt;
  const auto chunk = archive.find_chunk(entry.chunk_ids.front());
  if (!chunk) return std::nullopt;
  return archive.find_block(archive.manifest().chunks[*chunk].block_id);
}

ArchiveError unsafe_path(const FileEntry& entry) {
  return ArchiveError("Refusing to extract unsafe path: " + entry.path);
}

// Where an entry's file goes, each step resolved beneath the output
// directory so that no link already in it can lead outside: its parent
// directories, then the file itself. `last_created_parent` spares asking
// again for the directory of the previous file.
class EntryOutput {
 public:
  EntryOutput(platform::OutputDirectory& output, const std::string& output_dir)
      : output_(output), output_dir_(output_dir) {}

  // `made`, when given, gets the directories created for this entry.
  Status create_parents(const FileEntry& entry, std::vector<std::string>* made = nullptr) {
    const std::string output_path = join_output_path(output_dir_, entry.path);
    const std::string_view parent = platform::parent_path(output_path);
    if (parent.empty() || parent == last_created_parent_) return {};
    last_created_parent_.assign(parent);
    if (auto created = output_.create_parent_directories(entry.path, made); !created) {
      last_created_parent_.clear();
      if (created.error().escapes) return fail(unsafe_path(entry));
      return fail(directory_error(created.error()));
    }
    return {};
  }

  // The file created or truncated, and all of `content` written.
  Status write(const FileEntry& entry, std::span<const uint8_t> content) {
    PLOM_FORWARD_IF_ERROR(create_parents(entry));
    auto file = output_.create_file(entry.path, entry.permissions == EXECUTABLE_PERMISSIONS);
    if (!file) return fail(failure(entry, file.error()));
    if (auto written = file->write_all(content); !written) return fail(write_error(entry, written.error().text()));
    return {};
  }

  // Parents are made before the entry's content is known good: `made` gets
  // those this entry created, for remove_made() to take away should it fail.
  Result<platform::PendingFile> create_pending(const FileEntry& entry, std::vector<std::string>& made) {
    PLOM_FORWARD_IF_ERROR(create_parents(entry, &made));
    auto pending = output_.create_pending_file(entry.path, entry.permissions == EXECUTABLE_PERMISSIONS);
    if (!pending) return fail(failure(entry, pending.error()));
    return std::move(*pending);
  }

  void remove_made(std::span<const std::string> made) {
    if (made.empty()) return;
    output_.remove_made_directories(made);
    last_created_parent_.clear();
  }

  ArchiveError failure(const FileEntry& entry, const platform::BeneathError& error) const {
    if (error.escapes) return unsafe_path(entry);
    return write_error(entry, error.os.text());
  }

  static ArchiveError directory_error(const platform::BeneathError& error) {
    return ArchiveError("Failed to create directory: " + error.os.text());
  }

  ArchiveError write_error(const FileEntry& entry, const std::string& os_text) const {
    return ArchiveError("Failed to write " + join_output_path(output_dir_, entry.path) + ": " + os_text);
  }

 private:
  platform::OutputDirectory& output_;
  const std::string& output_dir_;
  std::string last_created_parent_;
};

// A large file's turn. It stops at the first failure, of reading or of
// writing, whichever comes first: once the file cannot be written, nothing
// more of it is decoded or hashed. Its room on disk is set aside before the
// first byte, so a disk too full for it fails here at once. `piece_written`
// is told each piece's length and may stop it. `made` gets the directories
// created for it. `stored` is what is read for `entry` (stored_entry), and
// `in_plan` the plan that fetches it ahead, if any.
Status stream_into(const MappedArchive& archive, const FileEntry& entry, const FileEntry& stored,
                   BlockCache& cache, const RunOptions& options, std::optional<FileReader::InPlan> in_plan,
                   ExtractionWork& work, EntryOutput& output, const std::function<bool(size_t)>& piece_written,
                   std::vector<std::string>& made) {
  const std::unique_ptr<FileReader> reader =
      FileReader::open(archive, stored, cache, options, BlockChecksums::ignored, in_plan);
  auto pending = output.create_pending(entry, made);
  PLOM_FORWARD_IF_ERROR(pending);
  platform::File& file = pending->file();
  // A read through to the end gives exactly size() bytes, or fails.
  if (auto reserved = file.reserve(reader->size()); !reserved) {
    return fail(output.write_error(entry, reserved.error().text()));
  }
  uint64_t total = 0;
  for (;;) {
    // Written from where it was decoded, while the workers hash it.
    auto read = reader->read_in_place(STREAM_PIECE_SIZE);
    PLOM_FORWARD_IF_ERROR(read);
    if (read->empty()) break;
    total += read->size();
    if (auto put = file.write_all(*read); !put) return fail(output.write_error(entry, put.error().text()));
    if (!piece_written(read->size())) return fail(ArchiveError::interrupted());
  }
  if (!work.charge(reader->blocks_read(), total)) return fail(work.error());
  if (auto committed = pending->commit(); !committed) return fail(output.failure(entry, committed.error()));
  return {};
}

// The same, leaving nothing of a file that fails: neither its partial file
// (PendingFile) nor the directories made for it.
Status stream_entry(const MappedArchive& archive, const FileEntry& entry, const FileEntry& stored,
                    BlockCache& cache, const RunOptions& options, std::optional<FileReader::InPlan> in_plan,
                    ExtractionWork& work, EntryOutput& output, const std::function<bool(size_t)>& piece_written) {
  std::vector<std::string> made;
  Status streamed =
      stream_into(archive, entry, stored, cache, options, in_plan, work, output, piece_written, made);
  if (!streamed) output.remove_made(made);
  return streamed;
}

// One entry as a worker left it for the calling thread.
struct EntryRead {
  size_t index = 0;
  bool deferred = false;  // a large file, read when its turn comes
  bool created = false;   // the worker created the file (and wrote it unless `status` says otherwise)
  std::optional<Status> status;
  std::exception_ptr thrown;
  // Its bytes while a turn still needs them; their length stays.
  FileContent content;
  uint64_t length = 0;
  BlocksRead blocks_read;
  std::vector<std::string> made;  // directories the worker created for it
};

// Refuses, before anything is written, an extraction that cannot fit: the
// files' bytes against what the output directory's file system has free,
// asked once. Only where that says no are the names looked at: a name
// written twice counts once, by its last entry, and a file that stands at a
// name already gives its size back. Blocks that files round up to are left
// out, so no extraction that would fit is refused; nor is any where the
// file system cannot tell.
Status check_free_space(const std::vector<FileEntry>& files, const std::vector<uint64_t>& lengths,
                        const std::vector<bool>& unsafe, const std::string& output_dir) {
  uint64_t needed = 0;
  for (uint64_t length : lengths) needed = saturating_add(needed, length);
  if (needed == 0) return {};
  const std::optional<uint64_t> free = platform::free_space(output_dir);
  if (!free || needed <= *free) return {};

  std::unordered_map<std::string_view, uint64_t> last_length;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!unsafe[i]) last_length[files[i].path] = lengths[i];
  }
  needed = 0;
  uint64_t given_back = 0;
  for (const auto& [path, length] : last_length) {
    needed = saturating_add(needed, length);
    if (auto existing = platform::file_size(join_output_path(output_dir, std::string(path)))) {
      given_back = saturating_add(given_back, *existing);
    }
  }
  if (needed <= saturating_add(*free, given_back)) return {};
  return fail(ArchiveError("Not enough free space in " + (output_dir.empty() ? std::string(".") : output_dir) +
                           ": " + std::to_string(needed) + " bytes needed, " + std::to_string(*free) +
                           " bytes free"));
}


// One call of extract_all: the entries' plan, the window of batches the
// workers fill, and how far the calling thread has come.
class Extraction {
 public:
  Extraction(const MappedArchive& archive, const std::string& output_dir, BlockCache& cache,
             const RunOptions& options)
      : archive_(archive),
        files_(archive.manifest().files),
        output_dir_(output_dir),
        cache_(cache),
        options_(options),
        threads_(std::max(1u, options.threads)),
        window_(threads_ * BATCHES_AHEAD_PER_THREAD + SPARE_BATCHES),
        slots_(window_),
        output_directory_(output_dir),
        output_(output_directory_, output_dir),
        streaming_{threads_, options.observer, options.pool},
        first_unneeded_(files_.size()) {}

  Status run();

 private:
  // The parent a worker last opened in a batch, kept for the next file there.
  struct OpenParent {
    std::string_view path;
    std::optional<platform::DirectoryBeneath> directory;
  };

  void plan_entries();
  void fetch_entries_ahead();
  bool keep_going();
  void unneeded_from(size_t i);
  const FileEntry& stored_entry(size_t i) const;
  void read_batch_ahead(size_t batch);
  void read_entry_ahead(size_t i, EntryRead& slot, OpenParent& parent);
  void write_ahead(const FileEntry& entry, EntryRead& slot, OpenParent& parent);
  bool write_batch_in_order(size_t batch);
  bool write_in_order(size_t i, EntryRead& slot);
  void remove_past_accepted();

  const MappedArchive& archive_;
  const std::vector<FileEntry>& files_;
  const std::string& output_dir_;
  BlockCache& cache_;
  const RunOptions& options_;
  const unsigned threads_;
  Progress progress_{0, 0, 0, 0};

  // Consecutive entries, cut where a batch is full or a large file stands
  // alone: batch b holds entries [batch_starts_[b], batch_starts_[b + 1]).
  std::vector<size_t> batch_starts_;
  // Whether a file is streamed follows what its chunks hold, not the size
  // its entry records: readers never trust that one.
  std::vector<bool> large_;
  std::vector<bool> unsafe_;
  std::vector<uint64_t> lengths_;
  NameCollisions collisions_;
  // Small files, safe, that no other entry can reach by name.
  std::vector<bool> on_pool_;

  const size_t window_;
  std::vector<std::vector<EntryRead>> slots_;
  ExtractionWork work_;
  platform::OutputDirectory output_directory_;
  EntryOutput output_;
  const RunOptions streaming_;
  // Over a remote archive, what the entries will read, fetched ahead in
  // their order and let go as the calling thread passes them.
  std::unique_ptr<ArchiveBytes::FetchAhead> fetched_ahead_;
  std::optional<ArchiveError> first_error_;
  std::exception_ptr thrown_;
  // Entries before this one are done, and stay.
  size_t accepted_ = 0;
  // Entries from this one on will never have their turn: one before failed,
  // on a worker or in its own turn, or the extraction was interrupted.
  // Workers leave them unread.
  std::atomic<size_t> first_unneeded_;
};

void Extraction::plan_entries() {
  progress_ = Progress{0, files_.size(), 0, 0};
  large_.resize(files_.size());
  unsafe_.resize(files_.size());
  lengths_.resize(files_.size());
  for (size_t i = 0, in_batch = 0, batch_bytes = 0; i < files_.size(); ++i) {
    progress_.bytes_total = saturating_add(progress_.bytes_total, files_[i].size);
    unsafe_[i] = is_unsafe_entry_path(files_[i].path);
    const uint64_t length = content_length(archive_, files_[i]);
    lengths_[i] = length;
    large_[i] = length > LARGE_FILE_SIZE;
    if (batch_starts_.empty() || in_batch == BATCH_ENTRIES || batch_bytes >= BATCH_BYTES ||
        large_[i] || large_[i - 1]) {
      batch_starts_.push_back(i);
      in_batch = 0;
      batch_bytes = 0;
    }
    ++in_batch;
    batch_bytes = saturating_add(batch_bytes, length);
  }
  batch_starts_.push_back(files_.size());
}

void Extraction::fetch_entries_ahead() {
  if (!archive_.bytes().fetched()) return;
  std::vector<Need> needs;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (!unsafe_[i]) add_entry_needs(archive_, stored_entry(i), i, 0, needs);
  }
  fetched_ahead_ = archive_.bytes().fetch_ahead(needs);
}

bool Extraction::keep_going() {
  return options_.observer == nullptr || options_.observer->keep_going(progress_);
}

void Extraction::unneeded_from(size_t i) {
  size_t seen = first_unneeded_.load(std::memory_order_relaxed);
  while (i < seen && !first_unneeded_.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
  }
}

// What entry `i`'s turn reads: itself, or the later entry stored under its
// path (see find_file_entry), looked up only where another entry has its
// name.
const FileEntry& Extraction::stored_entry(size_t i) const {
  if (!collisions_.named_again[i]) return files_[i];
  return files_[*archive_.find_file(files_[i].path)];
}

// A file a worker may write itself, once read: created where nothing
// stands at its name, else left to its turn.
void Extraction::write_ahead(const FileEntry& entry, EntryRead& slot, OpenParent& parent) {
  const size_t slash = entry.path.rfind('/');
  const std::string_view parent_path =
      slash == std::string::npos ? std::string_view() : std::string_view(entry.path).substr(0, slash);
  if (!parent.directory || parent.path != parent_path) {
    parent.directory.reset();
    auto opened = output_directory_.open_parent_directory(entry.path, &slot.made);
    if (!opened) {
      slot.status = fail(opened.error().escapes ? unsafe_path(entry) : output_.directory_error(opened.error()));
      return;
    }
    parent = OpenParent{parent_path, std::move(*opened)};
  }
  auto file = parent.directory->create_new_file(entry.path.substr(slash + 1),
                                                entry.permissions == EXECUTABLE_PERMISSIONS);
  if (!file) {
    slot.status = fail(output_.failure(entry, file.error()));
    return;
  }
  if (!*file) return;
  slot.created = true;
  if (auto written = (*file)->write_all(slot.content.bytes); !written) {
    slot.status = fail(output_.write_error(entry, written.error().text()));
  }
}

void Extraction::read_entry_ahead(size_t i, EntryRead& slot, OpenParent& parent) {
  slot.deferred = large_[i];
  // Nothing is read for an unsafe path: its turn refuses it.
  if (slot.deferred || unsafe_[i]) return;
  try {
    slot.status = read_file(archive_, stored_entry(i), cache_, slot.content, {}, &slot.blocks_read);
    slot.length = slot.content.bytes.size();
    if (*slot.status && on_pool_[i]) write_ahead(files_[i], slot, parent);
    // A file left to its turn waits in a buffer of its own rather than
    // holding a block, so what the window holds stays bounded.
    if (slot.created) {
      slot.content.clear();
    } else {
      slot.content.copy_into_buffer();
    }
  } catch (...) {
    slot.thrown = std::current_exception();
  }
  if (slot.thrown || (slot.status && !*slot.status)) unneeded_from(i + 1);
}

// An entry's turn, on the calling thread; false stops the extraction.
bool Extraction::write_in_order(size_t i, EntryRead& slot) {
  const FileEntry& entry = files_[i];
  if (slot.thrown) {
    unneeded_from(i);
    thrown_ = std::exchange(slot.thrown, nullptr);
    return false;
  }
  if (unsafe_[i]) {
    unneeded_from(i);
    first_error_ = unsafe_path(entry);
    return false;
  }
  Status done;
  if (slot.deferred && large_[i]) {
    std::optional<FileReader::InPlan> in_plan;
    if (fetched_ahead_) in_plan = FileReader::InPlan{fetched_ahead_.get(), i};
    done = stream_entry(archive_, entry, stored_entry(i), cache_, streaming_, in_plan, work_, output_,
                        [&](size_t length) {
                          progress_.bytes_done = saturating_add(progress_.bytes_done, length);
                          return keep_going();
                        });
  } else {
    if (slot.deferred) {
      done = read_file(archive_, stored_entry(i), cache_, slot.content, streaming_, &slot.blocks_read);
      slot.length = slot.content.bytes.size();
    } else {
      done = std::move(*slot.status);
    }
    slot.status.reset();
    if (done && !work_.charge(slot.blocks_read, slot.length)) done = fail(work_.error());
    if (done && !slot.created) done = output_.write(entry, slot.content.bytes);
    if (done) progress_.bytes_done = saturating_add(progress_.bytes_done, slot.length);
    slot.content.clear();
  }
  if (!done) {
    unneeded_from(i);
    first_error_ = std::move(done).error();
    return false;
  }
  accepted_ = i + 1;
  if (fetched_ahead_) fetched_ahead_->done_before({accepted_, 0});
  ++progress_.files_done;
  if (!keep_going()) {
    unneeded_from(accepted_);
    first_error_ = ArchiveError::interrupted();
    return false;
  }
  return true;
}

void Extraction::read_batch_ahead(size_t batch) {
  std::vector<EntryRead>& reads = slots_[batch % window_];
  const size_t first = batch_starts_[batch];
  reads.resize(batch_starts_[batch + 1] - first);
  for (size_t k = 0; k < reads.size(); ++k) {
    EntryRead& slot = reads[k];
    slot.index = first + k;
    slot.created = false;
    slot.status.reset();
    slot.made.clear();
  }
  OpenParent parent;
  // A batch that decodes far more than it holds leaves the rest of its
  // entries to the calling thread, which charges each before the next;
  // entries that will never have their turn are left unread.
  uint64_t decoded = 0;
  auto read_one = [&](EntryRead& slot) {
    if (decoded > DECODE_WORK_ALLOWANCE || slot.index >= first_unneeded_.load(std::memory_order_relaxed)) {
      slot.deferred = true;
      return;
    }
    read_entry_ahead(slot.index, slot, parent);
    for (const auto& [position, size] : slot.blocks_read) {
      decoded = saturating_add(decoded, size);
    }
  };
  // Neighbouring batches share blocks. Entries whose block another worker
  // is decoding come last, once that is done, rather than waiting for it;
  // the order in which a batch is read changes nothing of what its turn
  // finds.
  std::vector<EntryRead*> later;
  std::optional<size_t> last_block;
  bool last_waits = false;
  for (EntryRead& slot : reads) {
    const std::optional<size_t> block = first_block_position(archive_, files_[slot.index]);
    if (block != last_block) {
      last_block = block;
      last_waits = block && cache_.is_being_decoded(*block);
    }
    if (last_waits) {
      later.push_back(&slot);
    } else {
      read_one(slot);
    }
  }
  for (EntryRead* slot : later) read_one(*slot);
}

// What workers created for the entries from `accepted_` on goes again,
// files first, then the directories made for them, innermost first.
void Extraction::remove_past_accepted() {
  std::vector<std::string> made;
  for (auto slot = slots_.rbegin(); slot != slots_.rend(); ++slot) {
    for (auto read = slot->rbegin(); read != slot->rend(); ++read) {
      if (read->index < accepted_) continue;
      if (read->created) output_directory_.remove_file(files_[read->index].path);
      made.insert(made.begin(), read->made.begin(), read->made.end());
      read->created = false;
      read->made.clear();
    }
  }
  std::sort(made.begin(), made.end());
  output_directory_.remove_made_directories(made);
}

bool Extraction::write_batch_in_order(size_t batch) {
  std::vector<EntryRead>& reads = slots_[batch % window_];
  for (size_t k = 0; k < reads.size(); ++k) {
    if (!write_in_order(batch_starts_[batch] + k, reads[k])) return false;
  }
  uint64_t kept = 0;
  for (EntryRead& read : reads) {
    kept = saturating_add(kept, read.content.buffer.capacity());
    if (kept > KEPT_BATCH_BYTES) read.content = FileContent();
  }
  return true;
}

Status Extraction::run() {
  cache_.ensure_capacity(cache_bytes_for(threads_));
  plan_entries();
  PLOM_FORWARD_IF_ERROR(check_free_space(files_, lengths_, unsafe_, output_dir_));
  collisions_ = find_name_collisions(files_);
  on_pool_.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    on_pool_[i] = collisions_.alone[i] && !large_[i] && !unsafe_[i];
  }
  fetch_entries_ahead();

  // A waiting caller runs only the oldest batch, which a worker has mostly
  // taken already, and its own share of the work is small: so the workers
  // are as many as the threads asked for, the caller beside them.
  const unsigned running = threads_ == 1 ? 1 : threads_ + 1;
  try {
    platform::run_in_order(
        options_.pool, running, batch_starts_.size() - 1, window_,
        [this](size_t batch) { read_batch_ahead(batch); },
        [this](size_t batch) { return write_batch_in_order(batch); },
        [this] {
          if (keep_going()) return true;
          unneeded_from(accepted_);
          if (!first_error_) first_error_ = ArchiveError::interrupted();
          return false;
        });
  } catch (...) {
    remove_past_accepted();
    throw;
  }
  if (accepted_ < files_.size()) remove_past_accepted();
  if (thrown_) std::rethrow_exception(thrown_);
  if (first_error_) return fail(std::move(*first_error_));
  return {};
}

}  // namespace

Status extract_all(const MappedArchive& archive, const std::string& output_dir,
                   BlockCache& cache, const RunOptions& options) {
  return Extraction(archive, output_dir, cache, options).run();
}

}  // namespace plom
