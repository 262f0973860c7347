/*
 * Tests the file and directory helpers against real files in temporary directories, and checks
 * results with stat, inode numbers and directory listings. Covered: the config-directory rule,
 * bounded reads, atomic writes with an exact mode through symbolic links, directory chains, file
 * locks with deadlines and cancel contexts, reads that take only regular files, and installing a
 * file by replacing its target. Several tests set the umask and put it back, so the modes they
 * check cannot be narrowed by the process's umask.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "platform/host.h"
#include "support/temp_dir.h"

namespace mirelock::platform {
namespace {

using testing::TempDir;

// Returns the permission bits together with setuid, setgid and sticky. A path that cannot be
// stat'ed gives 0, which fails any mode comparison.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The cases trace the rule: an absolute XDG_CONFIG_HOME wins, and an empty or relative one falls
// back to HOME/.config. Without a usable HOME, the result is the bare relative name. APPDATA is
// never consulted.
TEST(ConfigDirTest, PosixRule) {
  struct Case {
    std::map<std::string, std::string> Env;
    std::filesystem::path Want;
  };
  const std::vector<Case> cases = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/mirelock"},
      {{{"XDG_CONFIG_HOME", "/x/cfg"}}, "/x/cfg/mirelock"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/mirelock"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {{{"XDG_CONFIG_HOME", "rel/cfg"}, {"HOME", "/home/u"}}, "/home/u/.config/mirelock"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/mirelock"},
      {{{"HOME", ""}}, "mirelock"},
      {{{"APPDATA", "/appdata"}}, "mirelock"},
      {{}, "mirelock"},
  };
  for (const auto& c : cases) {
    // The lookup sees only the case's map, so the real environment cannot affect the result.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.Env.find(std::string(name));
      if (it == c.Env.end()) return std::nullopt;
      return it->second;
    };
    std::string desc;
    for (const auto& [k, v] : c.Env) desc += k + "=" + v + " ";
    EXPECT_EQ(ConfigDirFromEnv(lookup), c.Want) << desc;
  }
}

// ConfigDir and GetEnv read the process environment, which TempConfigDir and ScopedEnv set for the
// test.
TEST(ConfigDirTest, ReadsTheRealEnvironment) {
  testing::TempConfigDir dir;
  EXPECT_EQ(ConfigDir(), dir.configDir());
  // A nullopt value unsets the variable. GetEnv has to tell an unset variable (nullopt) apart from
  // an empty one.
  testing::ScopedEnv unset("MIRELOCK_TEST_UNSET_VARIABLE", std::nullopt);
  EXPECT_EQ(GetEnv("MIRELOCK_TEST_UNSET_VARIABLE"), std::nullopt);
  testing::ScopedEnv empty("MIRELOCK_TEST_UNSET_VARIABLE", "");
  EXPECT_EQ(GetEnv("MIRELOCK_TEST_UNSET_VARIABLE"), std::string());
}

TEST(OwnerOnlyFilesTest, ReadFileTellsAMissingFileApart) {
  TempDir dir;
  const auto p = dir / "absent";
  auto r = ReadFile(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::Is(r.error(), ErrNotExist));
  EXPECT_EQ(r.error().text(), "open " + p.string() + ": no such file or directory");

  // A directory fails to read, but with an error other than ErrNotExist.
  auto isDir = ReadFile(dir.path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_FALSE(core::Is(isDir.error(), ErrNotExist));

  // Larger than one read buffer, with NUL bytes.
  std::string big(100000, 'x');
  // The NUL inside the data checks that the read does not stop at a zero byte, and 100000 bytes
  // takes more than one read.
  big[5] = '\0';
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(ReadFile(dir / "big"), big);
}

TEST(OwnerOnlyFilesTest, ReadFileStopsAtItsLimit) {
  TempDir dir;
  std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
  // The limit is inclusive: a 10-byte file fits a limit of 10 and fails one of 9.
  EXPECT_EQ(ReadFile(dir / "ten", 10), std::string("0123456789"));
  auto over = ReadFile(dir / "ten", 9);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text(), "read " + (dir / "ten").string() + ": larger than 9 bytes");
  // A device that never ends is cut off at the limit instead of filling memory.
  auto endless = ReadFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless.has_value());
  EXPECT_NE(endless.error().text().find("larger than 1048576 bytes"), std::string::npos);
}

// Counts the entries directly in dir, not in its subdirectories. It is used to spot leftover
// temporary files.
size_t entriesIn(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(AtomicWriteTest, ReplacesContentWithTheGivenMode) {
  TempDir dir;
  const auto p = dir / "f";
  std::ofstream(p) << "old content that is longer";
  ::chmod(p.c_str(), 0644);
  // A 0077 umask would turn 0644 into 0600 if WriteFileAtomic let the umask apply.
  const mode_t oldMask = ::umask(0077);
  struct Case {
    FileMode Mode;
    std::string Data;
  };
  // The cases cover shorter content, empty content and content larger than one read buffer, each
  // with a different mode.
  for (const Case& c : {Case{0600, "new"}, Case{0644, ""}, Case{0640, std::string(100000, 'z')}}) {
    ASSERT_TRUE(WriteFileAtomic(p, c.Data, c.Mode).has_value()) << c.Mode;
    EXPECT_EQ(ReadFile(p), c.Data) << c.Mode;
    // The umask does not narrow the mode asked for.
    EXPECT_EQ(modeOf(p), c.Mode);
    EXPECT_EQ(entriesIn(dir.path()), 1u) << "a temporary file was left behind";
  }
  ::umask(oldMask);

  // A missing parent directory fails, and the error names the path it tried to create.
  auto noDir = WriteFileAtomic(dir / "missing" / "f", "x", 0600);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().text().starts_with("open " + (dir / "missing" / "f").string()))
      << noDir.error().text();
}

TEST(AtomicWriteTest, RemovesTheTemporaryFileWhenTheRenameFails) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  std::filesystem::create_directories(dir / "d" / "inner");
  // The rename fails because d is a non-empty directory. The single entry left afterwards shows
  // the temporary file was removed.
  auto r = WriteFileAtomic(dir / "d", "data", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("rename " + (dir / "d").string())) << r.error().text();
  EXPECT_EQ(entriesIn(dir.path()), 1u);
}

TEST(AtomicWriteTest, WritesThroughSymbolicLinks) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::ofstream(dir / "real" / "target") << "old";
  // link1 -> link2 (relative) -> real/target
  std::filesystem::create_symlink("real/target", dir / "link2");
  // link1 is absolute and link2 is relative, so both kinds of link are followed.
  std::filesystem::create_symlink(dir / "link2", dir / "link1");
  ASSERT_TRUE(WriteFileAtomic(dir / "link1", "new", 0600).has_value());
  // Both links remain links, which shows the rename landed on real/target and not on the link
  // itself.
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link1"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link2"));
  EXPECT_EQ(ReadFile(dir / "real" / "target"), std::string("new"));
  // The temporary file was made (and renamed) in the target's directory.
  EXPECT_EQ(entriesIn(dir / "real"), 1u);
  // The top directory still holds exactly real, link1 and link2.
  EXPECT_EQ(entriesIn(dir.path()), 3u);

  // A link to a file not there yet creates that file.
  std::filesystem::create_symlink("real/later", dir / "dangling");
  ASSERT_TRUE(WriteFileAtomic(dir / "dangling", "x", 0600).has_value());
  EXPECT_EQ(ReadFile(dir / "real" / "later"), std::string("x"));

  // A link that points to itself cannot be resolved, so the write fails.
  std::filesystem::create_symlink("loop", dir / "loop");
  EXPECT_FALSE(WriteFileAtomic(dir / "loop", "x", 0600).has_value());
}

TEST(AtomicWriteTest, KeepsTheOwnerOfAnExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempDir dir;
  const auto p = dir / "owned";
  std::ofstream(p) << "x";
  // Giving the file to another user and group shows the replacement copies the old owner, not the
  // writer's.
  ASSERT_EQ(::chown(p.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "y", 0600).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  // A new file belongs to the writer.
  ASSERT_TRUE(WriteFileAtomic(dir / "fresh", "y", 0600).has_value());
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(DirsTest, CreatesTheChainWithTheMode) {
  TempDir dir;
  const mode_t oldMask = ::umask(0077);
  const auto shared = dir / "s" / "t";
  // The umask is 0077 here, but both created levels still get 0755. The mode is set on every
  // directory made, not just the last one.
  ASSERT_TRUE(CreateDirs(shared, kSharedDirMode).has_value());
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(dir / "s"), 0755u);
  ::umask(oldMask);

  const auto nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(CreateDirs(nested, kOwnerOnlyDirMode).has_value());
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  // Calling it again on a chain that already exists succeeds.
  ASSERT_TRUE(CreateDirs(nested, kOwnerOnlyDirMode).has_value());

  // An existing directory keeps its mode.
  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(CreateDirs(nested, kOwnerOnlyDirMode).has_value());
  EXPECT_EQ(modeOf(nested), 0755u);

  std::ofstream(dir / "file") << "x";
  // A regular file in the chain blocks the creation, and the error names that component.
  auto blocked = CreateDirs(dir / "file" / "sub", kOwnerOnlyDirMode);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().text().starts_with("mkdir " + (dir / "file").string()))
      << blocked.error().text();
}

TEST(FileLockTest, ExcludesASecondHolderUntilReleased) {
  TempDir dir;
  const auto lockPath = dir / "x.lock";
  auto first = LockFile(core::Context(), lockPath);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_TRUE(first->Held());

  // A second holder waits; with a deadline it gives up with the context's error.
  auto timed = LockFile(core::Context().WithTimeout(std::chrono::milliseconds(50)), lockPath);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(core::Is(timed.error(), core::ErrDeadlineExceeded)) << timed.error().text();

  core::CancelSource cancel;
  std::atomic<bool> got{false};
  // cancel is never triggered, so the waiter blocks until the moved lock is released at 672.
  std::thread waiter([&] {
    auto second = LockFile(cancel.context(), lockPath);
    got = second.has_value();
  });
  // The move leaves first empty, and the lock stays held by moved.
  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->Held());
  moved = FileLock();  // releases
  waiter.join();
  EXPECT_TRUE(got.load());

  // A missing directory fails, and the error is prefixed "lock ".
  auto bad = LockFile(core::Context(), dir / "missing" / "x.lock");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("lock ")) << bad.error().text();
}

TEST(FileLockTest, TryLockAndTheQuestionNeverWait) {
  TempDir dir;
  const auto lockPath = dir / "agent.lock";
  // Asking about a lock whose file does not exist creates nothing.
  auto locked = IsFileLocked(lockPath);
  ASSERT_TRUE(locked.has_value()) << locked.error().text();
  EXPECT_FALSE(*locked);
  EXPECT_FALSE(std::filesystem::exists(lockPath));

  auto first = TryLockFile(lockPath);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  // The lock file is created with owner-only mode.
  EXPECT_EQ(modeOf(lockPath), 0600u);
  locked = IsFileLocked(lockPath);
  ASSERT_TRUE(locked.has_value()) << locked.error().text();
  EXPECT_TRUE(*locked);

  // A second holder, by either call, is refused while the first has it.
  auto second = TryLockFile(lockPath);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(core::Is(second.error(), ErrLocked)) << second.error().text();
  EXPECT_EQ(second.error().text(), "lock " + lockPath.string() + ": already locked");
  // A blocking attempt is also refused while the try-lock is held, here after its 50ms deadline.
  auto waited = LockFile(core::Context().WithTimeout(std::chrono::milliseconds(50)), lockPath);
  EXPECT_FALSE(waited.has_value());

  // The question took nothing from the holder and left nothing behind.
  *first = FileLock();
  locked = IsFileLocked(lockPath);
  ASSERT_TRUE(locked.has_value()) << locked.error().text();
  EXPECT_FALSE(*locked);
  auto again = TryLockFile(lockPath);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // A blocking holder excludes a trying one too.
  *again = FileLock();
  auto blocking = LockFile(core::Context(), lockPath);
  ASSERT_TRUE(blocking.has_value());
  EXPECT_TRUE(core::Is(TryLockFile(lockPath).error(), ErrLocked));

  auto bad = TryLockFile(dir / "missing" / "x.lock");
  ASSERT_FALSE(bad.has_value());
  // A missing directory is an ordinary failure, not ErrLocked.
  EXPECT_FALSE(core::Is(bad.error(), ErrLocked));
  EXPECT_TRUE(bad.error().text().starts_with("lock ")) << bad.error().text();
}

TEST(ReadRegularFileTest, ReadsOnlyARegularFileAndNeverWaits) {
  TempDir dir;
  std::ofstream(dir / "file") << "4242\n";
  // The FIFO has no writer, so opening it for reading in the usual blocking way would never
  // return.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");
  // An absolute link to the regular file is followed and read like the file itself.
  std::filesystem::create_symlink(dir / "file", dir / "link");
  struct Case {
    std::string Name;
    std::filesystem::path Path;
    std::string Want;   // the content, when read
    std::string Error;  // else the error's text
  };
  const Case cases[] = {
      {"regular file", dir / "file", "4242\n", ""},
      {"link to a regular file", dir / "link", "4242\n", ""},
      // No writer: a plain open would wait for one.
      {"FIFO", dir / "fifo", "", "open " + (dir / "fifo").string() + ": not a regular file"},
      {"directory", dir / "dir", "", "open " + (dir / "dir").string() + ": not a regular file"},
      {"device", "/dev/zero", "", "open /dev/zero: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = ReadRegularFile(c.Path, 64);
    if (c.Error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.Want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.Error);
    }
  }
  auto missing = ReadRegularFile(dir / "none", 64);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), ErrNotExist));
  // 65 bytes is one more than the limit of 64, so the read fails with the limit in its text.
  std::ofstream(dir / "big") << std::string(65, '1');
  auto big = ReadRegularFile(dir / "big", 64);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().text(), "read " + (dir / "big").string() + ": larger than 64 bytes");
}

// Returns 0 when stat fails, so a missing file never matches a real inode.
ino_t inodeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(InstallFileTest, TheReadyFileItselfTakesTheTargetsName) {
  TempDir dir;
  const auto target = dir / "program";
  const auto ready = dir / "program-new";
  std::ofstream(target) << "old";
  std::ofstream(ready) << "new";
  ::chmod(ready.c_str(), 0755);
  // After the install, the target has to carry this inode, which shows the ready file was moved
  // into place.
  const ino_t readyInode = inodeOf(ready);
  // What a process running the old file sees: its bytes, never touched.
  const int old = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);

  auto st = InstallFile(ready, target);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(inodeOf(target), readyInode) << "installed by a copy, not by a rename";
  EXPECT_FALSE(std::filesystem::exists(ready));
  // The mode comes from the ready file (0755), not from the old target.
  EXPECT_EQ(modeOf(target), 0755u);
  std::ifstream in(target);
  std::string got;
  in >> got;
  EXPECT_EQ(got, "new");
  char buf[8] = {};
  // Reading the old descriptor still gives the 3 old bytes, so the old file was not written over.
  EXPECT_EQ(::pread(old, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "old");
  ::close(old);

  // A target that cannot be replaced (a non-empty directory) keeps what it was, and so does
  // the ready file.
  std::filesystem::create_directories(dir / "busy" / "inside");
  std::ofstream(ready) << "newer";
  st = InstallFile(ready, dir / "busy");
  ASSERT_FALSE(st.has_value());
  // The error names both the ready path and the target. Both are left unchanged.
  EXPECT_TRUE(st.error().text().starts_with("rename " + ready.string() + " " +
                                            (dir / "busy").string() + ": "))
      << st.error().text();
  EXPECT_TRUE(std::filesystem::exists(dir / "busy" / "inside"));
  EXPECT_TRUE(std::filesystem::exists(ready));

  // A missing ready file fails at open, and the target keeps the inode from the first install.
  st = InstallFile(dir / "absent", target);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("open " + (dir / "absent").string()))
      << st.error().text();
  EXPECT_EQ(inodeOf(target), readyInode);
}

TEST(HostTest, HostnameIsTheSystemsName) {
  auto h = Hostname();
  ASSERT_TRUE(h.has_value()) << h.error().text();
  char buf[256] = {};
  // buf starts zeroed and one byte is held back, so the name is always NUL-terminated, even if it
  // is cut short.
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(*h, buf);
  EXPECT_FALSE(h->empty());
}

}  // namespace
}  // namespace mirelock::platform
