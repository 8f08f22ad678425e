// Red-black tree with parent links and one shared sentinel, behind the dictionary's tables.
#include "discovery/ordered_dict.h"

#include <cstdlib>

namespace varnel::discovery {
namespace {

// Keeps untyped key and datum pointers sorted in a red-black tree, reached through tables of
// function pointers that ordered_dict_create and rb_new_cursor fill in. Both kinds of insertion go
// through link_new, which descends by the tree's compare function, hangs a red node below a leaf
// and calls insert_rebalance; removal unlinks a node and calls delete_rebalance if a black one was
// lost. Cursors and for_each step through parent links, so a walk needs no stack. All trees share
// one sentinel and one pair of memory hooks, so neither belongs to a single dictionary.
RedBlackNode sentinel_node{nullptr, nullptr, nullptr, nullptr, nullptr, RB_BLACK};
// Standing in for a real black node, it lets the rebalancing read the colour of a missing child
// without a null test. Its key and datum stay null.
RedBlackNode* const NIL = &sentinel_node;

// Tables, trees, nodes and cursors all come from this hook and go back through free_hook, so the
// two must match. Changing them while blocks are live would hand memory to the wrong allocator.
AllocHook alloc_hook = std::malloc;
FreeHook free_hook = std::free;

// A node of NIL means the cursor stands on no entry. The node pointer is borrowed from the tree,
// and nothing updates it when that node is freed.
struct TreeCursor {
    RedBlackTree* tree;
    RedBlackNode* node;
};

RedBlackTree* as_tree(void* impl) { return static_cast<RedBlackTree*>(impl); }
const RedBlackTree* as_tree(const void* impl) { return static_cast<const RedBlackTree*>(impl); }
TreeCursor* as_cursor(void* impl) { return static_cast<TreeCursor*>(impl); }
const TreeCursor* as_cursor(const void* impl) { return static_cast<const TreeCursor*>(impl); }

RedBlackNode* leftmost(RedBlackNode* node) {
    while (node->left != NIL) node = node->left;
    return node;
}

RedBlackNode* rightmost(RedBlackNode* node) {
    while (node->right != NIL) node = node->right;
    return node;
}

// The next entry is the smallest of the right subtree, or else the first ancestor reached from its
// left side. With 20 above 10 and 30, 10 leads to 20 and 20 to 30; from 30 the climb passes 20 and
// ends at NIL, which means no more entries.
RedBlackNode* successor(RedBlackNode* node) {
    if (node->right != NIL) return leftmost(node->right);
    RedBlackNode* parent = node->parent;
    while (parent != NIL && node == parent->right) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}

RedBlackNode* predecessor(RedBlackNode* node) {
    if (node->left != NIL) return rightmost(node->left);
    RedBlackNode* parent = node->parent;
    while (parent != NIL && node == parent->left) {
        node = parent;
        parent = parent->parent;
    }
    return parent;
}

// Returns NIL, not null, for a missing key, so callers must translate it before handing anything
// out. The sought key is always the first argument of compare, as it is in link_new; both must see
// the same order.
RedBlackNode* search(const RedBlackTree* tree, const void* key) {
    RedBlackNode* node = tree->root;
    while (node != NIL) {
        const int order = tree->compare(key, node->key);
        if (order == 0) return node;
        node = order < 0 ? node->left : node->right;
    }
    return NIL;
}

// Puts replacement where node was below node's parent (or as the root).
void replace_child(RedBlackTree* tree, RedBlackNode* node, RedBlackNode* replacement) {
    // Only the tree's root pointer or the parent's child link changes here. The caller sets
    // replacement's parent itself, and node->parent must still hold the old value.
    if (node->parent == NIL) tree->root = replacement;
    else if (node == node->parent->left) node->parent->left = replacement;
    else node->parent->right = replacement;
}

// Lifts x's right child y into x's place, and y's former left subtree becomes x's right one, so
// the sorted order is unchanged. y must be a real node.
void rotate_left(RedBlackTree* tree, RedBlackNode* x) {
    RedBlackNode* y = x->right;
    x->right = y->left;
    // The guard keeps the shared sentinel's parent link intact, which delete_rebalance may be
    // relying on while it rotates.
    if (y->left != NIL) y->left->parent = x;
    y->parent = x->parent;
    replace_child(tree, x, y);
    y->left = x;
    x->parent = y;
}

void rotate_right(RedBlackTree* tree, RedBlackNode* x) {
    RedBlackNode* y = x->left;
    x->left = y->right;
    if (y->right != NIL) y->right->parent = x;
    y->parent = x->parent;
    replace_child(tree, x, y);
    y->right = x;
    x->parent = y;
}

// Repairs a red node under a red parent, the one rule that linking a red node can break. Inserting
// 10, 20, 30 leaves 30 red below red 20; 20 turns black, 10 red, and a left rotation at 10 makes
// 20 the root. Adding 40 then finds parent 30 and uncle 10 both red, so only colours change.
void insert_rebalance(RedBlackTree* tree, RedBlackNode* z) {
    while (z != tree->root && z->parent->color == RB_RED) {
        // A real node, because a red parent cannot be the root, which is kept black.
        RedBlackNode* grandparent = z->parent->parent;
        if (z->parent == grandparent->left) {
            RedBlackNode* uncle = grandparent->right;
            if (uncle->color == RB_RED) {
                z->parent->color = uncle->color = RB_BLACK;
                grandparent->color = RB_RED;
                z = grandparent;
                continue;
            }
            // An inner grandchild is first turned into an outer one; a single rotation at the
            // grandparent would otherwise leave the two reds adjacent.
            if (z == z->parent->right) {
                z = z->parent;
                rotate_left(tree, z);
            }
            z->parent->color = RB_BLACK;
            z->parent->parent->color = RB_RED;
            rotate_right(tree, z->parent->parent);
        } else {
            RedBlackNode* uncle = grandparent->left;
            if (uncle->color == RB_RED) {
                z->parent->color = uncle->color = RB_BLACK;
                grandparent->color = RB_RED;
                z = grandparent;
                continue;
            }
            if (z == z->parent->left) {
                z = z->parent;
                rotate_right(tree, z);
            }
            z->parent->color = RB_BLACK;
            z->parent->parent->color = RB_RED;
            rotate_left(tree, z->parent->parent);
        }
    }
    // Recolouring may have climbed to the root and left it red. Blackening it adds one black to
    // every path alike, so the paths stay balanced.
    tree->root->color = RB_BLACK;
}

// On entry, paths through x are one black node short. A red x is simply painted black; otherwise
// the shortage is moved up or removed by rotations around the sibling w. x may be the sentinel,
// whose parent link rb_remove has just set.
void delete_rebalance(RedBlackTree* tree, RedBlackNode* x) {
    while (x != tree->root && x->color == RB_BLACK) {
        RedBlackNode* parent = x->parent;
        if (x == parent->left) {
            // The sibling is never NIL here: its side holds at least one more black node than x's.
            // That also makes the left-or-right test above unambiguous when x is the sentinel.
            RedBlackNode* w = parent->right;
            // A red sibling has black children, so this rotation gives x a black sibling and a red
            // parent, which the cases below need.
            if (w->color == RB_RED) {
                w->color = RB_BLACK;
                parent->color = RB_RED;
                rotate_left(tree, parent);
                w = parent->right;
            }
            // Reddening w makes its side equally short, so the shortage passes to the parent. If
            // the parent is red, the loop ends and the last line paints it black.
            if (w->left->color == RB_BLACK && w->right->color == RB_BLACK) {
                w->color = RB_RED;
                x = parent;
                continue;
            }
            // Only the near child is red, so it is rotated into w's place to leave a red child on
            // the far side for the final rotation.
            if (w->right->color == RB_BLACK) {
                w->left->color = RB_BLACK;
                w->color = RB_RED;
                rotate_right(tree, w);
                w = parent->right;
            }
            // w takes over the parent's colour and position, while the parent, now black, adds the
            // missing black above x. The far child turns black to make up for w on its own side.
            w->color = parent->color;
            parent->color = RB_BLACK;
            w->right->color = RB_BLACK;
            rotate_left(tree, parent);
        } else {
            RedBlackNode* w = parent->left;
            if (w->color == RB_RED) {
                w->color = RB_BLACK;
                parent->color = RB_RED;
                rotate_right(tree, parent);
                w = parent->left;
            }
            if (w->right->color == RB_BLACK && w->left->color == RB_BLACK) {
                w->color = RB_RED;
                x = parent;
                continue;
            }
            if (w->left->color == RB_BLACK) {
                w->right->color = RB_BLACK;
                w->color = RB_RED;
                rotate_left(tree, w);
                w = parent->left;
            }
            w->color = parent->color;
            parent->color = RB_BLACK;
            w->left->color = RB_BLACK;
            rotate_right(tree, parent);
        }
        // The shortage is gone, and moving x to the root ends the loop.
        x = tree->root;
    }
    x->color = RB_BLACK;
}

void destroy_entry(const RedBlackTree* tree, RedBlackNode* node) {
    if (tree->key_destructor) tree->key_destructor(node->key);
    if (tree->datum_destructor) tree->datum_destructor(node->datum);
}

// The shared search-and-link step; *found is the equal node or null when a node was added.
int link_new(RedBlackTree* tree, void* key, void* datum, RedBlackNode** found) {
    RedBlackNode* parent = NIL;
    RedBlackNode* node = tree->root;
    int order = 0;
    while (node != NIL) {
        order = tree->compare(key, node->key);
        if (order == 0) {
            *found = node;
            return 0;
        }
        parent = node;
        node = order < 0 ? node->left : node->right;
    }
    *found = nullptr;
    // Allocating only after the search means a key already present needs no memory, so overwriting
    // cannot fail for lack of it.
    auto* added = static_cast<RedBlackNode*>(alloc_hook(sizeof(RedBlackNode)));
    if (!added) return -1;
    *added = RedBlackNode{key, datum, parent, NIL, NIL, RB_RED};
    // order still holds the result of the last comparison, made against parent, and so tells which
    // side the new node belongs on.
    if (parent == NIL) tree->root = added;
    else if (order < 0) parent->left = added;
    else parent->right = added;
    insert_rebalance(tree, added);
    ++tree->node_count;
    return 0;
}

// On 1 or -1 the dictionary has kept neither pointer, and the caller still has to dispose of key
// and datum.
int rb_insert(void* impl, void* key, void* datum, int overwrite) {
    RedBlackTree* tree = as_tree(impl);
    RedBlackNode* found = nullptr;
    if (link_new(tree, key, datum, &found) < 0) return -1;
    if (!found) return 0;
    if (!overwrite) return 1;
    // The old key goes along with the old datum. With destructors set, the new pointers must
    // therefore not be the stored ones.
    destroy_entry(tree, found);
    found->key = key;
    found->datum = datum;
    return 0;
}

// The return values run opposite to rb_insert's: 0 means found. In that case the caller's key is
// not stored, and *datum is overwritten with the stored datum.
int rb_find_or_insert(void* impl, void* key, void** datum) {
    RedBlackNode* found = nullptr;
    if (link_new(as_tree(impl), key, *datum, &found) < 0) return -1;
    if (!found) return 1;
    *datum = found->datum;
    return 0;
}

// A stored null datum looks the same as a missing key; a cursor's seek tells them apart.
void* rb_find(void* impl, const void* key) {
    RedBlackNode* node = search(as_tree(impl), key);
    return node == NIL ? nullptr : node->datum;
}

const void* rb_find_const(const void* impl, const void* key) {
    RedBlackNode* node = search(as_tree(impl), key);
    return node == NIL ? nullptr : node->datum;
}

// With destroy at 0 the entry's key and datum are left to the caller, who needs pointers of their
// own to them, as only the node is freed.
int rb_remove(void* impl, const void* key, int destroy) {
    RedBlackTree* tree = as_tree(impl);
    RedBlackNode* z = search(tree, key);
    if (z == NIL) return -1;
    RedBlackNode* y = z;
    if (z->left != NIL && z->right != NIL) {
        // Unlink the successor's node instead; z takes over the successor's entry.
        y = leftmost(z->right);
        // The entries are swapped rather than copied, so that y carries the removed pair to
        // destroy_entry. The node freed is then the successor's, and a cursor standing on the
        // successor loses its node too.
        void* key_swap = z->key;
        void* datum_swap = z->datum;
        z->key = y->key;
        z->datum = y->datum;
        y->key = key_swap;
        y->datum = datum_swap;
    }
    // y has at most one real child by now, so x is that child or the sentinel.
    RedBlackNode* x = y->left != NIL ? y->left : y->right;
    x->parent = y->parent;  // also on the sentinel: the rebalancing climbs from it
    replace_child(tree, y, x);
    // Losing a red node changes no path's count of black nodes, so only a black one needs repair.
    if (y->color == RB_BLACK) delete_rebalance(tree, x);
    if (destroy) destroy_entry(tree, y);
    free_hook(y);
    --tree->node_count;
    return 0;
}

void rb_for_each(void* impl, DictVisitor visitor) {
    RedBlackTree* tree = as_tree(impl);
    if (tree->root == NIL) return;
    // The successor is looked up after the visitor returns, so the visited node must still exist
    // then.
    for (RedBlackNode* node = leftmost(tree->root); node != NIL; node = successor(node)) {
        if (visitor(node->key, node->datum) == 0) return;
    }
}

std::uint32_t rb_size(const void* impl) { return as_tree(impl)->node_count; }

// Post-order without recursion or extra memory: each leaf is released and unhooked in turn.
void rb_clear(void* impl, int destroy) {
    RedBlackTree* tree = as_tree(impl);
    RedBlackNode* node = tree->root;
    while (node != NIL) {
        if (node->left != NIL) {
            node = node->left;
            continue;
        }
        if (node->right != NIL) {
            node = node->right;
            continue;
        }
        RedBlackNode* parent = node->parent;
        if (destroy) destroy_entry(tree, node);
        // Unhooking the node makes its parent look like a leaf once both sides are done, which is
        // what lets the loop climb. The sentinel is skipped, since its child links are shared by
        // all trees.
        if (parent != NIL) {
            if (parent->left == node) parent->left = NIL;
            else parent->right = NIL;
        }
        free_hook(node);
        node = parent;
    }
    tree->root = NIL;
    tree->node_count = 0;
}

// Releases the tree but not the OrderedDict pointing at it; ordered_dict_destroy does both.
void rb_destroy(void* impl, int destroy) {
    if (as_tree(impl)->root != NIL) rb_clear(impl, destroy);
    free_hook(impl);
}

int cursor_on(const TreeCursor* cursor) { return cursor->node != NIL ? 1 : 0; }
int cur_valid(const void* impl) { return cursor_on(as_cursor(impl)); }
void cur_invalidate(void* impl) { as_cursor(impl)->node = NIL; }

int cur_first(void* impl) {
    TreeCursor* cursor = as_cursor(impl);
    RedBlackNode* root = cursor->tree->root;
    cursor->node = root == NIL ? NIL : leftmost(root);
    return cursor_on(cursor);
}

int cur_last(void* impl) {
    TreeCursor* cursor = as_cursor(impl);
    RedBlackNode* root = cursor->tree->root;
    cursor->node = root == NIL ? NIL : rightmost(root);
    return cursor_on(cursor);
}

// From no entry this starts again at the first, so repeated calls cycle through the dictionary
// with one 0 between rounds.
int cur_next(void* impl) {
    TreeCursor* cursor = as_cursor(impl);
    if (cursor->node == NIL) return cur_first(impl);
    cursor->node = successor(cursor->node);
    return cursor_on(cursor);
}

int cur_prev(void* impl) {
    TreeCursor* cursor = as_cursor(impl);
    if (cursor->node == NIL) return cur_last(impl);
    cursor->node = predecessor(cursor->node);
    return cursor_on(cursor);
}

int cur_skip_forward(void* impl, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        // Stopping at the end prevents the wrap-around of cur_next. From the last entry, a count
        // of 2 runs off the end on the first step and returns 0 instead of landing on the first
        // entry.
        if (!cur_next(impl)) break;
    }
    return cursor_on(as_cursor(impl));
}

int cur_skip_back(void* impl, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (!cur_prev(impl)) break;
    }
    return cursor_on(as_cursor(impl));
}

