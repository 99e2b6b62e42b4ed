// SPDX-License-Identifier: Apache-2.0
// Growable zero-terminated 8-bit strings. Sizes are computed 64 bits wide and clamped, so that a
// doubling can never wrap to a buffer smaller than the text. Copies use memmove and the old
// buffer is released only after the text is in place, so appending a string's own text (or a
// part of it) is safe.
#include <cstring>

#include "containers/container_memory.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzString) == 16);
#endif

namespace {

constexpr uint64_t kMaxBuffer = 0xFFFFFFFFu;

inline char *new_buffer(const KzString *s, uint64_t bytes) {
    return static_cast<char *>(__KzMalloc(s->category, static_cast<uint32_t>(bytes), 0));
}

// A text too long for a 32-bit length cannot be held; the tool asked for the impossible.
inline uint64_t checked_length(const char *text, uint64_t already) {
    uint64_t n = std::strlen(text);
    if (already + n + 1 > kMaxBuffer)
        __KzLogFatalToolDefect("A dynamic string cannot hold more than 4294967294 bytes");
    return n;
}

inline uint32_t clamp(uint64_t bytes) {
    return static_cast<uint32_t>(bytes > kMaxBuffer ? kMaxBuffer : bytes);
}

void set_text(KzString *s, const char *text) {
    uint64_t n = checked_length(text, 0);
    if (n + 1 > s->capacity) {
        // The old contents are not kept, so the buffer is replaced before the copy.
        __KzFree(s->text);
        s->capacity = clamp(n == 0 ? 1 : 2 * n);
        s->text = new_buffer(s, s->capacity);
    }
    std::memmove(s->text, text, n + 1);
    s->length = static_cast<uint32_t>(n);
}

}  // namespace

extern "C" {

KZ_EXPORT KzString *KZ_CALL __KzStrAlloc(int32_t category, uint32_t capacity, const char *initial) {
    KzString *s = kz::containers::allocate<KzString>(category);
    s->category = category;
    s->capacity = capacity;
    s->length = 0;
    s->text = new_buffer(s, capacity);
    set_text(s, initial ? initial : "");
    return s;
}

KZ_EXPORT KzString *KZ_CALL __KzStrSet(KzString *s, const char *text) {
    if (s && text) set_text(s, text);
    return s;
}

KZ_EXPORT void KZ_CALL __KzStrAppend(KzString *s, const char *text) {
    if (!s || !text) return;
    uint64_t n = checked_length(text, s->length);
    if (s->length + n + 1 > s->capacity) {
        uint32_t capacity = clamp(2 * (static_cast<uint64_t>(s->capacity) + n));
        char *grown = new_buffer(s, capacity);
        std::memcpy(grown, s->text, s->length);
        std::memmove(grown + s->length, text, n + 1);  // text may lie in the old buffer
        __KzFree(s->text);
        s->text = grown;
        s->capacity = capacity;
    } else {
        std::memmove(s->text + s->length, text, n + 1);
    }
    s->length += static_cast<uint32_t>(n);
}

KZ_EXPORT void KZ_CALL __KzStrDestroy(KzString *s) {
    if (!s) return;
    __KzFree(s->text);
    __KzFree(s);
}

}  // extern "C"
