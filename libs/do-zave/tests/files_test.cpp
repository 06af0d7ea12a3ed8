#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "do_zave/files.hpp"
#include "test_util.hpp"

using namespace do_zave;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(WriteFileAtomic, CreatesAndReplacesWithoutLeftovers) {
  dz_test::TempDir dir;
  const auto file = dir.path() / "anchors.toml";
  ASSERT_TRUE(write_file_atomic(file, "first version, rather long\n").has_value());
  EXPECT_EQ(dz_test::slurp(file), "first version, rather long\n");
  ASSERT_TRUE(write_file_atomic(file, "second\n").has_value());
  EXPECT_EQ(dz_test::slurp(file), "second\n");
  ASSERT_TRUE(write_file_atomic(file, "").has_value());
  EXPECT_EQ(dz_test::slurp(file), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"anchors.toml"});

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// A writer killed between creating its temporary file and the rename leaves
// it behind; the next write of the same target removes those whose writer
// is gone, and nothing else.
TEST(WriteFileAtomic, RemovesStaleTemporaryFilesOfTheTarget) {
  dz_test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());
  const std::string parent = std::to_string(::getppid());
  const std::string hex = "0123456789abcdef";
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".anchors.toml." + dead + "." + hex + ".tmp", true},
      {".anchors.toml." + dead + ".fedcba9876543210.tmp", true},
      {".anchors.toml." + self + "." + hex + ".tmp", false},    // this process may still be writing it
      {".anchors.toml." + parent + "." + hex + ".tmp", false},  // a live writer
      {".other.toml." + dead + "." + hex + ".tmp", false},      // another target
      {".anchors.toml." + dead + ".0123456789abcde.tmp", false},
      {".anchors.toml." + dead + "." + hex + ".tmp.bak", false},
      {".anchors.toml.bak." + dead + "." + hex + ".tmp", false},
      {"anchors.toml." + dead + "." + hex + ".tmp", false},
  };
  for (const auto& c : cases) dz_test::spit(dir.path() / c.name, "half");
  ASSERT_TRUE(write_file_atomic(dir.path() / "anchors.toml", "new\n").has_value());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_EQ(dz_test::slurp(dir.path() / "anchors.toml"), "new\n");
}

TEST(WriteFileAtomic, FailureLeavesTargetAndDirectoryAsTheyWere) {
  dz_test::TempDir dir;
  // The target is a non-empty directory: the rename fails.
  const auto target = dir.path() / "project.toml";
  fs::create_directory(target);
  dz_test::spit(target / "keep", "x");
  auto r = write_file_atomic(target, "name = \"x\"\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"project.toml"});
  EXPECT_EQ(dz_test::slurp(target / "keep"), "x");

  auto missing_dir = write_file_atomic(dir.path() / "nope" / "recents.toml", "paths = []\n");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().message(), "No such file or directory (os error 2)");
}

TEST(WriteFileAtomic, BareFileNameWritesIntoTheWorkingDirectory) {
  dz_test::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto r = write_file_atomic("recents.toml", "paths = []\n");
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(dz_test::slurp(dir.path() / "recents.toml"), "paths = []\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"recents.toml"});
}

TEST(CreateDirAll, MakesParentsAndReportsWhatIsInTheWay) {
  dz_test::TempDir dir;
  ASSERT_TRUE(create_dir_all(dir.path() / "a" / "b" / "c/").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(create_dir_all(dir.path() / "a").has_value());  // existing: no error
  dz_test::spit(dir.path() / "f", "x");
  EXPECT_EQ(create_dir_all(dir.path() / "f").error().message(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(dir.path() / "f" / "g").error().message(), "Not a directory (os error 20)");
}

TEST(ReadTextFile, RefusesInvalidUtf8) {
  dz_test::TempDir dir;
  struct Case {
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"plain", true},
      {"K\xc3\xa4se \xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},
      {"\xc0\xaf", false} /* overlong */,
      {"\xed\xa0\x80", false} /* surrogate */,
      {"\xf4\x90\x80\x80", false} /* past U+10FFFF */,
  };
  std::string c_last;
  for (const auto& c : cases) {
    c_last = c.bytes;
    dz_test::spit(dir.path() / "f", c.bytes);
    auto r = read_text_file(dir.path() / "f");
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.ok);
  }
  EXPECT_TRUE(contains_nul(std::string_view("a\0b", 3)));
  // A NUL would cut the name short; nothing is read, written or made.
  const fs::path nul = dir.path() / std::string("f\0.toml", 7);
  EXPECT_EQ(read_text_file(nul).error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(write_file_atomic(nul, "x").error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(create_dir_all(nul).error().message(), "file name contained an unexpected NUL byte");
  EXPECT_EQ(dz_test::slurp(dir.path() / "f"), c_last);
  EXPECT_FALSE(contains_nul("ab"));
}
