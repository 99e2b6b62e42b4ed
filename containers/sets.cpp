// SPDX-License-Identifier: Apache-2.0
// Sets and multisets of unsigned 32-bit elements as sorted chains of 64-element blocks. The
// invariants every call keeps (and the tests check):
//   1. blocks in strictly increasing index order;
//   2. in a multiset, a presence bit is set exactly when its multiplicity is non-zero;
//   3. count = min(number of set presence bits, KZ_SET_MAX_COUNT);
//   4. no block has both words zero.
// The count saturates rather than spilling into the category bits above it. While it is exact,
// per-element changes adjust it by one; a removal from a saturated record recounts, so the count
// becomes exact again as soon as it can be. Multiplicities saturate at 0xFFFFFFFF.
#include <bit>
#include <cstddef>
#include <cstring>

#include "containers/container_memory.h"
#include "core/core_internal.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzSetBlock) == 16 && sizeof(KzMultiSetBlock) == 272);
static_assert(sizeof(KzSet) == 8 && sizeof(KzMultiSet) == 8);
#endif

namespace {

using kz::containers::allocate;
using kz::containers::release;

constexpr uint32_t kMaxCount = KZ_SET_MAX_COUNT;
constexpr uint32_t kMaxMultiplicity = 0xFFFFFFFFu;

// The block type of a record type.
template <class Rec>
using BlockOf = std::remove_pointer_t<decltype(Rec::blocks)>;
template <class Block>
constexpr bool kMulti = std::is_same_v<Block, KzMultiSetBlock>;

inline uint32_t block_of(uint32_t e) { return e >> 6; }
inline uint32_t word_of(uint32_t e) { return (e >> 5) & 1; }
inline uint32_t mask_of(uint32_t e) { return 1u << (e & 31); }

inline uint32_t sat_add(uint32_t a, uint32_t b) { return a > kMaxMultiplicity - b ? kMaxMultiplicity : a + b; }

// A recount in progress: wide enough never to overflow, stored saturated.
struct Tally {
    uint64_t n = 0;
    uint32_t value() const { return n > kMaxCount ? kMaxCount : static_cast<uint32_t>(n); }
};

inline bool is_empty(const KzSetBlock *b) { return (b->bits[0] | b->bits[1]) == 0; }
inline bool is_empty(const KzMultiSetBlock *b) { return (b->bits[0] | b->bits[1]) == 0; }

// Both presence words of a block as one 64-bit value (word 0 in the low half), so that the
// whole-set loops combine and count a block in one operation each.
inline uint64_t words(const KzSetBlock *b) {
    uint64_t w;
    std::memcpy(&w, b->bits, sizeof w);
    return w;
}
inline void set_words(KzSetBlock *b, uint64_t w) { std::memcpy(b->bits, &w, sizeof w); }

// Elements present in a block: set bits for sets, non-zero counters for multisets.
inline uint32_t live(const KzSetBlock *b) { return static_cast<uint32_t>(std::popcount(words(b))); }
inline uint32_t live(const KzMultiSetBlock *b) {
    uint32_t n = 0;
    for (uint32_t m : b->multiplicities) n += m != 0;
    return n;
}

// The whole-set operations count the bits of every block. The library is built for processors
// without POPCNT (the DLL must run on them), where a count is a call into the compiler's run
// time; so these operations are compiled a second time for POPCNT and run that way when start-up
// found the instruction.
template <class F>
[[gnu::target("popcnt"), gnu::flatten]] void with_popcnt(const F &f) {
    f();
}
template <class F>
inline void counting(const F &f) {
    if (kz::core::cpu_has_popcnt())
        with_popcnt(f);
    else
        f();
}

// Walks a chain and guesses where its next block lies: the allocator mostly hands a chain's
// blocks out one after another, so they tend to lie a fixed distance apart. A whole-set walk is
// otherwise bound by the latency of each link load, one after the other. When the loaded link
// equals the guess, the step returns the guess, a value computed from the current block, so the
// processor can go on into the next block (predicting the comparison) while the load that
// confirms it is still on its way; a wrong guess costs one mispredicted branch and learns the new
// distance. The result is always the loaded link.
template <class Block>
class Chain {
public:
    Block *step(Block *cur, Block *next) {
        const uintptr_t guess = reinterpret_cast<uintptr_t>(cur) + distance_;
        // The same value, but one the compiler cannot tell equal to the loaded link, so it cannot
        // hand on the loaded value in its place.
        uintptr_t bet = guess;
        asm("" : "+r"(bet));
        if (__builtin_expect(reinterpret_cast<uintptr_t>(next) == guess, 1))
            return reinterpret_cast<Block *>(bet);
        distance_ = reinterpret_cast<uintptr_t>(next) - reinterpret_cast<uintptr_t>(cur);
        return next;
    }

private:
    uintptr_t distance_ = 0;
};

template <class Rec>
BlockOf<Rec> *new_block(Rec *r, uint32_t index) {
    using Block = BlockOf<Rec>;
    Block *b = kz::containers::allocate_zeroed<Block>(static_cast<int32_t>(r->category));
    b->index = index;
    return b;
}

template <class Block>
void free_chain(Block *b) {
    while (b) {
        Block *next = b->next;
        release(b);
        b = next;
    }
}

template <class Rec>
void empty(Rec *r) {
    free_chain(r->blocks);
    r->blocks = nullptr;
    r->count = 0;
}

template <class Rec>
uint32_t recount(const Rec *r) {
    using Block = BlockOf<Rec>;
    Tally t;
    for (const Block *b = r->blocks; b && t.n <= kMaxCount; b = b->next) t.n += live(b);
    return t.value();
}

// One element more or fewer. Only a saturated count needs a recount: it may hide how many more.
template <class Rec>
inline void count_up(Rec *r) {
    if (r->count < kMaxCount) r->count = r->count + 1;
}
template <class Rec>
inline void count_down(Rec *r) {
    if (r->count == kMaxCount)
        r->count = recount(r);
    else
        r->count = r->count - 1;
}

// The link that holds the block of `index`, or where it would be inserted.
template <class Block>
inline Block **find_link(Block **link, uint32_t index) {
    while (*link && (*link)->index < index) link = &(*link)->next;
    return link;
}

template <class Block>
inline Block *find(Block *b, uint32_t index) {
    while (b && b->index < index) b = b->next;
    return b && b->index == index ? b : nullptr;
}

// The block of `index`, inserted zero-filled at its place when missing.
template <class Rec>
BlockOf<Rec> *find_or_insert(Rec *r, uint32_t index) {
    using Block = BlockOf<Rec>;
    Block **link = find_link(&r->blocks, index);
    Block *b = *link;
    if (!b || b->index != index) {
        b = new_block(r, index);
        b->next = *link;
        *link = b;
    }
    return b;
}

// Clears the element's presence bit; frees the block (at *link) when it becomes empty. The count
// is adjusted after the chain is consistent again.
template <class Rec>
void take_out(Rec *r, BlockOf<Rec> **link, uint32_t e) {
    using Block = BlockOf<Rec>;
    Block *b = *link;
    b->bits[word_of(e)] &= ~mask_of(e);
    if (is_empty(b)) {
        *link = b->next;
        release(b);
    }
    count_down(r);
}

// The block of `e` and the link holding it, or null.
template <class Rec>
BlockOf<Rec> **link_of(Rec *r, uint32_t e) {
    using Block = BlockOf<Rec>;
    Block **link = find_link(&r->blocks, block_of(e));
    return *link && (*link)->index == block_of(e) ? link : nullptr;
}

// Everything of a block but its link: the index and the words (and the counters).
template <class Block>
void copy_payload(Block *to, const Block *from) {
    static_assert(offsetof(Block, index) == sizeof(Block *), "the link comes first");
    std::memcpy(&to->index, &from->index, sizeof(Block) - offsetof(Block, index));
}

template <class Rec>
void construct(Rec *dst, Rec *src) {
    using Block = BlockOf<Rec>;
    if (dst == src) return;
    if (src->count == 0) {
        empty(dst);
        return;
    }
    Block **link = &dst->blocks;
    Block *d = *link;
    Chain<const Block> sc;
    Chain<Block> dc;
    for (const Block *s = src->blocks; s; s = sc.step(s, s->next)) {
        if (!d) {
            d = *link = allocate<Block>(static_cast<int32_t>(dst->category));
            d->next = nullptr;
        }
        copy_payload(d, s);
        link = &d->next;
        d = dc.step(d, d->next);
    }
    free_chain(*link);
    *link = nullptr;
    dst->count = src->count;
}

template <class Rec>
void construct_and_destroy(Rec *dst, Rec *src) {
    if (dst == src) return;
    empty(dst);
    dst->blocks = src->blocks;
    dst->count = src->count;
    src->blocks = nullptr;
    src->count = 0;
}

// The merged walk of the in-place binary operations. Destination blocks met alone are kept;
// `Op` says what a source block met alone becomes (`make`, or nothing when `kCopiesSource` is
// false) and how blocks of equal index combine (`combine`, true when that left the destination
// block empty: it is then unlinked from its actual predecessor and freed). Every block that
// stays is recounted. Equal indexes are tested first: they are the common step of dense operands,
// and the walk is bound by the instructions of each step.
template <class Op, class Rec, class Source>
void merge_into(Rec *dst, const Source *s) {
    using Block = BlockOf<Rec>;
    Block **link = &dst->blocks;
    Block *d = *link;
    Tally total;
    Chain<Block> dc;
    Chain<const Source> sc;
    while (d && s) {
        if (d->index == s->index) {
            const bool emptied = Op::combine(d, s);
            s = sc.step(s, s->next);
            if (emptied) {
                *link = d->next;
                release(d);
                d = *link;
                continue;
            }
        } else if (s->index < d->index) {
            if constexpr (Op::kCopiesSource) {
                Block *n = new_block(dst, s->index);
                Op::make(n, s);
                n->next = d;
                *link = n;
                total.n += live(n);
                link = &n->next;
            }
            s = s->next;
            continue;
        }
        total.n += live(d);
        link = &d->next;
        d = dc.step(d, d->next);
    }
    for (; d; d = dc.step(d, d->next)) total.n += live(d);
    if constexpr (Op::kCopiesSource) {
        for (; s; s = s->next) {
            Block *n = new_block(dst, s->index);
            Op::make(n, s);
            *link = n;
            total.n += live(n);
            link = &n->next;
        }
    }
    dst->count = total.value();
}

struct UnionSetOp {
    static constexpr bool kCopiesSource = true;
    static void make(KzSetBlock *n, const KzSetBlock *s) { copy_payload(n, s); }
    static bool combine(KzSetBlock *d, const KzSetBlock *s) {
        set_words(d, words(d) | words(s));
        return false;
    }
};

struct UnionMultiSetOp {
    static constexpr bool kCopiesSource = true;
    static void make(KzMultiSetBlock *n, const KzMultiSetBlock *s) { copy_payload(n, s); }
    static bool combine(KzMultiSetBlock *d, const KzMultiSetBlock *s) {
        d->bits[0] |= s->bits[0];
        d->bits[1] |= s->bits[1];
        for (int j = 0; j < 64; ++j)
            d->multiplicities[j] = sat_add(d->multiplicities[j], s->multiplicities[j]);
        return false;
    }
};

struct UnionMultiSetSetOp {
    static constexpr bool kCopiesSource = true;
    static void make(KzMultiSetBlock *n, const KzSetBlock *s) { combine(n, s); }
    static bool combine(KzMultiSetBlock *d, const KzSetBlock *s) {
        for (int w = 0; w < 2; ++w) {
            d->bits[w] |= s->bits[w];
            for (uint32_t bits = s->bits[w]; bits; bits &= bits - 1) {
                uint32_t &m = d->multiplicities[32 * w + std::countr_zero(bits)];
                m = sat_add(m, 1);
            }
        }
        return false;
    }
};

struct DifferenceSetOp {
    static constexpr bool kCopiesSource = false;
    static void make(KzSetBlock *, const KzSetBlock *) {}
    static bool combine(KzSetBlock *d, const KzSetBlock *s) {
        const uint64_t w = words(d) & ~words(s);
        set_words(d, w);
        return w == 0;
    }
};

struct DifferenceMultiSetOp {
    static constexpr bool kCopiesSource = false;
    static void make(KzMultiSetBlock *, const KzMultiSetBlock *) {}
    static bool combine(KzMultiSetBlock *d, const KzMultiSetBlock *s) {
        for (uint32_t j = 0; j < 64; ++j) {
            uint32_t &m = d->multiplicities[j];
            if (m > s->multiplicities[j]) {
                m -= s->multiplicities[j];
            } else {
                m = 0;
                d->bits[j >> 5] &= ~(1u << (j & 31));
            }
        }
        return is_empty(d);
    }
};

// dst = a ∩ b. dst's blocks are reused in order as result blocks; when dst is a or b, the block
// written is never ahead of the one being read (at most one result per block read), and each
// counter is read before it is written.
template <class Rec>
void intersect(Rec *dst, Rec *a, Rec *b) {
    using Block = BlockOf<Rec>;
    if (a == b) {
        construct(dst, a);
        return;
    }
    Block **link = &dst->blocks;
    Tally total;
    const Block *pa = a->blocks;
    const Block *pb = b->blocks;
    while (pa && pb) {
        if (pa->index < pb->index) {
            pa = pa->next;
        } else if (pb->index < pa->index) {
            pb = pb->next;
        } else {
            uint32_t w0 = pa->bits[0] & pb->bits[0];
            uint32_t w1 = pa->bits[1] & pb->bits[1];
            const Block *na = pa->next;
            const Block *nb = pb->next;
            if (w0 | w1) {
                Block *r = *link;
                if (!r) {
                    r = *link = new_block(dst, 0);
                }
                uint32_t index = pa->index;
                if constexpr (kMulti<Block>) {
                    for (int j = 0; j < 64; ++j) {
                        uint32_t x = pa->multiplicities[j], y = pb->multiplicities[j];
                        uint32_t m = x < y ? x : y;
                        r->multiplicities[j] = m;
                        total.n += m != 0;
                    }
                } else {
                    total.n += static_cast<uint32_t>(std::popcount(w0) + std::popcount(w1));
                }
                r->index = index;
                r->bits[0] = w0;
                r->bits[1] = w1;
                link = &r->next;
            }
            pa = na;
            pb = nb;
        }
    }
    free_chain(*link);
    *link = nullptr;
    dst->count = total.value();
}

template <class Rec>
int32_t equal(const Rec *a, const Rec *b) {
    using Block = BlockOf<Rec>;
    if (a == b) return 1;
    if (a->count != b->count) return 0;
    const Block *pa = a->blocks;
    const Block *pb = b->blocks;
    for (; pa && pb; pa = pa->next, pb = pb->next) {
        if (pa->index != pb->index || pa->bits[0] != pb->bits[0] || pa->bits[1] != pb->bits[1])
            return 0;
        if constexpr (kMulti<Block>) {
            if (std::memcmp(pa->multiplicities, pb->multiplicities, sizeof pa->multiplicities))
                return 0;
        }
    }
    return pa == pb ? 1 : 0;
}

// dst minus src; a record minus itself is empty.
template <class Op, class Record>
void difference(Record *dst, Record *src) {
    if (!dst || !src) return;
    if (dst == src)
        empty(dst);
    else
        merge_into<Op>(dst, src->blocks);
}

}  // namespace

