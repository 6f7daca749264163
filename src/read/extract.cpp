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
#include "read/batch_read.h"
#include "read/block_needs.h"
#include "read/decode_work.h"
#include "read/file_reader.h"
#include "read/link_resolution.h"
#include "read/member_selection.h"
#include "read/name_collisions.h"
#include "read/read_file.h"
#include "read/saturating_add.h"

namespace plom {

bool is_unsafe_entry_path(std::string_view path) {
  if (!path.empty() && platform::is_any_path_separator(path.front())) return true;
  if (platform::starts_with_drive_designator(path)) return true;
  // The system would cut the path short at a NUL and write somewhere else.
  if (path.find('\0') != std::string_view::npos) return true;
  while (!path.empty()) {
    if (platform::take_first_component(path, platform::is_any_path_separator) == "..") return true;
  }
  return false;
}

std::string join_output_path(const std::string& output_dir, std::string_view entry_path) {
  if (output_dir.empty()) return std::string(entry_path);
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

// Where the entry's first chunk lies: its block's position in the manifest.
std::optional<size_t> first_block_position(const MappedArchive& archive, const FileEntry& entry) {
  if (entry.chunk_ids.empty()) return std::nullopt;
  const auto chunk = archive.find_chunk(entry.chunk_ids.front());
  if (!chunk) return std::nullopt;
  return archive.find_block(archive.manifest().chunks[*chunk].block_id);
}

ArchiveError unsafe_path(std::string_view path) {
  return ArchiveError("Refusing to extract unsafe path: " + std::string(path));
}
ArchiveError unsafe_path(const FileEntry& entry) { return unsafe_path(entry.path()); }

// A directory or link path that names the output directory itself is as
// unsafe as one that climbs out of it.
bool is_unsafe_tree_path(const std::string& path) {
  return is_unsafe_entry_path(path) || tree_path(path).empty();
}

// The mode bits a file or directory of a recorded tree is given.
uint32_t mode_mask(const ExtractOptions& options) { return options.special_bits ? uint32_t(MODE_BITS) : 0777u; }

// Where an entry's file goes, each step resolved beneath the output
// directory so that no link already in it can lead outside: its parent
// directories, then the file itself. `last_created_parent` spares asking
// again for the directory of the previous file.
class EntryOutput {
 public:
  EntryOutput(platform::OutputDirectory& output, const std::string& output_dir, uint32_t mode_mask)
      : output_(output), output_dir_(output_dir), mode_mask_(mode_mask) {}

  // The directories on the way to the entry at `path`; `made`, when given,
  // gets those created for it.
  Status create_parents(std::string_view path, std::vector<std::string>* made = nullptr) {
    const std::string output_path = join_output_path(output_dir_, path);
    const std::string_view parent = platform::parent_path(output_path);
    if (parent.empty() || parent == last_created_parent_) return {};
    last_created_parent_.assign(parent);
    if (auto created = output_.create_parent_directories(path, made); !created) {
      last_created_parent_.clear();
      if (created.error().escapes) return fail(unsafe_path(path));
      return fail(directory_error(created.error()));
    }
    return {};
  }

  // The file created or truncated, and all of `content` written.
  Status write(const FileEntry& entry, std::span<const uint8_t> content) {
    PLOM_FORWARD_IF_ERROR(create_parents(entry.path()));
    auto file = output_.create_file(entry.path(), creation_mode(entry));
    if (!file) return fail(failure(entry, file.error()));
    if (auto written = file->write_all(content); !written) return fail(write_error(entry, written.error().text()));
    return finish(entry, *file);
  }

  // A file whose content is whole: the mode and time its entry records, if
  // it records them, set while it is still open (and, for a pending file,
  // before it takes its name). `mode_kept`: it was created with that mode
  // and has it.
  Status finish(const FileEntry& entry, platform::File& file, bool mode_kept = false) const {
    if (!entry.has_metadata) return {};
    if (!mode_kept) {
      if (auto set = file.set_mode(uint32_t(entry.permissions) & mode_mask_); !set) {
        return fail(write_error(entry, set.error().text()));
      }
    }
    if (auto set = file.set_modified_time(entry.mtime_ns); !set) return fail(write_error(entry, set.error().text()));
    return {};
  }

  // The mode bits a worker creates the entry's file with: those it records,
  // or as files without metadata get them.
  uint32_t creation_mode(const FileEntry& entry) const {
    if (entry.has_metadata) return uint32_t(entry.permissions) & mode_mask_ & 0777;
    return entry.permissions == EXECUTABLE_PERMISSIONS ? 0777 : 0666;
  }

  // Parents are made before the entry's content is known good: `made` gets
  // those this entry created, for remove_made() to take away should it fail.
  Result<platform::PendingFile> create_pending(const FileEntry& entry, std::vector<std::string>& made) {
    PLOM_FORWARD_IF_ERROR(create_parents(entry.path(), &made));
    auto pending = output_.create_pending_file(entry.path(), creation_mode(entry));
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
    return ArchiveError("Failed to write " + join_output_path(output_dir_, entry.path()) + ": " + os_text);
  }

 private:
  platform::OutputDirectory& output_;
  const std::string& output_dir_;
  const uint32_t mode_mask_;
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
  PLOM_FORWARD_IF_ERROR(output.finish(entry, file));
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
    if (!unsafe[i]) last_length[files[i].path()] = lengths[i];
  }
  needed = 0;
  uint64_t given_back = 0;
  for (const auto& [path, length] : last_length) {
    needed = saturating_add(needed, length);
    if (auto existing = platform::file_size(join_output_path(output_dir, path))) {
      given_back = saturating_add(given_back, *existing);
    }
  }
  if (needed <= saturating_add(*free, given_back)) return {};
  return fail(ArchiveError("Not enough free space in " + (output_dir.empty() ? std::string(".") : output_dir) +
                           ": " + std::to_string(needed) + " bytes needed, " + std::to_string(*free) +
                           " bytes free"));
}


// The entries an extraction writes: the manifest's own, or those its
// members select, in the same order.
struct ExtractedEntries {
  std::vector<FileEntry> files;  // the paths still those of the manifest
  std::optional<TreeMetadata> tree;
  // Per link, its position in the manifest's tree, for the link resolver.
  std::vector<size_t> link_positions;
};

// Hard links are kept between selected names only.
ExtractedEntries selected_entries(const Manifest& manifest, const MemberSelection& selection) {
  ExtractedEntries entries;
  std::vector<size_t> new_position(manifest.files.size(), SIZE_MAX);
  for (size_t i = 0; i < manifest.files.size(); ++i) {
    if (!selection.files[i]) continue;
    new_position[i] = entries.files.size();
    entries.files.push_back(manifest.files[i]);
  }
  if (!manifest.tree) return entries;
  const TreeMetadata& tree = *manifest.tree;
  entries.tree.emplace();
  for (size_t i = 0; i < tree.directories.size(); ++i) {
    if (selection.directories[i]) entries.tree->directories.push_back(tree.directories[i]);
  }
  for (size_t i = 0; i < tree.links.size(); ++i) {
    if (!selection.links[i]) continue;
    entries.tree->links.push_back(tree.links[i]);
    entries.link_positions.push_back(i);
  }
  for (const HardLink& link : tree.hard_links) {
    if (new_position[link.file] != SIZE_MAX && new_position[link.first] != SIZE_MAX) {
      entries.tree->hard_links.push_back({new_position[link.file], new_position[link.first]});
    }
  }
  return entries;
}

// One call of extract_all: the entries' plan, the window of batches the
// workers fill, and how far the calling thread has come.
class Extraction {
 public:
  // `selected`: the entries the members selected, or null for all.
  Extraction(const MappedArchive& archive, const ExtractedEntries* selected, const std::string& output_dir,
             BlockCache& cache, const RunOptions& options, const ExtractOptions& extract_options)
      : archive_(archive),
        files_(selected ? selected->files : archive.manifest().files),
        tree_(selected ? (selected->tree ? &*selected->tree : nullptr)
                       : (archive.manifest().tree ? &*archive.manifest().tree : nullptr)),
        link_positions_(selected ? &selected->link_positions : nullptr),
        output_dir_(output_dir),
        cache_(cache),
        options_(options),
        extract_options_(extract_options),
        threads_(std::max(1u, options.threads)),
        window_(threads_ * BATCHES_AHEAD_PER_THREAD + SPARE_BATCHES),
        slots_(window_),
        output_directory_(output_dir),
        output_(output_directory_, output_dir, mode_mask(extract_options)),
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
  void find_names();
  Status check_tree();
  Status create_recorded_directories();
  Status create_links();
  Status set_directory_modes_and_times();
  LinkResolution resolve_link(size_t i) { return link_resolver_->resolve(link_positions_ ? (*link_positions_)[i] : i); }
  bool links_to_first(size_t i) const { return !hard_link_first_.empty() && hard_link_first_[i] != i; }
  Result<bool> link_to_first(size_t i);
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
  const TreeMetadata* tree_;  // null: the archive records files alone
  const std::vector<size_t>* link_positions_;  // null: the tree's links are the manifest's
  const std::string& output_dir_;
  BlockCache& cache_;
  const RunOptions& options_;
  const ExtractOptions& extract_options_;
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
  // Per entry, with hard links recorded: the earlier entry whose file it is
  // another name of, or itself.
  std::vector<size_t> hard_link_first_;
  // Where the links lead, once asked (links="inside", or Windows).
  std::optional<LinkResolver> link_resolver_;
  TreeNames tree_names_;
  // What a new file keeps of the mode it is created with, asked once.
  platform::CreationMode creation_mode_;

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
    unsafe_[i] = is_unsafe_entry_path(files_[i].path());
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
  if (tree_ && !tree_->hard_links.empty()) {
    hard_link_first_.resize(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) hard_link_first_[i] = i;
    // The decoder vouches for both positions and their order.
    for (const HardLink& link : tree_->hard_links) hard_link_first_[link.file] = link.first;
  }
}

// Both analyses of names only read the entries: the tree's runs on a worker
// meanwhile.
void Extraction::find_names() {
  if (!tree_) {
    collisions_ = find_name_collisions(files_);
    return;
  }
  platform::TaskGroup tasks(options_.pool, threads_);
  std::atomic<bool> done{false};
  std::exception_ptr thrown;
  tasks.submit(done, [&] {
    try {
      tree_names_ = find_tree_names(files_, *tree_);
    } catch (...) {
      thrown = std::current_exception();
    }
    done.store(true, std::memory_order_release);
  });
  collisions_ = find_name_collisions(files_);
  tasks.wait(done, nullptr);
  if (thrown) std::rethrow_exception(thrown);
}

// Nothing is written before the whole tree passed: every path safe, no
// entry written at or through a link, no directory where a file goes, and
// with links="inside" every link leading to a place within the output
// directory.
Status Extraction::check_tree() {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (unsafe_[i]) return fail(unsafe_path(files_[i]));
  }
  for (const DirectoryEntry& directory : tree_->directories) {
    if (is_unsafe_tree_path(directory.path)) return fail(unsafe_path(directory.path));
  }
  for (const LinkEntry& link : tree_->links) {
    if (is_unsafe_tree_path(link.path)) return fail(unsafe_path(link.path));
  }
  if (const auto& collision = tree_names_.collision) {
    const std::string path(collision->path), other(collision->other);
    if (collision->kind == TreeCollision::Kind::link) {
      return fail(ArchiveError("Refusing symbolic link " + path + ": the archive also stores " + other +
                               " at its path or below it"));
    }
    return fail(ArchiveError("Refusing directory " + path + ": the archive also stores the file " + other +
                             " at its path or above it"));
  }
  const bool checked = extract_options_.links == ExtractOptions::Links::inside;
  if (tree_->links.empty() || (!checked && !platform::LINKS_KNOW_TARGET_KIND)) return {};
  link_resolver_.emplace(archive_.manifest());
  for (size_t i = 0; checked && i < tree_->links.size(); ++i) {
    const LinkLanding landing = resolve_link(i).landing;
    if (landing != LinkLanding::outside && landing != LinkLanding::loop) continue;
    const LinkEntry& link = tree_->links[i];
    const std::string why = landing == LinkLanding::outside
                                ? "it points outside the output directory"
                                : "it resolves through more than " + std::to_string(MAX_LINK_HOPS) +
                                      " symbolic links, or a loop of them";
    return fail(ArchiveError("Refusing symbolic link " + link.path + " -> " + link.target + ": " + why +
                             "; extract(..., links=\"any\") restores it as recorded"));
  }
  return {};
}

