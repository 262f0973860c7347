#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/host.h"
#include "support/temp_dir.h"

namespace mirelock::platform {
namespace {

using testing::TempDir;

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(ConfigDirTest, PosixRule) {
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path want;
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
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(ConfigDirFromEnv(lookup), c.want) << desc;
  }
}

TEST(ConfigDirTest, ReadsTheRealEnvironment) {
  testing::TempConfigDir dir;
  EXPECT_EQ(ConfigDir(), dir.configDir());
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

  auto isDir = ReadFile(dir.path());
  ASSERT_FALSE(isDir.has_value());
  EXPECT_FALSE(core::Is(isDir.error(), ErrNotExist));

  // Larger than one read buffer, with NUL bytes.
  std::string big(100000, 'x');
  big[5] = '\0';
  std::ofstream(dir / "big", std::ios::binary) << big;
  EXPECT_EQ(ReadFile(dir / "big"), big);
}

TEST(OwnerOnlyFilesTest, WriteReplacesContentAndNarrowsTheMode) {
  TempDir dir;
  const auto p = dir / "f";
  std::ofstream(p) << "old content that is longer";
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(WriteOwnerOnlyFile(p, "new").has_value());
  EXPECT_EQ(ReadFile(p), std::string("new"));
  EXPECT_EQ(modeOf(p), 0600u);
  ASSERT_TRUE(WriteOwnerOnlyFile(p, "").has_value());
  EXPECT_EQ(ReadFile(p), std::string());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto noDir = WriteOwnerOnlyFile(dir / "missing" / "f", "x");
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(noDir.error().text().starts_with("open " + (dir / "missing" / "f").string()))
      << noDir.error().text();
}

TEST(OwnerOnlyFilesTest, CreateOwnerOnlyDir) {
  TempDir dir;
  const auto nested = dir / "a" / "b" / "c";
  ASSERT_TRUE(CreateOwnerOnlyDir(nested).has_value());
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  ASSERT_TRUE(CreateOwnerOnlyDir(nested).has_value());

  // An existing directory keeps its mode.
  ::chmod(nested.c_str(), 0755);
  ASSERT_TRUE(CreateOwnerOnlyDir(nested).has_value());
  EXPECT_EQ(modeOf(nested), 0755u);

  std::ofstream(dir / "file") << "x";
  auto blocked = CreateOwnerOnlyDir(dir / "file" / "sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().text().starts_with("mkdir " + (dir / "file").string()))
      << blocked.error().text();
}

TEST(HostTest, HostnameIsTheSystemsName) {
  auto h = Hostname();
  ASSERT_TRUE(h.has_value()) << h.error().text();
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(*h, buf);
  EXPECT_FALSE(h->empty());
}

}  // namespace
}  // namespace mirelock::platform