extern "C" {

KZ_EXPORT void KZ_CALL __KzDestroySet(KzSet *s) {
    if (s) empty(s);
}
KZ_EXPORT void KZ_CALL __KzDestroyMultiSet(KzMultiSet *s) {
    if (s) empty(s);
}
KZ_EXPORT void KZ_CALL __KzEmptySet(KzSet *s) {
    if (s) empty(s);
}
KZ_EXPORT void KZ_CALL __KzEmptyMultiSet(KzMultiSet *s) {
    if (s) empty(s);
}

KZ_EXPORT void KZ_CALL __KzConstructSet(KzSet *dst, KzSet *src) {
    if (dst && src) counting([&] { construct(dst, src); });
}
KZ_EXPORT void KZ_CALL __KzConstructSetAndDestroy(KzSet *dst, KzSet *src) {
    if (dst && src) counting([&] { construct_and_destroy(dst, src); });
}
KZ_EXPORT void KZ_CALL __KzConstructMultiSet(KzMultiSet *dst, KzMultiSet *src) {
    if (dst && src) construct(dst, src);
}
KZ_EXPORT void KZ_CALL __KzConstructMultiSetAndDestroy(KzMultiSet *dst, KzMultiSet *src) {
    if (dst && src) construct_and_destroy(dst, src);
}

KZ_EXPORT int32_t KZ_CALL __KzIsMultiSetEmpty(KzMultiSet *s) { return !s || s->count == 0; }

KZ_EXPORT int32_t KZ_CALL __KzAreSetsEqual(KzSet *a, KzSet *b) {
    return a && b ? equal(a, b) : a == b;
}
KZ_EXPORT int32_t KZ_CALL __KzAreMultiSetsEqual(KzMultiSet *a, KzMultiSet *b) {
    return a && b ? equal(a, b) : a == b;
}

KZ_EXPORT uint32_t KZ_CALL __KzIsAnElementOfSet(KzSet *s, uint32_t e) {
    const KzSetBlock *b = s ? find(s->blocks, block_of(e)) : nullptr;
    return b ? b->bits[word_of(e)] & mask_of(e) : 0;
}

KZ_EXPORT void KZ_CALL __KzAddAnElementToSet(KzSet *s, uint32_t e) {
    if (!s) return;
    KzSetBlock *b = find_or_insert(s, block_of(e));
    uint32_t &word = b->bits[word_of(e)];
    if (word & mask_of(e)) return;
    word |= mask_of(e);
    count_up(s);
}

KZ_EXPORT void KZ_CALL __KzAddAnElementToMultiSet(KzMultiSet *s, uint32_t e) {
    if (!s) return;
    KzMultiSetBlock *b = find_or_insert(s, block_of(e));
    uint32_t &m = b->multiplicities[e & 63];
    if (m == kMaxMultiplicity) return;
    if (m++ != 0) return;
    b->bits[word_of(e)] |= mask_of(e);
    count_up(s);
}

KZ_EXPORT void KZ_CALL __KzDeleteAnElementFromSet(KzSet *s, uint32_t e) {
    KzSetBlock **link = s ? link_of(s, e) : nullptr;
    if (link && ((*link)->bits[word_of(e)] & mask_of(e))) take_out(s, link, e);
}

KZ_EXPORT void KZ_CALL __KzDeleteAnElementFromMultiSet(KzMultiSet *s, uint32_t e) {
    KzMultiSetBlock **link = s ? link_of(s, e) : nullptr;
    if (!link) return;
    uint32_t &m = (*link)->multiplicities[e & 63];
    if (m != 0 && --m == 0) take_out(s, link, e);
}

KZ_EXPORT void KZ_CALL __KzDeleteAllInstancesOfAnElementFromMultiSet(KzMultiSet *s, uint32_t e) {
    KzMultiSetBlock **link = s ? link_of(s, e) : nullptr;
    if (!link) return;
    uint32_t &m = (*link)->multiplicities[e & 63];
    if (m == 0) return;
    m = 0;
    take_out(s, link, e);
}

KZ_EXPORT int32_t KZ_CALL __KzAreSetsDisjoint(KzSet *a, KzSet *b) {
    if (!a || !b) return 1;
    if (a == b) return 0;
    const KzSetBlock *pa = a->blocks;
    const KzSetBlock *pb = b->blocks;
    while (pa && pb) {
        if (pa->index < pb->index) {
            pa = pa->next;
        } else if (pb->index < pa->index) {
            pb = pb->next;
        } else {
            if ((pa->bits[0] & pb->bits[0]) | (pa->bits[1] & pb->bits[1])) return 0;
            pa = pa->next;
            pb = pb->next;
        }
    }
    return 1;
}

KZ_EXPORT void KZ_CALL __KzUnionSet(KzSet *dst, KzSet *src) {
    if (dst && src && dst != src) counting([&] { merge_into<UnionSetOp>(dst, src->blocks); });
}

KZ_EXPORT void KZ_CALL __KzUnionMultiSet(KzMultiSet *dst, KzMultiSet *src) {
    if (!dst || !src) return;
    if (dst == src) {
        for (KzMultiSetBlock *b = dst->blocks; b; b = b->next)
            for (uint32_t &m : b->multiplicities) m = sat_add(m, m);
        return;
    }
    merge_into<UnionMultiSetOp>(dst, src->blocks);
}

KZ_EXPORT void KZ_CALL __KzUnionMultiSetSet(KzMultiSet *dst, KzSet *src) {
    if (dst && src) counting([&] { merge_into<UnionMultiSetSetOp>(dst, src->blocks); });
}

KZ_EXPORT void KZ_CALL __KzIntersectSet(KzSet *dst, KzSet *a, KzSet *b) {
    if (dst && a && b) counting([&] { intersect(dst, a, b); });
}

KZ_EXPORT void KZ_CALL __KzIntersectMultiSet(KzMultiSet *dst, KzMultiSet *a, KzMultiSet *b) {
    if (dst && a && b) intersect(dst, a, b);
}

KZ_EXPORT void KZ_CALL __KzDifferenceSet(KzSet *dst, KzSet *src) {
    counting([&] { difference<DifferenceSetOp>(dst, src); });
}

KZ_EXPORT void KZ_CALL __KzDifferenceMultiSet(KzMultiSet *dst, KzMultiSet *src) {
    difference<DifferenceMultiSetOp>(dst, src);
}

KZ_EXPORT int32_t KZ_CALL __KzIsASubsetOfSet(KzSet *a, KzSet *b) {
    if (!a || a == b) return 1;
    const KzSetBlock *pb = b ? b->blocks : nullptr;
    for (const KzSetBlock *pa = a->blocks; pa; pa = pa->next) {
        while (pb && pb->index < pa->index) pb = pb->next;
        if (!pb || pb->index != pa->index) return 0;
        if ((pa->bits[0] & ~pb->bits[0]) | (pa->bits[1] & ~pb->bits[1])) return 0;
    }
    return 1;
}

KZ_EXPORT uint32_t KZ_CALL __KzGetElementMultiplicity(KzMultiSet *s, uint32_t e) {
    const KzMultiSetBlock *b = s ? find(s->blocks, block_of(e)) : nullptr;
    return b ? b->multiplicities[e & 63] : 0;
}

KZ_EXPORT void KZ_CALL __KzPrintOutSet(KzSet *) {}
KZ_EXPORT void KZ_CALL __KzPrintOutMultiSet(KzMultiSet *) {}

KZ_EXPORT void KZ_CALL __KzScanSet(KzSet *s, KzSetScanProc proc, KzAddress userData) {
    if (!s || !proc) return;
    for (const KzSetBlock *b = s->blocks; b; b = b->next)
        for (uint32_t w = 0; w < 2; ++w)
            for (uint32_t bits = b->bits[w]; bits; bits &= bits - 1)
                proc(64 * b->index + 32 * w + static_cast<uint32_t>(std::countr_zero(bits)),
                     userData);
}

KZ_EXPORT int32_t KZ_CALL __KzCompareSets(KzSet *a, KzSet *b) {
    if (a == b) return 0;
    if (!a || !b) return a ? 1 : -1;
    if (a->count != b->count)
        return static_cast<int32_t>(a->count) - static_cast<int32_t>(b->count);
    return equal(a, b) ? 0 : 1;
}

}  // extern "C"