// Exact matches only: a missing key leaves the cursor on no entry, not on a neighbour.
int cur_seek(void* impl, const void* key) {
    TreeCursor* cursor = as_cursor(impl);
    cursor->node = search(cursor->tree, key);
    return cursor_on(cursor);
}

// Off any entry this reads the sentinel's null key, so the result is null; the datum readers
// behave likewise.
const void* cur_key(const void* impl) { return as_cursor(impl)->node->key; }
void* cur_datum(void* impl) { return as_cursor(impl)->node->datum; }
const void* cur_datum_const(const void* impl) { return as_cursor(impl)->node->datum; }
void cur_destroy(void* impl) { free_hook(impl); }

DictCursor* rb_new_cursor(void* impl) {
    auto* record = static_cast<DictCursor*>(alloc_hook(sizeof(DictCursor)));
    if (!record) return nullptr;
    auto* cursor = static_cast<TreeCursor*>(alloc_hook(sizeof(TreeCursor)));
    if (!cursor) {
        free_hook(record);
        return nullptr;
    }
    *cursor = TreeCursor{as_tree(impl), NIL};
    *record = DictCursor{cursor,          cur_valid, cur_invalidate, cur_next,
                         cur_prev,        cur_skip_forward, cur_skip_back, cur_first,
                         cur_last,        cur_seek,  cur_key,        cur_datum,
                         cur_datum_const, nullptr,   nullptr,        nullptr,
                         cur_destroy};
    // A new cursor already stands on the first entry, so a loop should read before calling next,
    // or it skips one.
    cur_first(cursor);
    return record;
}

}  // namespace

