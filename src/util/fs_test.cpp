/*
 * Exercises the file helpers against real temporary folders, comparing content, permission bits,
 * the number of folder entries and the exact error texts. Tests that depend on the process's umask
 * set it just around the call and restore it before the first assertion, because a failed ASSERT
 * leaves the test at once and would pass the changed mask on to later tests.
 */
#include "util/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace norvak::util {
namespace {

// A failed stat gives 0, which differs from the modes expected here, so a missing file fails the
// comparison.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The iterator skips only "." and "..", so a leftover temporary file is counted although its name
// starts with a dot.
size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, NewFileGetsExactModeWhateverTheUmask) {
  testing::TempDir dir;
  auto p = dir.path() / "app.yaml";
  // This mask would cut a plain 0644 creation down to 0600, so the test passes only if the mode is
  // set after creation.
  mode_t old = ::umask(077);
  auto st = WriteFileAtomic(p.string(), "a: 1\n", 0644);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(p), 0644u);
  EXPECT_EQ(testing::ReadAll(p), "a: 1\n");
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary file left behind
}

TEST(WriteFileAtomic, ExistingFileKeepsItsModeAndGetsNewContent) {
  testing::TempDir dir;
  // The old content is longer than the new, so writing over it in place without truncating would
  // leave a visible tail.
  auto p = dir.Write("secret", "a much longer old content\n");
  ::chmod(p.c_str(), 0600);
  auto st = WriteFileAtomic(p.string(), "new", 0644);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(testing::ReadAll(p), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(WriteFileAtomic, Errors) {
  testing::TempDir dir;
  auto missing = (dir.path() / "no" / "file").string();
  auto st = WriteFileAtomic(missing, "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + missing + ": no such file or directory");

  // The target itself is a folder here, which is refused before a temporary file is made.
  auto sub = dir.path() / "sub";
  std::filesystem::create_directories(sub);
  st = WriteFileAtomic(sub.string(), "x", 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + sub.string() + ": is a directory");

  if (::geteuid() != 0) {  // root writes anywhere
    auto ro = dir.path() / "ro";
    std::filesystem::create_directories(ro);
    ::chmod(ro.c_str(), 0555);
    auto target = (ro / "f").string();
    st = WriteFileAtomic(target, "x", 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + target + ": permission denied");
    // The refusal comes from creating the temporary file, so nothing may be left in the folder.
    EXPECT_EQ(entries(ro), 0u);
  }
}

TEST(ReadFile, ContentAndErrors) {
  testing::TempDir dir;
  // 300 KiB needs several rounds of ReadFile's 64 KiB buffer. The explicit length 5 keeps the NUL
  // byte, which would show any handling of the data as a C string.
  std::string big(300 * 1024, 'x');
  big += std::string("\0tail", 5);
  auto p = dir.Write("f", big);
  auto r = ReadFile(p.string());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, big);

  auto missing = (dir.path() / "missing").string();
  r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open " + missing + ": no such file or directory");

  // A folder can be opened read-only and fails only at the first read, hence "read" and not "open"
  // in the text.
  r = ReadFile(dir.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + dir.str() + ": is a directory");
}

TEST(MkdirAll, CreatesParentsWithTheModeAndAcceptsOnlyFoldersInTheWay) {
  testing::TempDir dir;
  mode_t old = ::umask(0);
  const std::string deep = (dir.path() / "a" / "b" / "c").string();
  // The trailing slash checks that "c/" is not taken for a folder with an empty name below "c".
  auto st = MkdirAll(deep + "/", 0700);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(deep), 0700u);
  // Existing folders, also through a link, are no error and keep their mode.
  EXPECT_TRUE(MkdirAll(deep, 0755));
  std::filesystem::create_directory_symlink(deep, dir.path() / "link");
  EXPECT_TRUE(MkdirAll((dir.path() / "link").string(), 0755));
  EXPECT_EQ(modeOf(deep), 0700u);
  EXPECT_TRUE(MkdirAll("", 0755));

  auto file = dir.Write("file", "x").string();
  struct Case {
    std::string path, want;
  };
  // Both cases name the file itself: for "file/sub" the recursion reaches the parent first and
  // stops there.
  const Case refused[] = {
      {file, "mkdir " + file + ": not a directory"},
      {file + "/sub", "mkdir " + file + ": not a directory"},
  };
  for (const auto& c : refused) {
    auto r = MkdirAll(c.path, 0755);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(JoinPath, OneSlashBetween) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

}  // namespace
}  // namespace norvak::util