// Those that no file lies below, parents first, as stored; the others are
// made as the files' parents are, on the workers. A directory already there
// counts.
Status Extraction::create_recorded_directories() {
  for (size_t i = 0; i < tree_->directories.size(); ++i) {
    if (tree_names_.holds_files[i]) continue;
    const DirectoryEntry& directory = tree_->directories[i];
    if (auto created = output_directory_.create_directory(tree_path(directory.path)); !created) {
      if (created.error().escapes) return fail(unsafe_path(directory.path));
      return fail(EntryOutput::directory_error(created.error()));
    }
    if (!keep_going()) return fail(ArchiveError::interrupted());
  }
  return {};
}

// A hard-link name as a link of its first name's file, which is whole by
// now: false where the file system refuses, or where another entry between
// them may have written a file of its own at that first name.
Result<bool> Extraction::link_to_first(size_t i) {
  const FileEntry& first = files_[hard_link_first_[i]];
  if (collisions_.named_again[hard_link_first_[i]]) return false;
  PLOM_FORWARD_IF_ERROR(output_.create_parents(files_[i].path()));
  auto linked = output_directory_.create_hard_link(first.path(), files_[i].path());
  if (!linked) return fail(output_.failure(files_[i], linked.error()));
  return *linked;
}

// After every file, in stored order, so that no file is written through
// one; each is made beneath the output directory and never followed.
Status Extraction::create_links() {
  for (size_t i = 0; i < tree_->links.size(); ++i) {
    const LinkEntry& link = tree_->links[i];
    const std::string path = tree_path(link.path);
    PLOM_FORWARD_IF_ERROR(output_.create_parents(path));
    const bool to_directory =
        link_resolver_ && resolve_link(i).landing == LinkLanding::directory;
    if (auto created = output_directory_.create_symbolic_link(path, link.target, to_directory, link.mtime_ns);
        !created) {
      if (created.error().escapes) return fail(unsafe_path(link.path));
      return fail(ArchiveError("Failed to create symbolic link " + join_output_path(output_dir_, link.path) + ": " +
                               created.error().os.text()));
    }
    if (!keep_going()) return fail(ArchiveError::interrupted());
  }
  return {};
}

