// The FUSE side of a mount: libfuse's low-level API, loaded with dlopen, its
// multi-threaded loop answering lookups, attributes and directories from
// the tree, and handing reads to MountedFiles, which answers a small file's
// on the thread that took it and a large file's on its workers, which reply
// themselves (the low-level API allows a reply from any thread). The
// kernel bounds the requests in flight, and so the work queued.
//
// What costs is the round trip between the kernel and this process, not
// the decoding: a walk of a tree is one process waiting for one answer
// after another. Nothing under a mount changes, so the kernel may keep
// everything it is told, for good: entries and attributes (a day's
// timeouts), listings, and the pages read across opens, which it makes
// itself without asking, of files and directories alike
// (FUSE_CAP_NO_OPEN_SUPPORT, FUSE_CAP_NO_OPENDIR_SUPPORT; where the kernel
// cannot, the open keeps the cache). The page cache holds only bytes
// served as checked, and those of a file that fails a check are dropped
// from it at once (PageDropper), so that it fails every later read. What
// each took off `tar -cf - . | cat` of a library directory (56,492 files,
// 955 MB) on 15 cores of a machine loaded by other work, medians of 3
// fresh mounts, first pass / second pass; all but the directories' opens:
// 7.6 s / 1.6 s (squashfuse_ll 13.3 s / 4.9 s, the plain tree 0.9 s, this
// mount before 10-12 s / 2-4 s), and with those 6.9-7.1 s / 0.9-1.1 s:
//
//   without                                        first    second
//   READDIRPLUS (a lookup per name)                10.5 s   1.6 s
//   opens left to the kernel (an open per file)     9.7 s   3.9 s
//   directory opens too (one per directory)         7.6 s   1.6 s
//   small reads answered where taken                9.5 s   1.6 s
//   listings in storage order                       7.8 s   1.7 s
//   shared blocks decoded ahead                     7.5 s   1.4 s
//   several loop threads, a device fd each          7.2 s   1.6 s
//
// The last two pay where one walk is not all: the loop's threads when
// several processes read at once, decoding ahead when blocks decode slower
// than the round trips go (fewer cores, a remote archive, whose blocks come
// in long ranges fetched ahead). Not taken: splice, since a reply is a
// copy of at most a read's 128 KiB either way; larger reads, since the
// kernel's read-ahead window (the device's read_ahead_kb), which a server
// can only lower, is what bounds a read of the page cache.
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
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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
  decltype(&fuse_session_loop_mt_32) session_loop_mt;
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
  decltype(&fuse_add_direntry_plus) add_direntry_plus;
  decltype(&fuse_lowlevel_notify_inval_inode) notify_inval_inode;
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
  take(fuse.session_loop_mt, "fuse_session_loop_mt_32");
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
  take(fuse.add_direntry_plus, "fuse_add_direntry_plus");
  take(fuse.notify_inval_inode, "fuse_lowlevel_notify_inval_inode");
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
// The loop's threads kept waiting for requests (libfuse's default), up to
// its default of 10 in all.
constexpr unsigned LOOP_IDLE_THREADS = 10;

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

// The loaded functions, for the callbacks (one mount per process at a time).
const Fuse* loaded = nullptr;

// Drops the kernel's cached pages of files that failed their check, so that
// every later read asks again and fails: on a thread of its own, since the
// kernel waits for reads of the file still to be answered, which neither the
// loop nor a worker may wait for. Each file fails once: room for all of
// them is taken up front, so that queueing one never fails.
class PageDropper {
 public:
  explicit PageDropper(size_t files) { queued_.reserve(files); }
  ~PageDropper() { stop(); }
  PageDropper(const PageDropper&) = delete;
  PageDropper& operator=(const PageDropper&) = delete;

  // False when no thread can be started.
  bool start(fuse_session* session) {
    session_ = session;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // The inodes still queued are dropped first.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // Once per file at most.
  void drop(uint64_t inode) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(inode);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (size_t done = 0;;) {
      wake_.wait(lock, [&] { return stopping_ || done < queued_.size(); });
      if (done == queued_.size()) return;
      const uint64_t inode = queued_[done++];
      lock.unlock();
      loaded->notify_inval_inode(session_, inode, 0, 0);  // 0, 0: every page
      lock.lock();
    }
  }

  fuse_session* session_ = nullptr;
  std::mutex mutex_;  // guards what follows
  std::condition_variable wake_;
  std::vector<uint64_t> queued_;
  bool stopping_ = false;
  std::thread thread_;
};

struct Server {
  Server(const MappedArchive& archive, BlockCache& cache, unsigned threads)
      : tree(MountTree::build(archive.manifest())),
        created{time_t(archive.header().created), 0},
        inode_of_file(archive.manifest().files.size()),
        dropper(archive.manifest().files.size()) {
    for (const FileEntry& entry : archive.manifest().files) total_size += entry.size;
    for (uint64_t inode = MountTree::ROOT; inode < MountTree::ROOT + tree.inodes(); ++inode) {
      if (const MountNode& node = *tree.node(inode); node.kind == MountNode::Kind::file) {
        inode_of_file[node.file] = inode;
      }
    }
    files.emplace(archive, cache, threads, [this](size_t file) {
      if (inode_of_file[file] != 0) dropper.drop(inode_of_file[file]);
    });
  }

