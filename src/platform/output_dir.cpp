/*
 * Opens, makes and removes directories beneath one held root, and moves a finished file to its
 * final name. The directory calls of OutputDirectory first pass through open_root, which opens the
 * root once under a mutex; after that they read handle_ without the lock, since nothing here
 * changes it again. Each path is then resolved from that handle, either whole or component by
 * component, and missing directories are made by recursion from the parent down.
 */
#include "platform/output_dir.h"

#include <utility>

#include "platform/directory_beneath.h"
#include "platform/path.h"

namespace plom::platform {
// Walked component by component, "." and empty components stay where they
// are, and ".." would climb, so it is refused.
BeneathResult<Held> open_directory_beneath(const HeldDirectory& root, std::string_view relative,
                                           OutputDirectory::Resolver resolver) {
  PLOM_FORWARD_IF_ERROR(check_relative_path(relative));
  // Without a result here, the walk below resolves the path instead.
  if (auto whole = open_whole_path_beneath(root, relative, resolver)) return std::move(*whole);
  auto current = start_at(root);
  PLOM_FORWARD_IF_ERROR(current);
  // Each turn shortens `relative`, so the loop ends: "a//./b" gives "a", "", "." and "b", and
  // steps into "a" and "b" alone. An empty path skips the loop and gives the starting directory.
  while (!relative.empty()) {
    const std::string_view name = take_first_component(relative);
    if (name.empty() || name == ".") continue;
    if (name == "..") return escapes();
    PLOM_FORWARD_IF_ERROR(step_into(**current, name));
  }
  return current;
}

namespace {

// Creates `relative` and its missing ancestors beneath `root`, as mkdir -p
// would: the deepest missing directory's error is the one reported.
BeneathStatus make_directories_beneath(const HeldDirectory& root, std::string_view relative,
                                       OutputDirectory::Resolver resolver, std::vector<std::string>* made) {
  // split_last_component does not ignore trailing separators: "a/b/" would split into "a/b" and an
  // empty name.
  relative = trim_trailing_separators(relative);
  if (relative.empty()) return {};
  const auto [parent_path, name] = split_last_component(relative);
  auto parent = open_directory_beneath(root, parent_path, resolver);
  // With only "a" present, "a/b/c" fails to open "a/b", recurses to make "b" in "a", then opens
  // "a/b" and makes "c". Errors other than a missing parent skip the recursion and are returned
  // below.
  if (!parent && is_missing(parent.error())) {
    if (auto ancestors = make_directories_beneath(root, parent_path, resolver, made); !ancestors) {
      if (tells_less_than_parent(ancestors.error())) return fail(std::move(parent).error());
      return ancestors;
    }
    parent = open_directory_beneath(root, parent_path, resolver);
  }
  PLOM_FORWARD_IF_ERROR(parent);
  auto made_here = make_directory(**parent, name);
  if (made_here) {
    // Recorded after the recursion, so ancestors come first, and only when made here, so
    // directories that stood before are not removed later.
    if (made != nullptr) made->emplace_back(relative);
    return {};
  }
  // Another thread may have made the directory since the look, which is success too. If the name
  // cannot be opened as a directory, the error of make_directory is returned, unless the path
  // escapes.
  if (is_existing(made_here.error())) {
    // Existing directories count, also through a link that stays inside.
    auto existing = open_directory_beneath(root, relative, resolver);
    if (existing) return {};
    if (existing.error().escapes) return fail(std::move(existing).error());
  }
  return made_here;
}

// The directory `relative` beneath `root`, held open, made first with its
// missing ancestors if need be. Mostly it is there already: one look then.
BeneathResult<Held> open_or_make_directories_beneath(const HeldDirectory& root, std::string_view relative,
                                                     OutputDirectory::Resolver resolver,
                                                     std::vector<std::string>* made) {
  // The error of this first look is dropped; if it persists, the calls below report it.
  if (auto existing = open_directory_beneath(root, relative, resolver)) return existing;
  PLOM_FORWARD_IF_ERROR(make_directories_beneath(root, relative, resolver, made));
  return open_directory_beneath(root, relative, resolver);
}

}  // namespace

// The mutex is held by pointer because a std::mutex cannot be moved. A moved-from object has none,
// so open_root must not be called on it.
OutputDirectory::OutputDirectory(std::string path, Resolver resolver)
    : path_(std::move(path)), resolver_(resolver), root_mutex_(std::make_unique<std::mutex>()) {}
// Defaulted here, not in the header, because destroying the unique_ptr needs the complete Handle.
OutputDirectory::OutputDirectory(OutputDirectory&&) noexcept = default;
OutputDirectory& OutputDirectory::operator=(OutputDirectory&&) noexcept = default;
OutputDirectory::~OutputDirectory() = default;

// The lock covers both making and opening, so threads arriving together share one handle. A
// failure leaves handle_ empty, and the next call tries again.
BeneathStatus OutputDirectory::open_root(bool create) {
  std::lock_guard lock(*root_mutex_);
  if (handle_) return {};
  if (create) {
    if (auto created = create_directories(path_); !created) {
      return fail(BeneathError{false, std::move(created).error()});
    }
  }
  auto root = open_root_directory(path_.empty() ? "." : path_);
  PLOM_FORWARD_IF_ERROR(root);
  handle_ = std::make_unique<Handle>(Handle{std::move(*root)});
  return {};
}

BeneathStatus OutputDirectory::create_parent_directories(std::string_view relative,
                                                         std::vector<std::string>* made) {
  if (relative.empty()) return {};
  PLOM_FORWARD_IF_ERROR(open_root(true));
  // Trimmed first, so the parent of "a/b/" is "a". For a plain "b" it is empty, which stands for
  // the root.
  const std::string_view parent = split_last_component(trim_trailing_separators(relative)).parent;
  // Mostly the directory is there already (that of the files before): one look then.
  if (open_directory_beneath(*handle_->root, parent, resolver_)) return {};
  return make_directories_beneath(*handle_->root, parent, resolver_, made);
}

BeneathStatus OutputDirectory::create_directory(std::string_view relative) {
  PLOM_FORWARD_IF_ERROR(open_root(true));
  return make_directories_beneath(*handle_->root, relative, resolver_, nullptr);
}

void OutputDirectory::remove_made_directories(std::span<const std::string> made) {
  // Opened without creating: a missing root is not made just to be cleaned up.
  if (made.empty() || !open_root()) return;
  // Backwards, as "a" can go only after "a/b" has left it empty. A failure does not stop the loop.
  for (auto directory = made.rbegin(); directory != made.rend(); ++directory) {
    const auto [parent_path, name] = split_last_component(*directory);
    // Through its parent, resolved beneath as when it was made.
    auto parent = open_directory_beneath(*handle_->root, parent_path, resolver_);
    if (parent) remove_directory(**parent, name);
  }
}

BeneathResult<DirectoryBeneath> OutputDirectory::open_parent_directory(std::string_view relative,
                                                                       std::vector<std::string>* made) {
  // As create_parent_directories, an empty path makes nothing, not even the root.
  PLOM_FORWARD_IF_ERROR(open_root(!relative.empty()));
  const std::string_view parent = split_last_component(trim_trailing_separators(relative)).parent;
  auto directory = open_or_make_directories_beneath(*handle_->root, parent, resolver_, made);
  PLOM_FORWARD_IF_ERROR(directory);
  return DirectoryBeneath(std::make_unique<DirectoryBeneath::State>(DirectoryBeneath::State{std::move(*directory)}));
}

DirectoryBeneath::DirectoryBeneath(std::unique_ptr<State> state) : state_(std::move(state)) {}
DirectoryBeneath::DirectoryBeneath(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath& DirectoryBeneath::operator=(DirectoryBeneath&&) noexcept = default;
DirectoryBeneath::~DirectoryBeneath() = default;

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

// The reference stays good when the PendingFile is moved, since only the pointer to the state
// moves.
File& PendingFile::file() { return state_->file; }

BeneathStatus PendingFile::commit() {
  State& state = *state_;
  PLOM_FORWARD_IF_ERROR(replace_in(*state.directory, state.partial, state.name, state.file));
  // Set only after the replacement succeeded, so a failed commit still counts as uncommitted.
  state.committed = true;
  return {};
}

}  // namespace plom::platform