// Last, deepest first: writing into a directory changes its time, and a
// mode without search permission would keep out what lies below. One depth
// at a time runs on the workers, in batches of directories that mostly
// share a parent, held open once per batch; the first failure in that order
// is the one reported.
Status Extraction::set_directory_modes_and_times() {
  struct Placed {
    size_t depth;
    std::string path;
    size_t index;
    std::optional<Status> status;
  };
  std::vector<Placed> order;
  order.reserve(tree_->directories.size());
  for (size_t i = 0; i < tree_->directories.size(); ++i) {
    std::string path = tree_path(tree_->directories[i].path);
    order.push_back({size_t(std::count(path.begin(), path.end(), '/')), std::move(path), i, std::nullopt});
  }
  std::sort(order.begin(), order.end(), [](const Placed& a, const Placed& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.path < b.path;
  });
  const uint32_t mask = mode_mask(extract_options_);
  auto set_batch = [&](size_t from, size_t to) {
    std::string_view open_path;
    std::optional<platform::DirectoryBeneath> parent;
    for (size_t k = from; k < to; ++k) {
      Placed& placed = order[k];
      const DirectoryEntry& directory = tree_->directories[placed.index];
      const auto [parent_path, name] = platform::split_last_component(placed.path);
      if (!parent || parent_path != open_path) {
        auto opened = output_directory_.open_parent_directory(placed.path);
        if (!opened) {
          placed.status = fail(opened.error().escapes ? unsafe_path(directory.path)
                                                      : EntryOutput::directory_error(opened.error()));
          return;
        }
        parent = std::move(*opened);
        open_path = parent_path;
      }
      if (auto set = parent->set_directory_mode_and_time(std::string(name), directory.mode & mask, directory.mtime_ns);
          !set) {
        placed.status = fail(set.error().escapes
                                 ? unsafe_path(directory.path)
                                 : ArchiveError("Failed to set the mode and time of " +
                                                join_output_path(output_dir_, directory.path) + ": " +
                                                set.error().os.text()));
        return;
      }
    }
  };
  const unsigned running = threads_ == 1 ? 1 : threads_ + 1;
  for (size_t level = 0; level < order.size();) {
    size_t level_end = level;
    while (level_end < order.size() && order[level_end].depth == order[level].depth) ++level_end;
    auto batch_start = [&](size_t batch) { return std::min(level_end, level + batch * BATCH_ENTRIES); };
    std::optional<ArchiveError> failed;
    const bool finished = platform::run_in_order(
        options_.pool, running, (level_end - level + BATCH_ENTRIES - 1) / BATCH_ENTRIES, window_,
        [&](size_t batch) { set_batch(batch_start(batch), batch_start(batch + 1)); },
        [&](size_t batch) {
          for (size_t k = batch_start(batch); k < batch_start(batch + 1); ++k) {
            if (order[k].status && !*order[k].status) {
              failed = std::move(*order[k].status).error();
              return false;
            }
          }
          return true;
        },
        [this] { return keep_going(); });
    if (!finished) return fail(failed ? std::move(*failed) : ArchiveError::interrupted());
    level = level_end;
  }
  return {};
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
  return archive_.manifest().files[*archive_.find_file(files_[i].path())];
}

