#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "do_zave/beneath.hpp"
#include "do_zave/files.hpp"
#include "test_util.hpp"

using namespace do_zave;
namespace fs = std::filesystem;

namespace {

// root/ holds a/b/ (real), a/out -> outside, a/dangling -> nowhere, file f;
// outside/ is beside root.
struct Tree {
  dz_test::TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path outside = tmp.path() / "outside";
  Tree() {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "a" / "out");
    fs::create_symlink(tmp.path() / "nowhere", root / "a" / "dangling");
    dz_test::spit(root / "a" / "f", "f");
  }
};

// Both ways of resolving answer every case alike: the kernel's openat2 and
// the component walk that stands in where openat2 is missing.
class BeneathTest : public ::testing::TestWithParam<Beneath::Resolve> {};

TEST_P(BeneathTest, OpensOnlyRealDirectoriesBelowTheRoot) {
  Tree t;
  auto tree = Beneath::open(t.root, GetParam());
  ASSERT_TRUE(tree.has_value());
  struct Case {
    std::string rel;
    bool create;
    std::string error;  // empty: opens
  };
  const std::string link_out = "symbolischer Link verweigert: " + (t.root / "a" / "out").native();
  const std::vector<Case> cases = {
      {"", false, ""},
      {"a/b", false, ""},
      {"a/./b/", false, ""},
      {"a/new/deeper", true, ""},
      {"a/missing", false, "No such file or directory (os error 2)"},
      {"a/f", false, "Not a directory (os error 20)"},
      {"a/out", false, link_out},
      {"a/out/x", true, link_out},
      {"a/dangling/x", true, "symbolischer Link verweigert: " + (t.root / "a" / "dangling").native()},
      {"../outside", false, "Pfad verlässt den Ordner " + t.root.native() + ": ../outside"},
      {"/tmp", false, "Pfad verlässt den Ordner " + t.root.native() + ": /tmp"},
  };
  for (const auto& c : cases) {
    auto d = tree->dir(c.rel, c.create);
    EXPECT_EQ(d.has_value(), c.error.empty()) << c.rel;
    if (!d) {
      EXPECT_EQ(d.error().message(), c.error) << c.rel;
    }
  }
  EXPECT_TRUE(fs::is_directory(t.root / "a" / "new" / "deeper"));
  EXPECT_TRUE(fs::is_empty(t.outside));
  EXPECT_FALSE(fs::exists(t.tmp.path() / "nowhere"));
  EXPECT_TRUE(is_link_refusal(tree->dir("a/out").error()));
  EXPECT_FALSE(is_link_refusal(tree->dir("a/missing").error()));
}

TEST_P(BeneathTest, RegularFilesOnlyAndNeverThroughALink) {
  Tree t;
  dz_test::spit(t.outside / "secret.png", "secret");
  fs::create_symlink(t.outside / "secret.png", t.root / "a" / "b" / "leaf.png");
  ASSERT_EQ(::mkfifo((t.root / "a" / "fifo").c_str(), 0600), 0);
  auto tree = Beneath::open(t.root, GetParam());
  ASSERT_TRUE(tree.has_value());
  auto f = tree->open_regular("a/f");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*read_fd_bounded(f->get(), 10), "f");
  EXPECT_EQ(tree->open_regular("a/b/leaf.png").error().message(),
            "symbolischer Link verweigert: " + (t.root / "a" / "b" / "leaf.png").native());
  EXPECT_EQ(tree->open_regular("a/out/secret.png").error().message(),
            "symbolischer Link verweigert: " + (t.root / "a" / "out").native());
  EXPECT_EQ(tree->open_regular("a/fifo").error().message(), "keine reguläre Datei");
  EXPECT_EQ(tree->open_regular("a/b").error().message(), "keine reguläre Datei");
  auto p = tree->parent("a/b/new.png", false);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->second, "new.png");
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathTest, ::testing::Values(Beneath::Resolve::Auto, Beneath::Resolve::Walk));

// A device, a FIFO without writer or a directory is refused at once; a file
// over the bound is refused before it is held in memory.
TEST(ReadRegularFile, RefusesWhatWouldNeverEndOrNotFit) {
  dz_test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file("/dev/zero", 1 << 20).error().message(), "keine reguläre Datei");
  EXPECT_EQ(read_regular_file(dir.path() / "fifo", 1 << 20).error().message(), "keine reguläre Datei");
  EXPECT_EQ(read_regular_file(dir.path(), 1 << 20).error().message(), "keine reguläre Datei");
  const fs::path big = dir.path() / "big";
  dz_test::spit(big, "");
  fs::resize_file(big, (std::uint64_t(2) << 20) + 1);
  EXPECT_EQ(read_regular_file(big, std::uint64_t(2) << 20).error().message(), "Datei größer als 2 MiB");
  dz_test::spit(dir.path() / "ok", "abc");
  EXPECT_EQ(*read_regular_file(dir.path() / "ok", 3), "abc");
  EXPECT_EQ(read_regular_file(dir.path() / "nope", 3).error().message(), "No such file or directory (os error 2)");
}

// A pinned project folder: Beneath::open of its path (in any spelling)
// refuses once the path leads elsewhere, saying where the folder went or that
// it is gone; open_unpinned takes what is there; a released pin checks nothing.
TEST(RootPin, RefusesTheOldPathOfAMovedOrRemovedFolder) {
  dz_test::TempDir tmp;
  const fs::path root = tmp.path() / "projekt";
  const fs::path moved = tmp.path() / "woanders";
  const std::string moved_text = "Der Projektordner " + root.native() + " wurde verschoben nach " + moved.native() +
                                 " — nichts wurde geschrieben; das Projekt dort neu öffnen";
  const std::string gone_text = "Der Projektordner " + root.native() +
                                " wurde gelöscht — nichts wurde geschrieben; ein anderes Projekt öffnen oder anlegen";
  enum class Change { None, Moved, Replaced, Removed };
  struct Case {
    Change change;
    const char* spelling;  // appended to the pinned path
    std::string refusal;   // "" when the open goes through
  } cases[] = {
      {Change::None, "", ""},           {Change::None, "/./", ""},          {Change::Moved, "", moved_text},
      {Change::Moved, "/", moved_text}, {Change::Replaced, "", moved_text}, {Change::Removed, "", gone_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.change));
    fs::create_directories(root);
    auto pin = RootPin::pin(root);
    ASSERT_TRUE(pin.has_value());
    if (c.change == Change::Moved || c.change == Change::Replaced) fs::rename(root, moved);
    if (c.change == Change::Replaced) fs::create_directories(root);
    if (c.change == Change::Removed) fs::remove_all(root);
    auto opened = Beneath::open(fs::path(root.native() + c.spelling));
    if (c.refusal.empty()) {
      EXPECT_TRUE(opened.has_value()) << opened.error().message();
      EXPECT_FALSE((*pin)->lost().has_value());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().message(), c.refusal);
      ASSERT_TRUE((*pin)->lost().has_value());
      EXPECT_EQ((*pin)->lost()->message(), c.refusal);
      EXPECT_EQ(Beneath::open_unpinned(root).has_value(), c.change == Change::Replaced);
    }
    pin->reset();
    EXPECT_EQ(Beneath::open(root).has_value(), fs::exists(root)) << "a released pin still checks";
    fs::remove_all(root);
    fs::remove_all(moved);
  }
}

}  // namespace
