// The FUSE side of a mount: libfuse's low-level API, loaded with dlopen, its
// single-threaded loop answering lookups, attributes and directories from
// the tree, and handing reads to MountedFiles, whose workers reply
// themselves (the low-level API allows a reply from any thread). The
// kernel bounds the requests in flight, and so the work queued.
#define FUSE_USE_VERSION 34
#include <dlfcn.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mount/mount.h"
#include "mount/mounted_files.h"
#include "mount/tree.h"
#include "platform/fork.h"

namespace plom {
namespace {

// The functions taken from libfuse3, by their unversioned names: the
// library's default version of each is the one its header declares.
struct Fuse {
  decltype(&fuse_session_new) session_new;
  decltype(&fuse_session_mount) session_mount;
  decltype(&fuse_session_loop) session_loop;
  decltype(&fuse_session_exit) session_exit;
  decltype(&fuse_session_unmount) session_unmount;
  decltype(&fuse_session_destroy) session_destroy;
  decltype(&fuse_set_log_func) set_log_func;
  decltype(&fuse_req_userdata) req_userdata;
  decltype(&fuse_reply_err) reply_err;
  decltype(&fuse_reply_entry) reply_entry;
  decltype(&fuse_reply_attr) reply_attr;
  decltype(&fuse_reply_open) reply_open;
  decltype(&fuse_reply_buf) reply_buf;
  decltype(&fuse_reply_readlink) reply_readlink;
  decltype(&fuse_reply_statfs) reply_statfs;
  decltype(&fuse_add_direntry) add_direntry;
};

// What mounting keeps for the whole process, each process its own: a child
// forked while another thread of its parent served a mount, or took
// libfuse's log, would find these locks held for good.
struct MountProcess {
  explicit MountProcess(uint64_t generation) : generation(generation) {}
  const uint64_t generation;
  std::mutex loading;  // guards fuse and fuse_loaded
  Fuse fuse{};
  bool fuse_loaded = false;
  // What libfuse logged last while mounting: it tells why a mount failed.
  std::mutex log_mutex;  // guards last_log
  std::string last_log;
  std::mutex one_mount;  // held while a mount is served
};

std::atomic<MountProcess*> mount_process{nullptr};

MountProcess& this_process() { return platform::this_process_state(mount_process); }

// Loaded once for the process and kept: unloading a library whose log
// function pointer or threads may still be about gains nothing.
Result<const Fuse*> load_fuse() {
  MountProcess& process = this_process();
  Fuse& fuse = process.fuse;
  std::lock_guard lock(process.loading);
  if (process.fuse_loaded) return &fuse;
  void* library = dlopen("libfuse3.so.3", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return fail(ArchiveError::with_cause("FUSE is not available", dlerror()));
  bool found = true;
  auto take = [&](auto& function, const char* name) {
    void* symbol = dlsym(library, name);
    found = found && symbol != nullptr;
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
  };
  take(fuse.session_new, "fuse_session_new");
  take(fuse.session_mount, "fuse_session_mount");
  take(fuse.session_loop, "fuse_session_loop");
  take(fuse.session_exit, "fuse_session_exit");
  take(fuse.session_unmount, "fuse_session_unmount");
  take(fuse.session_destroy, "fuse_session_destroy");
  take(fuse.set_log_func, "fuse_set_log_func");
  take(fuse.req_userdata, "fuse_req_userdata");
  take(fuse.reply_err, "fuse_reply_err");
  take(fuse.reply_entry, "fuse_reply_entry");
  take(fuse.reply_attr, "fuse_reply_attr");
  take(fuse.reply_open, "fuse_reply_open");
  take(fuse.reply_buf, "fuse_reply_buf");
  take(fuse.reply_readlink, "fuse_reply_readlink");
  take(fuse.reply_statfs, "fuse_reply_statfs");
  take(fuse.add_direntry, "fuse_add_direntry");
  if (!found) {
    dlclose(library);
    return fail(ArchiveError::with_cause("FUSE is not available", "libfuse3.so.3 is older than 3.7"));
  }
  process.fuse_loaded = true;
  return &fuse;
}

void capture_log(enum fuse_log_level, const char* format, va_list arguments) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  try {
    std::string message(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (message.rfind("fuse: ", 0) == 0) message.erase(0, 6);
    MountProcess& process = this_process();
    std::lock_guard lock(process.log_mutex);
    process.last_log = std::move(message);
  } catch (...) {  // called from libfuse's C code: the message is lost, nothing more
  }
}

// Attributes and names never change: the kernel may keep them.
constexpr double CACHE_SECONDS = 86400;

// Nanoseconds since 1970, before it too.
timespec time_of(int64_t nanoseconds) {
  constexpr int64_t PER_SECOND = 1'000'000'000;
  int64_t seconds = nanoseconds / PER_SECOND;
  int64_t rest = nanoseconds % PER_SECOND;
  if (rest < 0) {
    rest += PER_SECOND;
    --seconds;
  }
  return {time_t(seconds), long(rest)};
}

mode_t type_bits(MountNode::Kind kind) {
  switch (kind) {
    case MountNode::Kind::directory:
      return S_IFDIR;
    case MountNode::Kind::symlink:
      return S_IFLNK;
    case MountNode::Kind::file:
      break;
  }
  return S_IFREG;
}

struct Server {
  Server(const MappedArchive& archive, BlockCache& cache, unsigned threads)
      : tree(MountTree::build(archive.manifest())),
        created{time_t(archive.header().created), 0} {
    for (const FileEntry& entry : archive.manifest().files) total_size += entry.size;
    files.emplace(archive, cache, threads);
  }

  const MountTree tree;
  std::optional<MountedFiles> files;  // until the session ends
  timespec created;
  uid_t uid = getuid();
  gid_t gid = getgid();
  uint64_t total_size = 0;

  struct stat attributes(uint64_t inode, const MountNode& node) const {
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_uid = uid;
    attributes.st_gid = gid;
    attributes.st_atim = attributes.st_mtim = node.mtime_ns ? time_of(*node.mtime_ns) : created;
    attributes.st_ctim = created;
    attributes.st_blksize = 4096;
    switch (node.kind) {
      case MountNode::Kind::directory:
        attributes.st_mode = S_IFDIR | node.mode;
        attributes.st_nlink = 2 + node.subdirectories;
        break;
      case MountNode::Kind::file:
        attributes.st_mode = S_IFREG | node.mode;
        attributes.st_nlink = nlink_t(node.names);
        attributes.st_size = off_t(node.size);
        attributes.st_blocks = blkcnt_t((node.size + 511) / 512);
        break;
      case MountNode::Kind::symlink:
        attributes.st_mode = S_IFLNK | node.mode;
        attributes.st_nlink = 1;
        attributes.st_size = off_t(node.target.size());
        break;
    }
    return attributes;
  }
};

// The loaded functions, for the callbacks (one mount per process at a time).
const Fuse* loaded = nullptr;

Server& server_of(fuse_req_t request) { return *static_cast<Server*>(loaded->req_userdata(request)); }

// The callbacks run inside libfuse's C code, which no exception may cross:
// memory that cannot be had fails the one request.
template <typename Body>
void answer(fuse_req_t request, Body body) {
  try {
    body();
  } catch (...) {
    loaded->reply_err(request, ENOMEM);
  }
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  Server& server = server_of(request);
  std::optional<uint64_t> inode = server.tree.lookup(parent, name);
  if (!inode) {
    loaded->reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = *inode;
  entry.generation = 1;
  entry.attr = server.attributes(*inode, *server.tree.node(*inode));
  entry.attr_timeout = CACHE_SECONDS;
  entry.entry_timeout = CACHE_SECONDS;
  loaded->reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  Server& server = server_of(request);
  const MountNode* node = server.tree.node(inode);
  if (node == nullptr) {
    loaded->reply_err(request, ENOENT);
    return;
  }
  const struct stat attributes = server.attributes(inode, *node);
  loaded->reply_attr(request, &attributes, CACHE_SECONDS);
}

void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  answer(request, [&] {
    Server& server = server_of(request);
    const MountNode* node = server.tree.node(inode);
    if (node == nullptr || node->kind != MountNode::Kind::file) {
      loaded->reply_err(request, node == nullptr ? ENOENT : node->directory() ? EISDIR : ELOOP);
      return;
    }
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
      loaded->reply_err(request, EROFS);
      return;
    }
    // Pages cached from a file not yet proved go at each open, so that one
    // that failed its check since fails again rather than read from the cache.
    info->keep_cache = server.files->proved(node->file);
    server.files->opened(node->file);
    if (loaded->reply_open(request, info) != 0) server.files->released(node->file);
  });
}

void on_read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  answer(request, [&] {
    Server& server = server_of(request);
    const MountNode* node = server.tree.node(inode);
    if (node == nullptr || node->kind != MountNode::Kind::file || offset < 0) {
      loaded->reply_err(request, EINVAL);
      return;
    }
    server.files->read(node->file, uint64_t(offset), size, [request](Result<std::span<const uint8_t>> bytes) {
      if (bytes) {
        loaded->reply_buf(request, reinterpret_cast<const char*>(bytes->data()), bytes->size());
      } else {
        loaded->reply_err(request, EIO);
      }
    });
  });
}

void on_release(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  answer(request, [&] {
    Server& server = server_of(request);
    if (const MountNode* node = server.tree.node(inode); node != nullptr && node->kind == MountNode::Kind::file) {
      server.files->released(node->file);
    }
    loaded->reply_err(request, 0);
  });
}

void on_opendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  Server& server = server_of(request);
  const MountNode* node = server.tree.node(inode);
  if (node == nullptr || !node->directory()) {
    loaded->reply_err(request, node == nullptr ? ENOENT : ENOTDIR);
    return;
  }
  info->cache_readdir = 1;
  info->keep_cache = 1;
  loaded->reply_open(request, info);
}

