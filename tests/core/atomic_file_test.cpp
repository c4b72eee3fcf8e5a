#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/temp_home.h"

namespace moxu {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(WriteNewFile, TakenNamesGetNumberedAndNothingIsReplaced) {
    test::TempDir dir;
    auto first = write_new_file(dir.path(), "shot", ".png", bytes("one"));
    auto second = write_new_file(dir.path(), "shot", ".png", bytes("two"));
    auto third = write_new_file(dir.path(), "shot", ".png", bytes("three"));
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->filename(), "shot.png");
    EXPECT_EQ(second->filename(), "shot_1.png");
    EXPECT_EQ(third->filename(), "shot_2.png");
    EXPECT_EQ(test::read_file(*first), "one");
    EXPECT_EQ(test::read_file(*second), "two");
    EXPECT_EQ(test::read_file(*third), "three");

    // A name taken by a folder or a dangling link is taken all the same.
    std::filesystem::create_directory(dir / "notes");
    std::filesystem::create_symlink(dir / "nowhere", dir / "notes_1");
    auto plain = write_new_file(dir.path(), "notes", "", bytes("x"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->filename(), "notes_2");
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(WriteNewFile, MissingFolderIsTheOsError) {
    test::TempDir dir;
    auto written = write_new_file(dir / "missing", "shot", ".png", bytes("x"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().has_native_code(ENOENT)) << written.error().render();
}

}  // namespace
}  // namespace moxu
