/*
 * Checks how copies of a rotated log are told apart by name and listed. ParseRotatedName judges
 * one directory entry against a base name and gives its scheme, an order key and whether it is
 * gzip-compressed. ListRotatedCopies uses the same rules to gather the copies next to a log into
 * slots, newest first.
 */
#include "utils/logsource/rotated_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

TEST(RotatedCopies, NamesAreTakenByScheme)
{
    struct Case {
        const char* entry;
        bool taken;
        RotationScheme scheme;
        // Numbered copies get UINT64_MAX minus their number, so .1 (UINT64_MAX-1) sorts above .12
        // (UINT64_MAX-12). Dated copies use their date digits as they are, so later days sort
        // higher.
        uint64_t order;
        bool compressed;
    } cases[] = {
        {"app.log.1", true, RotationScheme::NUMBERED, UINT64_MAX - 1, false},
        {"app.log.12.gz", true, RotationScheme::NUMBERED, UINT64_MAX - 12, true},
        {"app.log.999999", true, RotationScheme::NUMBERED, UINT64_MAX - 999999, false},
        {"app.log-20240131", true, RotationScheme::DATED, 20240131, false},
        {"app.log-20240131.gz", true, RotationScheme::DATED, 20240131, true},
        {"app.log.20240131.gz", true, RotationScheme::DATED, 20240131, true},
        {"app.log", false, {}, 0, false},
        {"app.log.", false, {}, 0, false},
        {"app.log.0", false, {}, 0, false},
        {"app.log.01", false, {}, 0, false},
        {"app.log.1000000", false, {}, 0, false},
        {"app.log.1x", false, {}, 0, false},
        {"app.log.1.gz.tmp", false, {}, 0, false},
        {"app.log.gz", false, {}, 0, false},
        {"app.log-1", false, {}, 0, false},
        {"app.log-20241301", false, {}, 0, false},
        {"app.log-2024013", false, {}, 0, false},
        {"app.log.1.2", false, {}, 0, false},
        {"xapp.log.1", false, {}, 0, false},
        {"app.logs.1", false, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        RotatedName name;
        ASSERT_EQ(ParseRotatedName("app.log", c.entry, name), c.taken);
        if (c.taken) {
            EXPECT_EQ(name.scheme, c.scheme);
            EXPECT_EQ(name.order, c.order);
            EXPECT_EQ(name.compressed, c.compressed);
        }
    }
}

TEST(RotatedCopies, ListingGivesTheNewestPlacesInOrder)
{
    testsupport::TempDir dir;
    std::string log = dir.Write("app.log", "");
    for (const char* name : {"app.log.3.gz", "app.log.1", "app.log.2", "app.log.2.gz", "app.log-20240102",
                             "app.log-20240101.gz", "app.log.bak", "other.log.1"}) {
        dir.Write(name, "x\n");
    }
    // 190 more numbered .gz copies, so that the limit of 4 passed below has to cut the numbered
    // list.
    for (int n = 10; n < 200; ++n) {
        dir.Write("app.log." + std::to_string(n) + ".gz", "x\n");
    }
    std::vector<RotatedSlot> slots;
    ASSERT_TRUE(ListRotatedCopies(log, 4, slots));
    // Four numbered slots (1, 2, 3, 10) and the two dated ones; app.log.bak and other.log.1 are
    // not taken.
    ASSERT_EQ(slots.size(), 6u);
    struct Want {
        RotationScheme scheme;
        const char* plain;
        const char* gz;
    } want[] = {
        {RotationScheme::NUMBERED, "app.log.1", ""},
        {RotationScheme::NUMBERED, "app.log.2", "app.log.2.gz"},
        {RotationScheme::NUMBERED, "", "app.log.3.gz"},
        {RotationScheme::NUMBERED, "", "app.log.10.gz"},
        {RotationScheme::DATED, "app.log-20240102", ""},
        {RotationScheme::DATED, "", "app.log-20240101.gz"},
    };
    // A plain copy and its .gz twin of the same number share one slot, and an empty string marks
    // the side that has no file.
    for (size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(slots[i].scheme, want[i].scheme);
        EXPECT_EQ(slots[i].plainPath, *want[i].plain ? dir.File(want[i].plain) : "");
        EXPECT_EQ(slots[i].gzPath, *want[i].gz ? dir.File(want[i].gz) : "");
    }
    // A missing directory gives false and leaves slots empty.
    EXPECT_FALSE(ListRotatedCopies(dir.File("missing/app.log"), 4, slots));
    EXPECT_TRUE(slots.empty());
}

}  // namespace
