/*
 * Checks that bulk::read_file returns files whole at several sizes, also when the file reports no
 * length, and that its errors carry the system's text.
 */
#include "kavo_core/bulk.hpp"

#include <gtest/gtest.h>

#include "kavo_testing/temp_dir.hpp"

namespace {

TEST(Bulk, ReadsWholeFilesOfEverySize) {
    kavo_testing::TempDir t;
    // 0 skips the presized read, 65537 is one past the 64 KiB loop buffer, and 5 MiB spans a whole
    // aligned huge page.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, std::size_t{5} << 20}) {
        std::string content(n, '\0');
        // A byte pattern that differs from one position to the next, so a misplaced or dropped
        // byte changes the comparison.
        for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<char>(i * 31 + 1);
        const auto p = t.write("f" + std::to_string(n), content);
        auto r = kavo_core::bulk::read_file(p);
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(*r, content) << n;
    }
    // A file that reports no length still reads whole.
    auto maps = kavo_core::bulk::read_file("/proc/self/status");
    ASSERT_TRUE(maps);
    EXPECT_NE(maps->find("Name:"), std::string::npos);
}

TEST(Bulk, ErrorsCarryTheSystemText) {
    kavo_testing::TempDir t;
    // errno 2 is ENOENT and errno 21 is EISDIR, from open and from the directory check.
    EXPECT_EQ(kavo_core::bulk::read_file(t / "missing").error().top(), "No such file or directory (os error 2)");
    EXPECT_EQ(kavo_core::bulk::read_file(t.path()).error().top(), "Is a directory (os error 21)");
}

}  // namespace
