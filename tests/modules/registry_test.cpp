// SPDX-License-Identifier: Apache-2.0
// The module registry through the exported interface: exact bounds, duplicates, unloads.
#include <string>

#include "test_support.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        KzNativeHostStartLibrary();
    }
};

const char *name_at(KzAddress a) {
    KzModule *m = __KzFindModuleByAddress(a);
    return m ? m->name : nullptr;
}

TEST_F(Registry, LookupsBeforeAnyRegistrationFindNothing) {
    EXPECT_EQ(__KzFindModuleByAddress(0x00401000), nullptr);
    char *sentinel = reinterpret_cast<char *>(0x1234);
    char *name = sentinel;
    EXPECT_EQ(__KzGetModuleForVariable(0x00401000, &name), 0u);
    EXPECT_EQ(name, sentinel);  // untouched
    __KzUnloadModule(0x00400000);  // nothing to unload, nothing happens
    EXPECT_EQ(__KzFindModuleByAddress(0), nullptr);
}

TEST_F(Registry, BoundsAreStrictAtBothEnds) {
    __KzLoadModule("A.dll", 0x20000000, 0x20050000);
    __KzLoadModule("B.exe", 0x00400000, 0x00420000);
    struct Case {
        KzAddress address;
        const char *expect;
    } cases[] = {
        {0x00410000, "B.exe"}, {0x00400000, nullptr}, {0x00400001, "B.exe"},
        {0x0041FFFF, "B.exe"}, {0x00420000, nullptr}, {0x20000000, nullptr},
        {0x20000001, "A.dll"}, {0x2004FFFF, "A.dll"}, {0x20050000, nullptr},
        {0x003FFFFF, nullptr}, {0x10000000, nullptr}, {0,          nullptr},
        {~KzAddress(0), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        const char *got = name_at(c.address);
        if (c.expect) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.expect);
        } else {
            EXPECT_EQ(got, nullptr);
        }
    }
    char *name = nullptr;
    EXPECT_EQ(__KzGetModuleForVariable(0x20000001, &name), 0x20000000u);
    EXPECT_STREQ(name, "A.dll");
}

TEST_F(Registry, SecondRegistrationOfAStartIsIgnored) {
    std::string original = "A.dll";
    __KzLoadModule(original.c_str(), 0x20000000, 0x20050000);
    original.assign("overwritten");  // the registry keeps its own copy
    __KzLoadModule("Other.dll", 0x20000000, 0x30000000);
    KzModule *m = __KzFindModuleByAddress(0x20000001);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "A.dll");
    EXPECT_EQ(m->end, 0x20050000u);
    EXPECT_EQ(__KzFindModuleByAddress(0x20050000), nullptr);
}

TEST_F(Registry, UnloadNeedsTheExactStart) {
    __KzLoadModule("A.dll", 0x20000000, 0x20050000);
    __KzLoadModule("B.exe", 0x00400000, 0x00420000);
    __KzUnloadModule(0x20000001);  // only inside A: nothing happens
    EXPECT_NE(__KzFindModuleByAddress(0x20000001), nullptr);
    __KzUnloadModule(0x20000000);
    EXPECT_EQ(__KzFindModuleByAddress(0x20000001), nullptr);
    __KzUnloadModule(0x20000000);  // a second time: nothing
    EXPECT_STREQ(name_at(0x00410000), "B.exe");
    // The start may be registered again afterwards.
    __KzLoadModule("A2.dll", 0x20000000, 0x20001000);
    EXPECT_STREQ(name_at(0x20000800), "A2.dll");
}

TEST_F(Registry, NullNameStaysNull) {
    __KzLoadModule(nullptr, 0x1000, 0x2000);
    KzModule *m = __KzFindModuleByAddress(0x1800);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, nullptr);
    char *name = reinterpret_cast<char *>(0x1);
    EXPECT_EQ(__KzGetModuleForVariable(0x1800, &name), 0x1000u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(__KzGetModuleForVariable(0x1800, nullptr), 0x1000u);  // no name wanted
    __KzUnloadModule(0x1000);
    EXPECT_EQ(__KzFindModuleByAddress(0x1800), nullptr);
}

}  // namespace