// Entry i: "." and ".." first, then the directory's own; an entry's offset
// is where the next one starts.
void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  answer(request, [&] {
    Server& server = server_of(request);
    const MountNode* node = server.tree.node(inode);
    if (node == nullptr || !node->directory()) {
      loaded->reply_err(request, ENOTDIR);
      return;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    std::string name;
    for (size_t i = size_t(std::max<off_t>(offset, 0)); i < node->entries.size() + 2; ++i) {
      struct stat attributes {};
      if (i < 2) {
        name = i == 0 ? "." : "..";
        attributes.st_ino = i == 0 ? inode : node->parent;
        attributes.st_mode = S_IFDIR;
      } else {
        const auto& [entry_name, entry_inode] = node->entries[i - 2];
        name.assign(entry_name);
        attributes.st_ino = entry_inode;
        attributes.st_mode = type_bits(server.tree.node(entry_inode)->kind);
      }
      const size_t needed = loaded->add_direntry(request, buffer.data() + used, size - used, name.c_str(),
                                                 &attributes, off_t(i + 1));
      if (needed > size - used) break;
      used += needed;
    }
    loaded->reply_buf(request, buffer.data(), used);
  });
}

// The recorded target, as it is: the kernel resolves it, never the mount.
void on_readlink(fuse_req_t request, fuse_ino_t inode) {
  answer(request, [&] {
    const MountNode* node = server_of(request).tree.node(inode);
    if (node == nullptr || node->kind != MountNode::Kind::symlink) {
      loaded->reply_err(request, node == nullptr ? ENOENT : EINVAL);
      return;
    }
    loaded->reply_readlink(request, std::string(node->target).c_str());
  });
}

