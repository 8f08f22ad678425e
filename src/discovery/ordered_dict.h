// Ordered dictionary of untyped keys and data behind a table of operations; a red-black tree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::discovery {

using DictCompare = int (*)(const void* a, const void* b);
using DictDestructor = void (*)(void* item);
using DictVisitor = int (*)(const void* key, void* datum);
using AllocHook = void* (*)(std::size_t size);
using FreeHook = void (*)(void* memory);

struct DictCursor;

// One dictionary: its implementation object and the ten operations that act on it, each taking
// the implementation object first. Callers go through the table, never through the tree.
struct OrderedDict {
    void* impl;
    // 0: added, or replaced with overwrite set; 1: key present and overwrite 0; -1: no memory.
    int (*insert)(void* impl, void* key, void* datum, int overwrite);
    // 0: key present, its datum written to *datum; 1: added; -1: no memory.
    int (*find_or_insert)(void* impl, void* key, void** datum);
    void* (*find)(void* impl, const void* key);
    const void* (*find_const)(const void* impl, const void* key);
    // 0: removed; -1: no such key.
    int (*remove)(void* impl, const void* key, int destroy);
    // Stops as soon as the visitor returns 0. The visitor must not change the dictionary.
    void (*for_each)(void* impl, DictVisitor visitor);
    std::uint32_t (*size)(const void* impl);
    void (*clear)(void* impl, int destroy);
    void (*destroy)(void* impl, int destroy);
    DictCursor* (*new_cursor)(void* impl);
};

// Walks the entries in order; usable only while the dictionary is not changed. Every move
// returns 1 when the cursor then stands on an entry, else 0.
struct DictCursor {
    void* impl;
    int (*valid)(const void* impl);
    void (*invalidate)(void* impl);
    int (*next)(void* impl);
    int (*prev)(void* impl);
    int (*skip_forward)(void* impl, unsigned count);
    int (*skip_back)(void* impl, unsigned count);
    int (*first)(void* impl);
    int (*last)(void* impl);
    int (*seek)(void* impl, const void* key);
    const void* (*key)(const void* impl);
    void* (*datum)(void* impl);
    const void* (*datum_const)(const void* impl);
    void (*unused13)();
    void (*unused14)();
    void (*unused15)();
    void (*destroy)(void* impl);
};

struct RedBlackNode {
    void* key;
    void* datum;
    RedBlackNode* parent;
    RedBlackNode* left;
    RedBlackNode* right;
    std::uint32_t color;  // 1 black, 0 red
};

inline constexpr std::uint32_t RB_BLACK = 1;
inline constexpr std::uint32_t RB_RED = 0;

struct RedBlackTree {
    RedBlackNode* root;
    std::uint32_t node_count;
    DictCompare compare;
    DictDestructor key_destructor;    // may be null
    DictDestructor datum_destructor;  // may be null
};

// The one node standing for every missing child, the root's parent and an empty tree's root.
// Removal writes its parent link, so removals must never run in two trees at once.
RedBlackNode* rb_sentinel();

// Returns none when memory runs out, leaving nothing allocated. A null comparison means
// compare_addresses. The destructors run on keys and data that the dictionary replaces, and on
// removal, clearing or destruction when asked to.
OrderedDict* ordered_dict_create(DictCompare compare, DictDestructor key_destructor,
                                 DictDestructor datum_destructor);
void ordered_dict_destroy(OrderedDict* dict, int destroy);
void cursor_destroy(DictCursor* cursor);

// Process-wide; set them before any dictionary exists. None restores malloc / free. Each returns
// the hook that was in force before.
AllocHook set_alloc_hook(AllocHook hook);
FreeHook set_free_hook(FreeHook hook);

int compare_addresses(const void* a, const void* b);

}  // namespace varnel::discovery
