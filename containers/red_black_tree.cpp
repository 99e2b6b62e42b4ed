// SPDX-License-Identifier: Apache-2.0
// Red-black tree with a sentinel leaf, its nodes also threaded into a doubly linked list in key
// order. Rotations and the removal move nodes, never keys or items, so every handle but the
// removed node's stays valid. The sentinel's previous/next links are never written or read.
#include "containers/container_memory.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(KzRedBlackNode) == 36 && sizeof(KzRedBlackTree) == 28);
#endif
static_assert(offsetof(KzRedBlackTree, count) == 5 * sizeof(void *) + 4, "fields in order");

namespace {

using Node = KzRedBlackNode;
using Tree = KzRedBlackTree;
using kz::containers::allocate;
using kz::containers::release;

constexpr int32_t kRed = 1;
constexpr int32_t kBlack = 0;
// A valid tree of fewer than 2^64 nodes is at most 2 log2(n + 1) deep; anything deeper is corrupt,
// and the check stops before the recursion could run away.
constexpr int kMaxValidDepth = 128;

int32_t KZ_CALL compare_unsigned(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Every search and step compares through the tree's procedure. Most trees keep the default one:
// then the comparison is made in place, saving an indirect call per node visited.
inline int32_t compare(const Tree *t, uint32_t a, uint32_t b) {
    return t->compare == compare_unsigned ? compare_unsigned(a, b) : t->compare(a, b);
}

void rotate_left(Tree *t, Node *x) {
    Node *nil = t->sentinel;
    Node *y = x->right;
    x->right = y->left;
    if (y->left != nil) y->left->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(Tree *t, Node *x) {
    Node *nil = t->sentinel;
    Node *y = x->left;
    x->left = y->right;
    if (y->right != nil) y->right->parent = x;
    y->parent = x->parent;
    if (x->parent == nil)
        t->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

void insert_fixup(Tree *t, Node *z) {
    while (z != t->root && z->parent->colour == kRed) {
        Node *p = z->parent;
        Node *g = p->parent;
        if (p == g->left) {
            Node *uncle = g->right;
            if (uncle->colour == kRed) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            if (z == p->right) {
                z = p;
                rotate_left(t, z);
                p = z->parent;
            }
            p->colour = kBlack;
            g->colour = kRed;
            rotate_right(t, g);
        } else {
            Node *uncle = g->left;
            if (uncle->colour == kRed) {
                p->colour = uncle->colour = kBlack;
                g->colour = kRed;
                z = g;
                continue;
            }
            if (z == p->left) {
                z = p;
                rotate_right(t, z);
                p = z->parent;
            }
            p->colour = kBlack;
            g->colour = kRed;
            rotate_left(t, g);
        }
    }
    t->root->colour = kBlack;
}

void delete_fixup(Tree *t, Node *x) {
    while (x != t->root && x->colour == kBlack) {
        Node *p = x->parent;
        if (x == p->left) {
            Node *w = p->right;
            if (w->colour == kRed) {
                w->colour = kBlack;
                p->colour = kRed;
                rotate_left(t, p);
                w = p->right;
            }
            if (w->left->colour == kBlack && w->right->colour == kBlack) {
                w->colour = kRed;
                x = p;
                continue;
            }
            if (w->right->colour == kBlack) {
                w->left->colour = kBlack;
                w->colour = kRed;
                rotate_right(t, w);
                w = p->right;
            }
            w->colour = p->colour;
            p->colour = kBlack;
            w->right->colour = kBlack;
            rotate_left(t, p);
        } else {
            Node *w = p->left;
            if (w->colour == kRed) {
                w->colour = kBlack;
                p->colour = kRed;
                rotate_right(t, p);
                w = p->left;
            }
            if (w->right->colour == kBlack && w->left->colour == kBlack) {
                w->colour = kRed;
                x = p;
                continue;
            }
            if (w->left->colour == kBlack) {
                w->right->colour = kBlack;
                w->colour = kRed;
                rotate_left(t, w);
                w = p->left;
            }
            w->colour = p->colour;
            p->colour = kBlack;
            w->left->colour = kBlack;
            rotate_right(t, p);
        }
        x = t->root;
    }
    x->colour = kBlack;
}

void remove_node(Node *z) {
    Tree *t = z->tree;
    Node *nil = t->sentinel;
    // With two children the successor (a leaf-side node with no left child) leaves its place
    // and takes z's.
    Node *y = (z->left == nil || z->right == nil) ? z : z->next;

    if (z->previous != nil) z->previous->next = z->next;
    if (z->next != nil) z->next->previous = z->previous;

    Node *x = y->left != nil ? y->left : y->right;
    x->parent = y->parent;  // also for the sentinel: the fix-up climbs from it
    if (y->parent == nil)
        t->root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;

    int32_t removed_colour = y->colour;
    if (y != z) {
        y->parent = z->parent;
        y->left = z->left;
        y->right = z->right;
        y->colour = z->colour;
        if (z->parent == nil)
            t->root = y;
        else if (z == z->parent->left)
            z->parent->left = y;
        else
            z->parent->right = y;
        if (y->left != nil) y->left->parent = y;
        if (y->right != nil) y->right->parent = y;
        if (x->parent == z) x->parent = y;
    }
    if (removed_colour == kBlack) delete_fixup(t, x);
    --t->count;
    release(z);
}

// Binary search for `key`: the node found (or nil) and the last real node visited.
struct Search {
    Node *found;
    Node *last;
};
Search search(Tree *t, uint32_t key) {
    Node *nil = t->sentinel;
    Node *last = nil;
    for (Node *x = t->root; x != nil;) {
        int32_t c = compare(t, key, x->key);
        if (c == 0) return {x, last};
        last = x;
        x = c < 0 ? x->left : x->right;
    }
    return {nil, last};
}

Node *range_start(Tree *t, uint32_t lo, uint32_t hi) {
    Node *nil = t->sentinel;
    Search s = search(t, lo);
    Node *n = s.found;
    if (n != nil) {
        while (n->previous != nil && compare(t, lo, n->previous->key) == 0) n = n->previous;
    } else {
        n = s.last;
        while (n != nil && compare(t, lo, n->key) > 0) n = n->next;
        if (n == nil) return nullptr;
    }
    // Checked for a found node too, so that an inverted range (lo after hi) is empty.
    return compare(t, hi, n->key) < 0 ? nullptr : n;
}

bool is_real(Node *n) { return n != nullptr && n != n->tree->sentinel; }

// Black count of every path below n (sentinel included), or -1 when two paths differ or a red
// node has a red child.
int black_height(Tree *t, Node *n, int depth) {
    if (n == t->sentinel) return 1;
    if (depth > kMaxValidDepth) return -1;
    if (n->colour == kRed && (n->left->colour == kRed || n->right->colour == kRed)) return -1;
    int left = black_height(t, n->left, depth + 1);
    if (left < 0) return -1;
    int right = black_height(t, n->right, depth + 1);
    if (right != left) return -1;
    return left + (n->colour == kRed ? 0 : 1);
}

Node *leftmost(Tree *t) {
    Node *n = t->root;
    if (n == t->sentinel) return n;
    while (n->left != t->sentinel) n = n->left;
    return n;
}

void hand_to_procedures(Tree *t, KzAddress item, uint32_t key) {
    if (t->itemProc) t->itemProc(item);
    if (t->keyProc) t->keyProc(key);
}

}  // namespace

extern "C" {

KZ_EXPORT KzRedBlackTree *KZ_CALL __KzCreateRedBlackTree(int32_t category,
                                                        KzRedBlackCompareProc compare,
                                                        KzRedBlackItemProc itemProc,
                                                        KzRedBlackKeyProc keyProc) {
    Tree *t = allocate<Tree>(category);
    Node *nil = allocate<Node>(category);
    nil->tree = t;
    nil->left = nil->right = nil->parent = nil->previous = nil->next = nil;
    nil->key = 0;
    nil->item = 0;
    nil->colour = kBlack;
    t->root = nil;
    t->sentinel = nil;
    t->compare = compare ? compare : compare_unsigned;
    t->itemProc = itemProc;
    t->keyProc = keyProc;
    t->category = category;
    t->count = 0;
    return t;
}

KZ_EXPORT void KZ_CALL __KzInsertRedBlackEntry(KzRedBlackTree *t, uint32_t key, KzAddress item) {
    if (!t) return;
    Node *nil = t->sentinel;
    Node *z = allocate<Node>(t->category);
    z->tree = t;
    z->left = z->right = z->parent = z->previous = z->next = nil;
    z->key = key;
    z->item = item;

    // Equal keys go right, so the new node follows them in order.
    Node *y = nil;
    bool as_left = false;
    for (Node *x = t->root; x != nil;) {
        y = x;
        as_left = compare(t, key, x->key) < 0;
        x = as_left ? x->left : x->right;
    }
    z->parent = y;
    if (y == nil) {
        t->root = z;
    } else if (as_left) {
        y->left = z;
        z->previous = y->previous;
        z->next = y;
        if (y->previous != nil) y->previous->next = z;
        y->previous = z;
    } else {
        y->right = z;
        z->next = y->next;
        z->previous = y;
        if (y->next != nil) y->next->previous = z;
        y->next = z;
    }
    z->colour = kRed;
    insert_fixup(t, z);
    ++t->count;
}

KZ_EXPORT void KZ_CALL __KzRemoveRedBlackEntry(KzRedBlackNode *node) {
    if (is_real(node)) remove_node(node);
}

KZ_EXPORT void KZ_CALL __KzDestroyRedBlackRange(KzRedBlackTree *t, uint32_t lo, uint32_t hi) {
    if (!t) return;
    Node *node = range_start(t, lo, hi);
    while (node) {
        Node *next = node->next;
        if (next == t->sentinel || compare(t, hi, next->key) < 0) next = nullptr;
        // Out of the tree first, so the procedures see a tree without it.
        uint32_t key = node->key;
        KzAddress item = node->item;
        remove_node(node);
        hand_to_procedures(t, item, key);
        node = next;
    }
}

KZ_EXPORT void KZ_CALL __KzDestroyRedBlackTree(KzRedBlackTree *t) {
    if (!t) return;
    Node *nil = t->sentinel;
    for (Node *n = leftmost(t); n != nil;) {
        Node *next = n->next;
        // The procedures run while the node is still allocated: one that allocates must not be
        // handed the node's memory while the tool may still look at the node.
        hand_to_procedures(t, n->item, n->key);
        release(n);
        n = next;
    }
    release(nil);
    release(t);
}

KZ_EXPORT KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeStart(KzRedBlackTree *t, uint32_t lo,
                                                           uint32_t hi) {
    return t ? range_start(t, lo, hi) : nullptr;
}

KZ_EXPORT KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeEnd(KzRedBlackTree *t, uint32_t key) {
    if (!t) return nullptr;
    Node *nil = t->sentinel;
    Search s = search(t, key);
    Node *n = s.found;
    if (n != nil) {
        while (n->next != nil && compare(t, key, n->next->key) == 0) n = n->next;
        return n;
    }
    n = s.last;
    while (n != nil && compare(t, key, n->key) < 0) n = n->previous;
    return n == nil ? nullptr : n;
}

KZ_EXPORT KzRedBlackNode *KZ_CALL __KzGetRedBlackRangeNext(KzRedBlackNode *node, uint32_t hi) {
    if (!is_real(node)) return nullptr;
    Tree *t = node->tree;
    Node *next = node->next;
    return next != t->sentinel && compare(t, hi, next->key) >= 0 ? next : nullptr;
}

KZ_EXPORT KzRedBlackNode *KZ_CALL __KzGetRedBlackRangePrev(KzRedBlackNode *node, uint32_t lo) {
    if (!is_real(node)) return nullptr;
    Tree *t = node->tree;
    Node *prev = node->previous;
    return prev != t->sentinel && compare(t, lo, prev->key) <= 0 ? prev : nullptr;
}

KZ_EXPORT int32_t KZ_CALL __KzGetRedBlackItem(KzRedBlackNode *node, KzAddress *out) {
    if (!is_real(node) || !out) return 0;
    *out = node->item;
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzGetRedBlackKey(KzRedBlackNode *node, uint32_t *out) {
    if (!is_real(node) || !out) return 0;
    *out = node->key;
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzValidateRedBlack(KzRedBlackTree *t) {
    if (!t) return 0;
    Node *nil = t->sentinel;
    if (t->root == nil) return t->count == 0 ? 1 : 0;

    // The expected black count is the leftmost path's; black_height compares every other path.
    int expected = 1;
    for (Node *n = t->root; n != nil; n = n->left)
        if (n->colour != kRed) ++expected;
    if (black_height(t, t->root, 0) != expected) return 0;

    int64_t met = 0;
    for (Node *n = leftmost(t); n != nil; n = n->next) {
        if (++met > t->count) return 0;  // also ends a cycle in the links
        if (n->next != nil && compare(t, n->key, n->next->key) > 0) return 0;
    }
    return met == t->count ? 1 : 0;
}

}  // extern "C"
