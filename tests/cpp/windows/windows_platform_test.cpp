// What only Windows has: sharing modes, links and junctions, UTF-16 names,
// drive designators, long paths, its error texts and in-page errors.
#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../read_test_support.h"
#include "format/container.h"
#include "platform/file.h"
#include "platform/memory_map.h"
#include "platform/os_error.h"
#include "platform/output_dir.h"
#include "platform/pending_output.h"
#include "platform/units.h"
#include "platform/walk.h"
#include "platform/windows/wide.h"
#include "read/extract.h"
#include "write/collect.h"
#include "write/pack.h"

namespace plom {
namespace {

namespace fs = std::filesystem;
using platform::OsError;
using test::TempDir;

// The tests keep paths as UTF-8, as the platform layer does, and convert them only for direct
// calls to the system's wide-character functions.
std::wstring wide(const std::string& path) { return platform::wide_from_utf8(path); }

TEST(WindowsText, Utf16AndUtf8ConvertBothWays) {
  struct Case {
    std::wstring utf16;
    std::string utf8;
  };
  // Each pair is checked in both directions, so the conversion must lose nothing. 0xD800 alone
  // becomes ED A0 80, and the reversed pair becomes two such triples, six bytes, instead of the
  // four of a real pair. The literal before "b" is split because the hex escape would otherwise
  // take the b as another digit.
  const Case cases[] = {
      {L"", ""},
      {L"plain.txt", "plain.txt"},
      {L"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair is one code point
      // Unpaired surrogates keep their three bytes, so the name comes back whole.
      {std::wstring(L"a") + wchar_t(0xD800) + L"b", "a\xED\xA0\x80" "b"},
      {std::wstring(1, wchar_t(0xDFFF)), "\xED\xBF\xBF"},
      {std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800), "\xED\xB0\x80\xED\xA0\x80"},  // reversed pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(platform::utf8_from_wide(c.utf16), c.utf8);
    EXPECT_EQ(platform::wide_from_utf8(c.utf8), c.utf16);
  }
}

TEST(WindowsText, BytesThatAreNoUtf8BecomeReplacements) {
  // Each byte that cannot be used gives its own U+FFFD: two for the overlong pair, four for the
  // value above the range. The original bytes are lost, so only this direction is tested.
  const std::pair<std::string, std::wstring> cases[] = {
      {"a\xFF" "b", L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                // cut short
      {"\xC0\xAF", L"\uFFFD\uFFFD"},      // overlong
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& [utf8, utf16] : cases) EXPECT_EQ(platform::wide_from_utf8(utf8), utf16);
}

TEST(WindowsErrors, TextIsTheSystemMessageTrimmedWithTheCode) {
  for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_ACCESS_DENIED), DWORD(ERROR_ALREADY_EXISTS)}) {
    SCOPED_TRACE(code);
    // The system's own text, asked for independently.
    char buffer[512] = {};
    // The inserts are ignored because a system text may contain placeholders such as %1, for which
    // there are no arguments here.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer, nullptr);
    ASSERT_GT(length, 0u);
    std::string message(buffer, length);
    ASSERT_TRUE(message.ends_with("\r\n") || message.ends_with("\n") || message.ends_with(" "))
        << "the system's text has no trailing white space to remove: " << message;
    // Cuts after the last character that is not white space, so a line end, and any blank before
    // it, goes in one step.
    message.erase(message.find_last_not_of(" \t\r\n") + 1);
    EXPECT_EQ(OsError::from_code(int(code)).text(), message + " (os error " + std::to_string(code) + ")");
  }
  // 0x2ABCDEF is 44813807 in decimal. A code without a system text still gives a readable error
  // that names the code.
  EXPECT_EQ(OsError::from_code(0x2ABCDEF).text(), "Unknown error 44813807 (os error 44813807)");
  // An error made from a message alone has no code, so nothing is appended.
  EXPECT_EQ(OsError::with_message("failed to write whole buffer").text(), "failed to write whole buffer");
}