void on_statfs(fuse_req_t request, fuse_ino_t) {
  Server& server = server_of(request);
  struct statvfs status {};
  status.f_bsize = status.f_frsize = 4096;
  status.f_blocks = (server.total_size + 4095) / 4096;
  status.f_files = server.tree.inodes();
  status.f_namemax = 255;
  status.f_flag = ST_RDONLY;
  loaded->reply_statfs(request, &status);
}

// The signals that end a mount: the loop's thread is told (its read of the
// device is interrupted, and it sees the session ended); another thread
// that the signal lands on passes it on.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<fuse_session*> serving{nullptr};
pthread_t loop_thread;
volatile sig_atomic_t stopped_by = 0;

void on_stop_signal(int signal_number) {
  if (!pthread_equal(pthread_self(), loop_thread)) {
    pthread_kill(loop_thread, signal_number);
    return;
  }
  stopped_by = signal_number;
  if (fuse_session* session = serving.load(); session != nullptr) loaded->session_exit(session);
}

// Installs on_stop_signal (no SA_RESTART, so that the loop's read returns)
// and puts the earlier handlers back when it goes.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &action, &earlier_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < std::size(STOP_SIGNALS); ++i) sigaction(STOP_SIGNALS[i], &earlier_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction earlier_[std::size(STOP_SIGNALS)];
};

