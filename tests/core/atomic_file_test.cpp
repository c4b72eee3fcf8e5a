#include "core/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include "support/temp_home.h"

namespace moxu {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

// New files get the wanted mode less the umask from their creation on; a replaced file keeps
// the mode its owner gave it, except that a private write never leaves it readable by others.
TEST(WriteFileAtomically, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    struct Case {
        mode_t umask;
        std::optional<mode_t> existing;  // the file's mode before the write, none when new
        mode_t wanted;
        mode_t expected;
    };
    const Case cases[] = {
        {022, std::nullopt, 0644, 0644}, {077, std::nullopt, 0644, 0600}, {027, std::nullopt, 0644, 0640},
        {022, std::nullopt, 0600, 0600}, {077, 0600, 0644, 0600},         {077, 0644, 0644, 0644},
        {022, 0664, 0644, 0664},         {022, 0644, 0600, 0600},         {022, 0400, 0600, 0400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " existing "
                                        << (c.existing ? *c.existing : 0) << " wanted " << c.wanted);
        test::TempDir dir;
        const auto target = dir / "file.txt";
        if (c.existing) {
            test::write_file(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        ScopedUmask mask(c.umask);
        AtomicWriteOptions options;
        options.mode = c.wanted;
        ASSERT_TRUE(write_file_atomically(target, "new", options));
        EXPECT_EQ(mode_of(target), c.expected);
        EXPECT_EQ(test::read_file(target), "new");
        // Nothing of the temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
    }
}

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
