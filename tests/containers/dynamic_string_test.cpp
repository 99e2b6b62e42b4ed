// SPDX-License-Identifier: Apache-2.0
// Dynamic strings: the capacity rules, null arguments, and appending a string's own text.
#include <cstring>
#include <string>

#include "containers_fixture.h"

namespace {

using kz_test::ContainerTest;

class DynamicString : public ContainerTest {};

void expect_string(const KzString *s, const char *text, uint32_t capacity) {
    EXPECT_STREQ(s->text, text);
    EXPECT_EQ(s->length, std::strlen(text));
    EXPECT_EQ(s->capacity, capacity);
    EXPECT_LE(s->length + 1, s->capacity);
}

TEST_F(DynamicString, AllocationCapacities) {
    struct Case {
        uint32_t capacity;
        const char *initial;
        uint32_t expect_capacity;
    } cases[] = {
        {10, "", 10}, {0, "", 1}, {4, "abc", 4}, {3, "abc", 6}, {1, "", 1}, {0, "a", 2},
    };
    for (const Case &c : cases) {
        KzString *s = __KzStrAlloc(0, c.capacity, c.initial);
        expect_string(s, c.initial, c.expect_capacity);
        __KzStrDestroy(s);
    }
}

TEST_F(DynamicString, AppendGrowsToTwiceCapacityPlusText) {
    int32_t category = __KzRegisterMemoryCategory("strings");
    KzString *s = __KzStrAlloc(category, 4, "abc");
    EXPECT_EQ(s->category, category);
    __KzStrAppend(s, "de");
    expect_string(s, "abcde", 12);
    __KzStrAppend(s, "fghijk");  // 5 + 6 + 1 = 12 fits exactly
    expect_string(s, "abcdefghijk", 12);
    __KzStrAppend(s, "l");
    expect_string(s, "abcdefghijkl", 26);
    __KzStrAppend(s, "");
    expect_string(s, "abcdefghijkl", 26);
    __KzStrDestroy(s);
}

TEST_F(DynamicString, SetReplacesAndNeverShrinks) {
    KzString *s = __KzStrAlloc(0, 8, "old");
    __KzStrSet(s, "0123456789");
    expect_string(s, "0123456789", 20);
    EXPECT_EQ(__KzStrSet(s, "ab"), s);
    expect_string(s, "ab", 20);
    __KzStrSet(s, "");
    expect_string(s, "", 20);
    __KzStrDestroy(s);
}

TEST_F(DynamicString, NullArgumentsChangeNothing) {
    KzString *s = __KzStrAlloc(0, 4, "xy");
    __KzStrAppend(nullptr, "z");
    __KzStrAppend(s, nullptr);
    EXPECT_EQ(__KzStrSet(s, nullptr), s);
    EXPECT_EQ(__KzStrSet(nullptr, "q"), nullptr);
    expect_string(s, "xy", 4);
    __KzStrDestroy(nullptr);
    __KzStrDestroy(s);
    KzString *e = __KzStrAlloc(0, 0, nullptr);  // a null initial text reads as empty
    expect_string(e, "", 1);
    __KzStrDestroy(e);
}

TEST_F(DynamicString, AppendingItsOwnTextIsSafe) {
    KzString *s = __KzStrAlloc(0, 4, "abc");
    __KzStrAppend(s, s->text);  // grows: the old buffer is read before it goes
    expect_string(s, "abcabc", 14);
    __KzStrAppend(s, s->text + 4);  // fits: overlapping copy
    expect_string(s, "abcabcbc", 14);
    __KzStrSet(s, s->text + 2);
    expect_string(s, "cabcbc", 14);
    __KzStrDestroy(s);
}

TEST_F(DynamicString, ManyAppendsMatchStdString) {
    KzString *s = __KzStrAlloc(0, 0, "");
    std::string model;
    for (int i = 0; i < 2000; ++i) {
        std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
        __KzStrAppend(s, piece.c_str());
        model += piece;
        ASSERT_EQ(s->length, model.size());
        ASSERT_LE(s->length + 1, s->capacity);
    }
    EXPECT_EQ(std::string(s->text), model);
    __KzStrDestroy(s);
}

}  // namespace