// A file a worker may write itself, once read: created where nothing
// stands at its name, else left to its turn.
void Extraction::write_ahead(const FileEntry& entry, EntryRead& slot, OpenParent& parent) {
  const size_t slash = entry.path().rfind('/');
  const std::string_view parent_path =
      slash == std::string::npos ? std::string_view() : entry.path().substr(0, slash);
  if (!parent.directory || parent.path != parent_path) {
    parent.directory.reset();
    auto opened = output_directory_.open_parent_directory(entry.path(), &slot.made);
    if (!opened) {
      slot.status = fail(opened.error().escapes ? unsafe_path(entry) : output_.directory_error(opened.error()));
      return;
    }
    parent = OpenParent{parent_path, std::move(*opened)};
  }
  const uint32_t mode = output_.creation_mode(entry);
  auto file = parent.directory->create_new_file(std::string(entry.path().substr(slash + 1)), mode);
  if (!file) {
    slot.status = fail(output_.failure(entry, file.error()));
    return;
  }
  if (!*file) return;
  slot.created = true;
  if (auto written = (*file)->write_all(slot.content.bytes); !written) {
    slot.status = fail(output_.write_error(entry, written.error().text()));
    return;
  }
  // Special bits are never created, only set.
  const bool mode_kept = entry.has_metadata && mode == (entry.permissions & mode_mask(extract_options_)) &&
                         creation_mode_.keeps(mode);
  if (auto finished = output_.finish(entry, **file, mode_kept); !finished) slot.status = std::move(finished);
}

