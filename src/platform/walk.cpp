#include "platform/walk.h"

#include <algorithm>
#include <vector>

#include "platform/directory_listing.h"

namespace plom::platform {
namespace {

using WalkItem = Expected<WalkEntry, WalkError>;

// A directory being listed. Once its listing is given up, the rest of its
// entries come from `read_ahead`.
struct Frame {
  std::string path;
  size_t depth = 0;
  DirectoryListing listing;
  std::vector<ListedItem> read_ahead;
  size_t next_read_ahead = 0;
};

// A listing that closed by reaching its end or failing has nothing read ahead, so the next call
// gives nullopt and the frame is popped.
std::optional<ListedItem> read_next(Frame& frame) {
  if (frame.listing.is_open()) return frame.listing.next(frame.path);
  if (frame.next_read_ahead == frame.read_ahead.size()) return std::nullopt;
  return std::move(frame.read_ahead[frame.next_read_ahead++]);
}

void give_up_listing(Frame& frame) {
  // Ends because next closes the listing at its end or on a read error; such an error is stored
  // like an entry and reported in its turn.
  while (frame.listing.is_open()) {
    if (auto item = frame.listing.next(frame.path)) frame.read_ahead.push_back(std::move(*item));
  }
}

// A directory that has been yielded and is entered on the next step.
struct PendingDirectory {
  std::string path;
  std::string name;  // relative to the innermost frame; empty for the root
  size_t depth = 0;
};

}  // namespace

// None is added after a root that already ends in a separator.
std::string join_walk_path(const std::string& parent, const std::string& name) {
  std::string path;
  path.reserve(parent.size() + 1 + name.size());
  path = parent;
  // With "/" as separator, "a" and "b" give "a/b", and "/" and "b" give "/b".
  if (!path.empty() && !is_path_separator(path.back())) path += PATH_SEPARATOR;
  path += name;
  return path;
}

struct DirectoryWalker::State {
  std::string root;
  bool started = false;
  std::vector<Frame> frames;  // outermost first
  std::optional<PendingDirectory> pending;
  // The entry next() gave last: its path, and its name in the innermost
  // frame (empty for the root).
  std::string last_path;
  std::string last_name;
  std::optional<EntryStatus> last_status;  // as its listing gave it, if it did

  const DirectoryListing* last_parent() const {
    return last_name.empty() || frames.empty() ? nullptr : &frames.back().listing;
  }

  WalkItem start();
  std::optional<WalkError> enter(const PendingDirectory& directory);
  void make_room_for_listing();
};

WalkItem DirectoryWalker::State::start() {
  auto described = describe_root(root);
  if (!described) return fail(WalkError{root, std::move(described).error()});
  last_path = root;
  last_status.reset();
  WalkEntry entry{root, 0, described->type};
  if (entry.type == EntryType::regular_file) entry.size = described->size;
  // A root that is a link is reported as one, but walked as what it leads to.
  if (described->is_directory) pending = PendingDirectory{root, {}, 0};
  return entry;
}

void DirectoryWalker::State::make_room_for_listing() {
  const auto is_open = [](const Frame& f) { return f.listing.is_open(); };
  // Runs before the new listing opens: with 10 open, one is given up and the new one makes 10
  // again. The outermost goes first, as its entries are needed last, and the innermost stays open
  // for its child to be opened relative to it.
  if (size_t(std::count_if(frames.begin(), frames.end(), is_open)) < MAX_OPEN_DIRECTORIES) return;
  give_up_listing(*std::find_if(frames.begin(), frames.end(), is_open));
}

std::optional<WalkError> DirectoryWalker::State::enter(const PendingDirectory& directory) {
  make_room_for_listing();
  const DirectoryListing* parent = frames.empty() ? nullptr : &frames.back().listing;
  auto listing = DirectoryListing::open(parent, directory.name, directory.path, directory.depth);
  // No frame is pushed, so the walk goes on with the parent's next entry, or ends if this was the
  // root.
  if (!listing) return WalkError{directory.path, std::move(listing).error()};
  frames.push_back(Frame{directory.path, directory.depth, std::move(*listing), {}, 0});
  return std::nullopt;
}

DirectoryWalker::DirectoryWalker(std::string root) : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
}

DirectoryWalker::~DirectoryWalker() = default;

void DirectoryWalker::skip_directory() { state_->pending.reset(); }

OsResult<EntryStatus> DirectoryWalker::status() const {
  if (state_->last_status) return *state_->last_status;
  return DirectoryListing::status(state_->last_parent(), state_->last_name, state_->last_path);
}

OsResult<std::string> DirectoryWalker::link_target() const {
  return DirectoryListing::link_target(state_->last_parent(), state_->last_name, state_->last_path);
}

std::optional<WalkItem> DirectoryWalker::next() {
  State& state = *state_;
  if (!state.started) {
    state.started = true;
    return state.start();
  }
  if (state.pending) {
    PendingDirectory directory = std::move(*state.pending);
    state.pending.reset();
    if (auto error = state.enter(directory)) return WalkItem(fail(std::move(*error)));
  }
  while (!state.frames.empty()) {
    std::optional<ListedItem> item = read_next(state.frames.back());
    if (!item) {
      state.frames.pop_back();
      continue;
    }
    if (!item->ok()) return WalkItem(fail(std::move(*item).error()));
    Listed& listed = item->value();
    const Frame& parent = state.frames.back();
    WalkEntry entry{join_walk_path(parent.path, listed.name), parent.depth + 1, listed.type, listed.size};
    state.last_path = entry.path;
    state.last_name = std::move(listed.name);
    state.last_status = listed.status;
    if (entry.type == EntryType::directory) {
      state.pending = PendingDirectory{entry.path, state.last_name, entry.depth};
    }
    return entry;
  }
  return std::nullopt;
}

}  // namespace plom::platform