RedBlackNode* rb_sentinel() { return NIL; }

OrderedDict* ordered_dict_create(DictCompare compare, DictDestructor key_destructor,
                                 DictDestructor datum_destructor) {
    auto* dict = static_cast<OrderedDict*>(alloc_hook(sizeof(OrderedDict)));
    if (!dict) return nullptr;
    auto* tree = static_cast<RedBlackTree*>(alloc_hook(sizeof(RedBlackTree)));
    if (!tree) {
        free_hook(dict);
        return nullptr;
    }
    *tree = RedBlackTree{NIL, 0, compare ? compare : compare_addresses, key_destructor,
                         datum_destructor};
    *dict = OrderedDict{tree,    rb_insert, rb_find_or_insert, rb_find,    rb_find_const,
                        rb_remove, rb_for_each, rb_size,      rb_clear,   rb_destroy,
                        rb_new_cursor};
    return dict;
}

// The tree goes first because its pointer is held in dict. Cursors are separate blocks and are not
// released here.
void ordered_dict_destroy(OrderedDict* dict, int destroy) {
    dict->destroy(dict->impl, destroy);
    free_hook(dict);
}

// Touches only the cursor's own two blocks, not the tree, so it may also follow the dictionary's
// destruction.
void cursor_destroy(DictCursor* cursor) {
    cursor->destroy(cursor->impl);
    free_hook(cursor);
}

AllocHook set_alloc_hook(AllocHook hook) {
    AllocHook before = alloc_hook;
    alloc_hook = hook ? hook : std::malloc;
    return before;
}

FreeHook set_free_hook(FreeHook hook) {
    FreeHook before = free_hook;
    free_hook = hook ? hook : std::free;
    return before;
}

// Orders by pointer value, not content, so equal strings at different addresses are different
// keys. Comparing instead of subtracting avoids squeezing a pointer-sized difference into an int.
int compare_addresses(const void* a, const void* b) {
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x > y ? 1 : (x < y ? -1 : 0);
}

}  // namespace varnel::discovery