ArchiveError mount_error(const std::string& mountpoint, std::string why) {
  return ArchiveError::with_cause("Cannot mount on " + mountpoint, std::move(why));
}

// Why FUSE refused the mount: what libfuse logged last, when it did.
ArchiveError refusal(const std::string& mountpoint, MountProcess& process) {
  std::lock_guard lock(process.log_mutex);
  return mount_error(mountpoint, process.last_log.empty() ? "FUSE refused the mount" : process.last_log);
}

}  // namespace

Result<MountEnd> serve_mount(const MappedArchive& archive, BlockCache& cache, const std::string& mountpoint,
                             const MountSettings& settings) {
  auto fuse = load_fuse();
  PLOM_FORWARD_IF_ERROR(fuse);
  if (access("/dev/fuse", F_OK) != 0) {
    return fail(ArchiveError::with_os_cause("FUSE is not available: /dev/fuse", platform::OsError::last()));
  }
  struct stat place {};
  if (stat(mountpoint.c_str(), &place) != 0) {
    return fail(ArchiveError::with_os_cause("Cannot mount on " + mountpoint, platform::OsError::last()));
  }
  if (!S_ISDIR(place.st_mode)) {
    return fail(ArchiveError::with_os_cause("Cannot mount on " + mountpoint, platform::OsError::from_code(ENOTDIR)));
  }
  // libfuse unmounts by the path it mounted on, whatever the working
  // directory is by then.
  char* resolved = realpath(mountpoint.c_str(), nullptr);
  if (resolved == nullptr) {
    return fail(ArchiveError::with_os_cause("Cannot mount on " + mountpoint, platform::OsError::last()));
  }
  const std::string absolute(resolved);
  std::free(resolved);
  MountProcess& process = this_process();
  std::unique_lock only(process.one_mount, std::try_to_lock);
  if (!only) return fail(mount_error(mountpoint, "another mount is being served by this process"));
  loaded = *fuse;

  Server server(archive, cache, settings.threads);

  fuse_lowlevel_ops operations{};
  operations.lookup = on_lookup;
  operations.getattr = on_getattr;
  operations.readlink = on_readlink;
  operations.open = on_open;
  operations.read = on_read;
  operations.release = on_release;
  operations.opendir = on_opendir;
  operations.readdir = on_readdir;
  operations.statfs = on_statfs;

  char program[] = "plom";
  char option_flag[] = "-o";
  char options[] = "ro,default_permissions,fsname=plom,subtype=plom";
  char* argv[] = {program, option_flag, options, nullptr};
  fuse_args arguments = FUSE_ARGS_INIT(3, argv);

  {
    std::lock_guard lock(process.log_mutex);
    process.last_log.clear();
  }
  (*fuse)->set_log_func(capture_log);
  fuse_session* session = (*fuse)->session_new(&arguments, &operations, sizeof operations, &server);
  if (session == nullptr) {
    (*fuse)->set_log_func(nullptr);
    return fail(refusal(mountpoint, process));
  }
  MountEnd end = MountEnd::unmounted;
  {
    // From before the mount, so that a signal from the moment the mount
    // is there ends it.
    stopped_by = 0;
    loop_thread = pthread_self();
    serving = session;
    StopSignals signals;
    const bool mounted = (*fuse)->session_mount(session, absolute.c_str()) == 0;
    (*fuse)->set_log_func(nullptr);
    if (!mounted) {
      serving = nullptr;
      (*fuse)->session_destroy(session);
      return fail(refusal(mountpoint, process));
    }
    if (settings.mounted && !settings.mounted()) {
      end = MountEnd::refused;
    } else {
      (*fuse)->session_loop(session);
      if (stopped_by == SIGINT) end = MountEnd::interrupted;
      else if (stopped_by != 0) end = MountEnd::signalled;
    }
    serving = nullptr;
  }
  // Reads still running stop and reply before the session goes.
  server.files.reset();
  (*fuse)->session_unmount(session);
  (*fuse)->session_destroy(session);
  return end;
}

}  // namespace plom
