// The map of breakpoint locations to what they are for.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "store/breakpoint_sites.h"

namespace {

// Turns a small number into a distinct, non-null method id to use as a key: method(1) is 8 and
// method(2) is 16. The id points at nothing, and nullptr stays free for the null-method cases.
jmethodID method(std::uintptr_t n) { return reinterpret_cast<jmethodID>(n * 8); }

class BreakpointSitesTest : public ::testing::Test {
protected:
    // Value-initialized, so slots is null and used and capacity are zero until the first add
    // allocates; TearDown's std::free pairs with that allocation.
    BreakpointSites sites{};
    // The agent keeps its sites for good; a test gives them back for the leak checker.
    void TearDown() override { std::free(sites.slots); }
};

// Nothing is allocated yet, so a find must answer 0 for every key, the null method included,
// without needing slots.
TEST_F(BreakpointSitesTest, AnEmptyMapHasNoSites) {
    EXPECT_EQ(findBreakpointSite(sites, method(1), 0), 0u);
    EXPECT_EQ(findBreakpointSite(sites, nullptr, 0), 0u);
}

// add returns the flags the location held before the call and ORs the new ones in. It returns 0
// for a new location, SITE_NOTIFY_CALL when that flag comes again, and still SITE_NOTIFY_CALL when
// SITE_AFTER_NOTIFY joins; after that, find gives both.
TEST_F(BreakpointSitesTest, AddGivesTheFlagsBeforeAndFlagsCombine) {
    EXPECT_EQ(addBreakpointSite(sites, method(1), 11, SITE_NOTIFY_CALL), 0u) << "a new location";
    EXPECT_EQ(addBreakpointSite(sites, method(1), 11, SITE_NOTIFY_CALL), unsigned(SITE_NOTIFY_CALL))
        << "the same class met twice";
    EXPECT_EQ(addBreakpointSite(sites, method(1), 11, SITE_AFTER_NOTIFY), unsigned(SITE_NOTIFY_CALL))
        << "the location is there, this flag was not";
    EXPECT_EQ(findBreakpointSite(sites, method(1), 11), unsigned(SITE_NOTIFY_CALL | SITE_AFTER_NOTIFY));
    EXPECT_EQ(addBreakpointSite(sites, method(2), 0, SITE_BEFORE_ADVICE | SITE_THREAD_START), 0u);
    EXPECT_EQ(findBreakpointSite(sites, method(2), 0), unsigned(SITE_BEFORE_ADVICE | SITE_THREAD_START));
    EXPECT_EQ(findBreakpointSite(sites, method(1), 11), unsigned(SITE_NOTIFY_CALL | SITE_AFTER_NOTIFY))
        << "another key leaves it alone";
}

// A key is the pair of method and location. Sharing either half with a stored site, or using a
// location of the opposite sign, still finds nothing.
TEST_F(BreakpointSitesTest, AbsentKeysShareHalfAKey) {
    addBreakpointSite(sites, method(3), 14, SITE_AFTER_NOTIFY);
    addBreakpointSite(sites, method(4), 0, SITE_AFTER_ADVICE);
    EXPECT_EQ(findBreakpointSite(sites, method(3), 0), 0u) << "the same method, another location";
    EXPECT_EQ(findBreakpointSite(sites, method(4), 14), 0u) << "the same location, another method";
    EXPECT_EQ(findBreakpointSite(sites, method(5), 14), 0u);
    EXPECT_EQ(findBreakpointSite(sites, method(3), -14), 0u);
}

// A null method is never stored, yet add answers with the requested flags as if they were present,
// so a caller that acts only on a 0 answer does nothing. An add with no flags stores nothing, so
// used counts the one site of method(6) at 3.
TEST_F(BreakpointSitesTest, NullMethodsAndNoFlagsRecordNothing) {
    EXPECT_EQ(addBreakpointSite(sites, nullptr, 0, SITE_NOTIFY_CALL), unsigned(SITE_NOTIFY_CALL))
        << "reads as already there, so nothing is placed";
    EXPECT_EQ(findBreakpointSite(sites, nullptr, 0), 0u);
    EXPECT_EQ(addBreakpointSite(sites, method(6), 3, 0), 0u);
    EXPECT_EQ(addBreakpointSite(sites, method(6), 3, SITE_NOTIFY_CALL), 0u) << "still a new location";
    EXPECT_EQ(sites.used, 1u);
}

// Adds 300 methods times 40 locations, 12000 sites, at locations 0, 3, ..., 117, so l*3+1 is never
// a site. flagOf spreads five single bits: method 1 at index 0 gets 1u << 1.
TEST_F(BreakpointSitesTest, KeepsEverySiteThroughManyDoublings) {
    // Methods with many locations and locations in many methods, as classes of all sizes bring.
    const unsigned methods = 300, locations = 40;
    auto flagOf = [](unsigned m, unsigned l) { return 1u << ((m + l) % 5); };
    BreakpointSite* first = nullptr;
    unsigned capacities = 0, lastCapacity = 0;
    for (unsigned m = 1; m <= methods; ++m) {
        for (unsigned l = 0; l < locations; ++l) {
            ASSERT_EQ(addBreakpointSite(sites, method(m), l * 3, flagOf(m, l)), 0u) << m << " " << l;
            if (first == nullptr) first = sites.slots;
            if (sites.capacity != lastCapacity) ++capacities, lastCapacity = sites.capacity;
        }
    }
    EXPECT_GE(capacities, 8u) << "the map grew several times";
    EXPECT_NE(sites.slots, first);
    EXPECT_EQ(sites.used, methods * locations);
    for (unsigned m = 1; m <= methods; ++m) {
        for (unsigned l = 0; l < locations; ++l) {
            ASSERT_EQ(findBreakpointSite(sites, method(m), l * 3), flagOf(m, l)) << m << " " << l;
            ASSERT_EQ(findBreakpointSite(sites, method(m), l * 3 + 1), 0u);
        }
    }
    EXPECT_EQ(findBreakpointSite(sites, method(methods + 1), 0), 0u);
    // Adding again after growth still finds the old site.
    EXPECT_EQ(addBreakpointSite(sites, method(7), 9, SITE_NOTIFY_CALL | SITE_AFTER_NOTIFY), flagOf(7, 3));
}

}  // namespace