void Extraction::read_entry_ahead(size_t i, EntryRead& slot, OpenParent& parent) {
  // A hard-link name's content is read only where no link can be made.
  slot.deferred = large_[i] || links_to_first(i);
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
  Result<bool> linked = links_to_first(i) ? link_to_first(i) : Result<bool>(false);
  if (!linked) {
    done = fail(std::move(linked).error());
  } else if (*linked) {
    progress_.bytes_done = saturating_add(progress_.bytes_done, lengths_[i]);
  } else if (slot.deferred && large_[i]) {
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
      if (read->created) output_directory_.remove_file(files_[read->index].path());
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
  find_names();
  if (tree_) PLOM_FORWARD_IF_ERROR(check_tree());
  PLOM_FORWARD_IF_ERROR(check_free_space(files_, lengths_, unsafe_, output_dir_));
  on_pool_.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    on_pool_[i] = collisions_.alone[i] && !large_[i] && !unsafe_[i] && !links_to_first(i);
  }
  if (tree_) {
    PLOM_FORWARD_IF_ERROR(create_recorded_directories());
    creation_mode_ = platform::CreationMode::now();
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
  if (!tree_) return {};
  PLOM_FORWARD_IF_ERROR(create_links());
  return set_directory_modes_and_times();
}

}  // namespace

Status extract_all(const MappedArchive& archive, const std::string& output_dir, BlockCache& cache,
                   const RunOptions& options, const ExtractOptions& extract_options) {
  if (!extract_options.members) return Extraction(archive, nullptr, output_dir, cache, options, extract_options).run();
  const MemberSelection selection = select_members(archive.manifest(), *extract_options.members);
  if (!selection.unmatched.empty()) {
    return fail(ArchiveError("Entry not found in archive: " + (*extract_options.members)[selection.unmatched[0]]));
  }
  const ExtractedEntries selected = selected_entries(archive.manifest(), selection);
  return Extraction(archive, &selected, output_dir, cache, options, extract_options).run();
}

}  // namespace plom