TEST(WindowsErrors, LastIsTheCallingThreadsLastError) {
  // Nothing may come between this and last(): almost any system call can overwrite the thread's
  // last error.
  SetLastError(ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(OsError::last().code, ERROR_DIR_NOT_EMPTY);
}

// Others may open, rename and delete whatever plom holds open.
TEST(WindowsSharing, FilesPlomHoldsCanBeRenamedAndDeleted) {
  // Does what another program might do to a file that plom holds at that moment: open it for
  // reading and writing, rename it, delete it. Windows permits each only if the existing handle
  // was opened with the matching share mode.
  auto others_may_rename_and_delete = [](const std::string& path) {
    HANDLE other = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << OsError::last().text();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    // The deletion uses the new name, since the rename has already taken the old one away.
    const std::string renamed = path + ".renamed";
    EXPECT_TRUE(MoveFileExW(wide(path).c_str(), wide(renamed).c_str(), 0)) << OsError::last().text();
    EXPECT_TRUE(DeleteFileW(wide(renamed).c_str())) << OsError::last().text();
  };
  TempDir dir;
  {
    SCOPED_TRACE("an open archive");
    test::ArchiveBuilder builder;
    builder.add_file("a.txt", "a");
    // The archive must still be in scope when the lambda runs; once it is destroyed, the checks
    // would pass whatever share mode it had used. The same holds for `input` and `output` in the
    // blocks below.
    MappedArchive archive = test::open_built(builder, dir);
    others_may_rename_and_delete(dir / "a.plom");
  }
  {
    SCOPED_TRACE("an input file");
    test::write_file(dir / "input", "input");
    auto input = platform::File::open_read(dir / "input");
    ASSERT_TRUE(input.ok());
    others_may_rename_and_delete(dir / "input");
  }
  {
    SCOPED_TRACE("an output file");
    auto output = platform::File::create(dir / "output");
    ASSERT_TRUE(output.ok());
    others_may_rename_and_delete(dir / "output");
  }
}

// A junction: a directory whose reparse data names another directory.
bool make_junction(const std::string& target, const std::string& link) {
  // The reparse data is attached to an existing empty directory, so that comes first. If something
  // with this name is already there, the function fails and leaves it alone.
  if (!CreateDirectoryW(wide(link).c_str(), nullptr)) return false;
  const std::wstring substitute = L"\\??\\" + fs::absolute(wide(target)).wstring();
  const std::wstring print = fs::absolute(wide(target)).wstring();
  // The mount-point form of REPARSE_DATA_BUFFER: a header, then both names
  // one after the other, each followed by a NUL.
  struct MountPoint {
    DWORD tag;
    WORD data_length;
    WORD reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
  };
  // Both terminating NULs are counted here, though the length fields in the header leave them out.
  const size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::vector<BYTE> buffer(sizeof(MountPoint) + names_bytes);
  // For the target C:\t the names have 8 and 4 characters, so names_bytes is (9 + 5) * 2 = 28.
  // With a 16-byte header, data_length is 16 - 8 + 28 = 36, since the tag, the length and the
  // reserved field do not count. The substitute name starts at 0 and is 16 bytes long; the print
  // name starts at 18 and is 8 bytes long. Offsets are in bytes and run from the end of the
  // header.
  MountPoint header{IO_REPARSE_TAG_MOUNT_POINT,
                    WORD(sizeof(MountPoint) - 8 + names_bytes),
                    0,
                    0,
                    WORD(substitute.size() * sizeof(wchar_t)),
                    WORD((substitute.size() + 1) * sizeof(wchar_t)),
                    WORD(print.size() * sizeof(wchar_t))};
  std::memcpy(buffer.data(), &header, sizeof header);
  std::memcpy(buffer.data() + sizeof header, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + sizeof header + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all, and
  // FILE_FLAG_OPEN_REPARSE_POINT makes the handle refer to the directory itself and not to where
  // it may lead.
  HANDLE handle = CreateFileW(wide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD returned = 0;
  const bool made = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), DWORD(buffer.size()), nullptr,
                                    0, &returned, nullptr);
  CloseHandle(handle);
  // Removes the plain directory left by a failed attempt, so that false also means nothing stands
  // at `link`. The handle is closed first, as it shares no access and would block the removal.
  if (!made) RemoveDirectoryW(wide(link).c_str());
  return made;
}

bool make_symbolic_link(const std::string& target, const std::string& link, bool to_directory) {
  // The first flag allows links without administrator rights where developer mode is on. Windows
  // distinguishes links to files from links to directories, so the caller has to say which it
  // wants.
  const DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  return CreateSymbolicLinkW(wide(link).c_str(), wide(target).c_str(), flags);
}

// Symbolic links to files and directories, and junctions, are reported as
// links, and collection neither stores nor follows them.
TEST(WindowsLinks, LinksAndJunctionsAreSkipped) {
  TempDir dir;
  const std::string root = dir / "in";
  test::write_file(root + "\\a.txt", "a");
  test::write_file(root + "\\sub\\b.txt", "bb");
  // The results of these three calls are not looked at; the attributes read below decide which
  // links count.
  make_symbolic_link(root + "\\a.txt", root + "\\file_link", false);
  make_symbolic_link(root + "\\sub", root + "\\dir_link", true);
  make_junction(root + "\\sub", root + "\\junction");
  // Only what the system itself shows as a reparse point counts: wine makes
  // symbolic links that it then lists as plain files and directories.
  std::vector<std::string> links;
  for (const char* name : {"file_link", "dir_link", "junction"}) {
    const DWORD attributes = GetFileAttributesW(wide(root + "\\" + name).c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so a missing file would seem to be a reparse
    // point if it were not ruled out first.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) links.push_back(name);
  }
  if (links.empty()) GTEST_SKIP() << "the system makes no symbolic links or junctions that it shows as reparse points";

  std::vector<std::string> reported_links;
  platform::DirectoryWalker walker(root);
  while (auto item = walker.next()) {
    ASSERT_TRUE(item->ok()) << item->error().error.text();
    if (item->value().type == platform::EntryType::link) reported_links.push_back(item->value().path);
  }
  std::vector<std::string> expected_links;
  for (const std::string& link : links) expected_links.push_back(root + "\\" + link);
  // Sorted on both sides, because the walk gives the order of the listing and not that of `links`.
  std::sort(reported_links.begin(), reported_links.end());
  std::sort(expected_links.begin(), expected_links.end());
  EXPECT_EQ(reported_links, expected_links);

  auto files = collect_input_files(root);
  ASSERT_TRUE(files.ok()) << files.error().render();
  std::vector<std::string> paths;
  for (size_t i = 0; i < files->size(); ++i) paths.push_back(std::string(files->archive_path(i)));
  std::sort(paths.begin(), paths.end());
  // Each file appears once and under its real directory. Following dir_link or junction would have
  // added b.txt again, and following file_link would have added a.txt. Archive paths use forward
  // slashes although the input was given with backslashes.
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// Hidden and system files are collected like any other.
TEST(WindowsLinks, HiddenAndSystemFilesAreCollected) {
  TempDir dir;
  const std::string root = dir / "in";
  test::write_file(root + "\\hidden", "h");
  test::write_file(root + "\\system", "s");
  ASSERT_TRUE(SetFileAttributesW(wide(root + "\\hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(wide(root + "\\system").c_str(), FILE_ATTRIBUTE_SYSTEM));
  auto files = collect_input_files(root);
  ASSERT_TRUE(files.ok()) << files.error().render();
  std::vector<std::string> paths;
  for (size_t i = 0; i < files->size(); ++i) paths.push_back(std::string(files->archive_path(i)));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"hidden", "system"}));
}

// Extracting again over files that were made hidden or system meanwhile.
TEST(WindowsFiles, CreateTruncatesHiddenAndSystemFiles) {
  TempDir dir;
  for (DWORD attribute : {DWORD(FILE_ATTRIBUTE_HIDDEN), DWORD(FILE_ATTRIBUTE_SYSTEM)}) {
    SCOPED_TRACE(attribute);
    const std::string path = dir / (attribute == FILE_ATTRIBUTE_HIDDEN ? "hidden" : "system");
    // Longer than what replaces it, so a file that was overwritten without being truncated would
    // keep the end of this text.
    test::write_file(path, "a longer first version");
    ASSERT_TRUE(SetFileAttributesW(wide(path).c_str(), attribute));
    // Windows refuses to recreate a hidden or system file when the request does not carry the same
    // attribute, so create() has to cope with both.
    auto file = platform::File::create(path);
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->write_all(test::as_bytes("second")).ok());
    file->close();
    EXPECT_EQ(test::read_whole_file(path), "second");
  }
}

// Names with unpaired surrogates: each surrogate becomes one U+FFFD in the
// archive path, and the file is still read from its real name.
TEST(WindowsNames, UnpairedSurrogateBecomesOneReplacement) {
  TempDir dir;
  const std::string root = dir / "in";
  ASSERT_TRUE(platform::create_directories(root).ok());
  // Two names that differ on disk but become the same archive path, since both surrogates turn
  // into U+FFFD.
  const std::wstring names[] = {std::wstring(L"a") + wchar_t(0xD800) + L".txt",
                                std::wstring(L"a") + wchar_t(0xDC00) + L".txt"};
  for (const std::wstring& name : names) {
    HANDLE file = CreateFileW((wide(root) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) GTEST_SKIP() << "the file system refuses unpaired surrogates in names";
    DWORD written = 0;
    // Each file holds the 12 bytes of its own UTF-16 name, six units of two bytes. The archive
    // path can no longer tell the files apart, but the content still can.
    WriteFile(file, name.data(), DWORD(name.size() * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
  }
  auto files = collect_input_files(root);
  ASSERT_TRUE(files.ok()) << files.error().render();
  if (files->size() != 2) GTEST_SKIP() << "the file system keeps only one of the two names";
  std::vector<std::string> contents;
  for (size_t i = 0; i < files->size(); ++i) {
    const InputFile file = files->file(i);
    // EF BF BD is U+FFFD in UTF-8, and both files have this same path.
    EXPECT_EQ(file.archive_path, "a\xEF\xBF\xBD.txt");
    ByteBuffer out;
    // Opening by archive path would find neither file, so this succeeds only if the entry kept the
    // name as the system gave it.
    ASSERT_TRUE(read_small_input_file(file, out).ok());
    contents.push_back(test::as_text(out.span()));
  }
  std::sort(contents.begin(), contents.end());
  std::vector<std::string> expected;
  for (const std::wstring& name : names) {
    expected.emplace_back(reinterpret_cast<const char*>(name.data()), name.size() * sizeof(wchar_t));
  }
  std::sort(expected.begin(), expected.end());
  // Both contents must be there; reading one of the files twice would give a duplicate instead.
  EXPECT_EQ(contents, expected);
}

// Extraction joins with a backslash, and a bare drive designator with
// nothing: "C:" is the current directory of drive C.
TEST(WindowsExtract, BackslashJoinsAndABareDriveIsItsCurrentDirectory) {
  TempDir dir;
  test::ArchiveBuilder builder;
  builder.add_file("a/b/c.txt", "deep");
  builder.add_file("top.txt", "top");
  MappedArchive archive = test::open_built(builder, dir);
  BlockCache cache(1 * MiB);

  ASSERT_TRUE(extract_all(archive, dir / "out", cache).ok());
  EXPECT_EQ(test::read_whole_file(dir / "out\\a\\b\\c.txt"), "deep");

  const std::string here = dir / "here";
  ASSERT_TRUE(platform::create_directories(here).ok());
  // The current directory belongs to the whole process, so it is saved here and put back below.
  wchar_t previous[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(wide(here).c_str()));
  // The first two characters are the drive designator, such as "C:". Had a backslash been joined
  // to it, the files would land in the root of the drive and not in `here`.
  const Status extracted = extract_all(archive, here.substr(0, 2), cache);
  // Restored before the result is asserted, because a failing ASSERT leaves the function at once.
  // The process would then stay in a directory that TempDir could not remove.
  SetCurrentDirectoryW(previous);
  ASSERT_TRUE(extracted.ok()) << extracted.error().render();
  EXPECT_EQ(test::read_whole_file(here + "\\top.txt"), "top");
  EXPECT_EQ(test::read_whole_file(here + "\\a\\b\\c.txt"), "deep");
}

// A tree far deeper than MAX_PATH characters packs, opens and extracts.
TEST(WindowsPaths, LongPathsWork) {
  TempDir dir;
  std::string deep = dir / "long";
  // Six levels of 60 characters, each with its backslash, add 366 characters, which alone exceeds
  // MAX_PATH (260).
  for (int level = 0; level < 6; ++level) deep += "\\" + std::string(60, char('a' + level));
  ASSERT_GT(deep.size(), size_t(MAX_PATH));
  const std::string input = deep + "\\in";
  ASSERT_TRUE(platform::create_directories(input + "\\sub").ok());
  {
    // The inner scope closes the file before pack() reads it.
    auto file = platform::File::create(input + "\\sub\\file.txt");
    ASSERT_TRUE(file.ok()) << file.error().text();
    ASSERT_TRUE(file->write_all(test::as_bytes("far down")).ok());
  }
  const std::string archive_path = deep + "\\a.plom";
  const auto packed = pack(input, archive_path);
  ASSERT_TRUE(packed.ok()) << packed.error().render();
  auto archive = MappedArchive::open(archive_path);
  ASSERT_TRUE(archive.ok()) << archive.error().render();
  BlockCache cache(1 * MiB);
  const Status extracted = extract_all(*archive, deep + "\\out", cache);
  ASSERT_TRUE(extracted.ok()) << extracted.error().render();
  auto copy = platform::File::open_read(deep + "\\out\\sub/file.txt");
  ASSERT_TRUE(copy.ok()) << copy.error().text();
  ByteBuffer out;
  ASSERT_TRUE(copy->read_to_end(out).ok());
  EXPECT_EQ(test::as_text(out.span()), "far down");

  std::error_code ignored;
  // The prefix lifts the length limit for this removal. TempDir's destructor uses the plain path
  // and ignores errors, so without this step the deep tree could be left behind unnoticed.
  fs::remove_all(L"\\\\?\\" + fs::absolute(wide(dir / "long")).wstring(), ignored);
}

// Pages of a map that can no longer be read (a network drive gone) raise
// EXCEPTION_IN_PAGE_ERROR; the copy reports it instead of dying. Wine cannot
// lose a mapped page, so an inaccessible page stands in, its access
// violation turned into an in-page error by a handler that runs first.
LONG CALLBACK access_violation_as_in_page_error(EXCEPTION_POINTERS* info) {
  // Changes every access violation in the process while it is installed, so it has to be removed
  // as soon as the test is done.
  if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    info->ExceptionRecord->ExceptionCode = EXCEPTION_IN_PAGE_ERROR;
  }
  // Passes the altered exception on to the handler inside the copy. Continuing execution instead
  // would repeat the faulting access without end.
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(WindowsGuardedCopy, InPageErrorFailsTheCopy) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const size_t page = system.dwPageSize;
  auto* pages = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  // Byte i holds i modulo 256, so a copy shows which offset it started from.
  for (size_t i = 0; i < page; ++i) pages[i] = uint8_t(i);
  DWORD old_protection;
  // Splits the allocation into a readable page followed directly by an unreadable one, so a copy
  // can be made to stop exactly at the boundary or to cross it.
  ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old_protection));
  // The nonzero first argument puts the handler at the front, ahead of others that might act on
  // the access violation. From here on only EXPECT is used, so a failed check still reaches the
  // cleanup.
  void* handler = AddVectoredExceptionHandler(1, access_violation_as_in_page_error);

  std::vector<uint8_t> out(2 * page);
  // Reads bytes 10 to page - 1 and so ends exactly at the boundary; reading even one byte further
  // would fault.
  EXPECT_TRUE(platform::copy_from_map(out.data(), pages + 10, page - 10));
  EXPECT_EQ(out[0], 10);
  EXPECT_FALSE(platform::copy_from_map(out.data(), pages + page, page));
  // Starting in a good page and running into the lost one fails as well.
  EXPECT_FALSE(platform::copy_from_map(out.data(), pages + page / 2, page));
  // And the thread copies on normally afterwards.
  EXPECT_TRUE(platform::copy_from_map(out.data(), pages, page));
  EXPECT_EQ(out[page - 1], uint8_t(page - 1));

  RemoveVectoredExceptionHandler(handler);
  VirtualFree(pages, 0, MEM_RELEASE);
}

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  // Directory order is not fixed, so the names are sorted to let callers compare them with a
  // literal list.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(wide(directory))) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The output is replaced only when complete, also while another handle
// reads it; an uncommitted one leaves the old file and nothing beside it.
TEST(WindowsPendingOutput, ReplacesOnlyOnCommitAndLeavesNoPartialFile) {
  TempDir dir;
  const std::string destination = dir / "out.plom";
  test::write_file(destination, "old");
  {
    // Going out of scope without commit() is the case under test. `file` is declared after
    // `pending` and therefore destroyed first, so its handle is closed by the time `pending` is
    // destroyed.
    auto pending = platform::PendingOutput::create(destination);
    ASSERT_TRUE(pending.ok()) << pending.error().text();
    platform::File file = pending->take_file();
    ASSERT_TRUE(file.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("never"), 5)).ok());
  }
  EXPECT_EQ(test::read_whole_file(destination), "old");
  EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"out.plom"});

  // The reader shares deletion as well; without that, no kind of rename could replace the file
  // while this handle is open.
  HANDLE reader = CreateFileW(wide(destination).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  auto pending = platform::PendingOutput::create(destination);
  ASSERT_TRUE(pending.ok()) << pending.error().text();
  platform::File file = pending->take_file();
  ASSERT_TRUE(file.write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("new"), 3)).ok());
  platform::OsStatus committed = pending->commit(file);
  char seen[8] = {};
  DWORD got = 0;
  // Read after the commit on purpose: whether or not the replacement went through, this handle
  // belongs to the old file and must still give its content.
  EXPECT_TRUE(ReadFile(reader, seen, sizeof seen, &got, nullptr));
  CloseHandle(reader);
  EXPECT_EQ(std::string(seen, got), "old");
  // Only the rename of Windows 10 (1607) and later replaces a file that is
  // held open; elsewhere the commit fails until the reader lets go.
  const bool replaced_while_read = committed.ok();
  if (!replaced_while_read) {
    EXPECT_EQ(committed.error().code, ERROR_ACCESS_DENIED) << committed.error().text();
    EXPECT_EQ(test::read_whole_file(destination), "old");
    // The reader was closed above, so the same pending output can now be committed. A failed
    // commit must therefore keep the finished file and allow another try.
    committed = pending->commit(file);
  }
  ASSERT_TRUE(committed.ok()) << committed.error().text();
  // The commit was made with the file still open, so its handle is let go here before the result
  // is read by name.
  file.close();
  EXPECT_EQ(test::read_whole_file(destination), "new");
  EXPECT_EQ(names_in(dir.path().string()), std::vector<std::string>{"out.plom"});
  // Everything was checked by now; the skip only records that replacing a file while it was being
  // read could not be shown on this system.
  if (!replaced_while_read) GTEST_SKIP() << "this system replaces no file that another handle holds open";
}