  const MountTree tree;
  timespec created;
  std::vector<uint64_t> inode_of_file;  // 0 for a file no name shows
  PageDropper dropper;
  std::optional<MountedFiles> files;  // until the session ends
  uid_t uid = getuid();
  gid_t gid = getgid();
  uint64_t total_size = 0;
  bool opens_skipped = false;  // the kernel opens files itself
  bool directory_opens_skipped = false;  // and directories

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

void on_init(void* userdata, fuse_conn_info* connection) {
  Server& server = *static_cast<Server*>(userdata);
  server.opens_skipped = (connection->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
  server.directory_opens_skipped = (connection->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) != 0;
  // Every listing is followed by a look at each entry (ls -l, find, tar).
  connection->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
  if (connection->capable & FUSE_CAP_CACHE_SYMLINKS) connection->want |= FUSE_CAP_CACHE_SYMLINKS;
}

// Nothing to do per handle: where the kernel allows, it opens files
// itself, keeping their cached pages (see on_read).
void on_open(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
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
  if (server.opens_skipped) {
    loaded->reply_err(request, ENOSYS);
    return;
  }
  info->keep_cache = 1;
  loaded->reply_open(request, info);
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

void on_opendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
  Server& server = server_of(request);
  const MountNode* node = server.tree.node(inode);
  if (node == nullptr || !node->directory()) {
    loaded->reply_err(request, node == nullptr ? ENOENT : ENOTDIR);
    return;
  }
  // The kernel then keeps the listings of the directories it opens itself.
  if (server.directory_opens_skipped) {
    loaded->reply_err(request, ENOSYS);
    return;
  }
  info->cache_readdir = 1;
  info->keep_cache = 1;
  loaded->reply_open(request, info);
}

// Entry i: "." and ".." first, then the directory's own as listed; an entry's offset
// is where the next one starts. `plus` gives each entry's attributes, for
// the kernel to keep as a lookup's.
void list_directory(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, bool plus) {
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
      uint64_t entry_inode = 0;
      if (i < 2) {
        name = i == 0 ? "." : "..";
        entry_inode = i == 0 ? inode : node->parent;
      } else {
        const auto& [entry_name, inode_listed] = node->entries[node->listing[i - 2]];
        name.assign(entry_name);
        entry_inode = inode_listed;
      }
      char* place = buffer.data() + used;
      const struct stat attributes = server.attributes(entry_inode, *server.tree.node(entry_inode));
      size_t needed = 0;
      if (plus) {
        fuse_entry_param entry{};
        entry.ino = entry_inode;
        entry.generation = 1;
        entry.attr = attributes;
        entry.attr_timeout = CACHE_SECONDS;
        entry.entry_timeout = CACHE_SECONDS;
        needed = loaded->add_direntry_plus(request, place, size - used, name.c_str(), &entry, off_t(i + 1));
      } else {
        needed = loaded->add_direntry(request, place, size - used, name.c_str(), &attributes, off_t(i + 1));
      }
      if (needed > size - used) break;
      used += needed;
    }
    loaded->reply_buf(request, buffer.data(), used);
  });
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  list_directory(request, inode, size, offset, false);
}

void on_readdirplus(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset, fuse_file_info*) {
  list_directory(request, inode, size, offset, true);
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
  operations.opendir = on_opendir;
  operations.readdir = on_readdir;
  operations.readdirplus = on_readdirplus;
  operations.init = on_init;
  operations.statfs = on_statfs;

  char program[] = "plom";
  char option_flag[] = "-o";
  std::string options = "ro,default_permissions,fsname=plom,subtype=plom";
  if (settings.allow_other) options += ",allow_other";
  char* argv[] = {program, option_flag, options.data(), nullptr};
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
  if (!server.dropper.start(session)) {
    (*fuse)->set_log_func(nullptr);
    (*fuse)->session_destroy(session);
    return fail(mount_error(mountpoint, "no thread could be started"));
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
      server.dropper.stop();
      (*fuse)->session_destroy(session);
      return fail(refusal(mountpoint, process));
    }
    if (settings.mounted && !settings.mounted()) {
      end = MountEnd::refused;
    } else {
      fuse_loop_config loop{};
      loop.clone_fd = 1;
      loop.max_idle_threads = LOOP_IDLE_THREADS;
      (*fuse)->session_loop_mt(session, &loop);
      if (stopped_by == SIGINT) end = MountEnd::interrupted;
      else if (stopped_by != 0) end = MountEnd::signalled;
    }
    serving = nullptr;
  }
  // Reads still running stop and reply before the session goes.
  server.files.reset();
  server.dropper.stop();
  (*fuse)->session_unmount(session);
  (*fuse)->session_destroy(session);
  return end;
}

}  // namespace plom