// Beneath the output directory no link or junction is followed, a link at a
// file's own name is replaced, and names that would reach a drive or a
// stream are refused.
TEST(WindowsOutputDirectory, FollowsNoLinkAndReachesNoStream) {
  TempDir dir;
  const std::string out = dir / "out";
  ASSERT_TRUE(platform::create_directories(out + "\\sub").ok());
  ASSERT_TRUE(platform::create_directories(dir / "elsewhere").ok());
  test::write_file(dir / "elsewhere\\victim", "untouched");
  // The second junction is attempted only if the first was made, and the cases that need one run
  // only if both exist.
  const bool junctions = make_junction(dir / "elsewhere", out + "\\junction") &&
                         make_junction(dir / "elsewhere", out + "\\sub\\f");

  struct Case {
    std::string relative;
    // Whether the name must be refused as leading out of the directory, as opposed to being
    // created normally.
    bool escapes;
    bool needs_junctions;
  };
  // "sub/../f" is refused even though it would end up inside the output directory. "sub/f" names a
  // junction itself and must be replaced by a file, while the two paths that pass through
  // "junction" must be refused.
  const Case cases[] = {
      {"sub/new/f", false, false},      {"sub\\g", false, false},      {"a:stream", true, false},
      {"sub/../f", true, false},        {"junction/victim", true, true}, {"junction/new/f", true, true},
      {"sub/f", false, true},
  };
  platform::OutputDirectory output(out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    if (c.needs_junctions && !junctions) continue;
    // Either step may be the one that refuses a name, so an error from creating the parents is
    // carried into `file` and both are checked in one place.
    auto created = output.create_parent_directories(c.relative);
    auto file = created ? output.create_file(c.relative, 0666)
                        : platform::BeneathResult<platform::File>(fail(created.error()));
    if (c.escapes) {
      ASSERT_FALSE(file.ok());
      // The flag separates a deliberate refusal from an ordinary system error, which would also
      // leave no file but prove nothing about the rule.
      EXPECT_TRUE(file.error().escapes) << file.error().os.text();
    } else {
      EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().os.text());
    }
  }
  // An escape would show here either as a new name or as changed content in victim, so both are
  // checked.
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"victim"});
  EXPECT_EQ(test::read_whole_file(dir / "elsewhere\\victim"), "untouched");
  if (!junctions) GTEST_SKIP() << "the system makes no junctions; the cases without one passed";
  // The junction at this name has given way to a real file, and the check above shows that its
  // target was left alone.
  EXPECT_TRUE(fs::is_regular_file(wide(out + "\\sub\\f")));
}

}  // namespace
}  // namespace plom
