// The red-black dictionary against std::map, with the tree's invariants checked after each step.
#include "discovery/ordered_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace varnel::discovery {
namespace {

// Keys and data are small integers carried in the pointers themselves.
void* as_item(std::uintptr_t value) { return reinterpret_cast<void*>(value); }
// The reverse of as_item. Zero would be a null pointer, which is also what find returns for an
// absent key, so the tests use keys and data from 1 up.
std::uintptr_t as_value(const void* item) { return reinterpret_cast<std::uintptr_t>(item); }

// The destructor callbacks get only the item and no context, so they record into these globals.
// SetUp empties them, and a test clears them again before a step it wants to look at alone.
std::vector<std::uintptr_t> destroyed_keys;
std::vector<std::uintptr_t> destroyed_data;
void record_key(void* key) { destroyed_keys.push_back(as_value(key)); }
void record_datum(void* datum) { destroyed_data.push_back(as_value(datum)); }

// Reaches behind the function table to the tree itself, so the checks can see colours, parents and
// the root.
RedBlackTree& tree_of(OrderedDict* dict) { return *static_cast<RedBlackTree*>(dict->impl); }

// Returns the black height of the subtree, or -1 where an invariant fails.
int black_height(const RedBlackTree& tree, const RedBlackNode* node, const RedBlackNode* parent,
                 std::uint32_t& count) {
    const RedBlackNode* nil = rb_sentinel();
    // The sentinel counts as one black level, so an empty tree has height 1 and a lone black root
    // 2.
    if (node == nil) return 1;
    ++count;
    if (node->parent != parent) return -1;
    // The sentinel is black, so the colour of a missing child can be read without a test for it.
    if (node->color == RB_RED && (node->left->color == RB_RED || node->right->color == RB_RED))
        return -1;
    // Compares a node with its direct children only. The walk against std::map in the random test
    // covers the order of the tree as a whole.
    if (node->left != nil && tree.compare(node->left->key, node->key) >= 0) return -1;
    if (node->right != nil && tree.compare(node->right->key, node->key) <= 0) return -1;
    const int left = black_height(tree, node->left, node, count);
    const int right = black_height(tree, node->right, node, count);
    // A failure on the right alone gives -1 against a positive left and so shows as unequal; one
    // on the left is caught by its sign.
    if (left < 0 || left != right) return -1;
    return left + (node->color == RB_BLACK ? 1 : 0);
}

// An ASSERT returns only from this function, so the caller wraps the call in
// ASSERT_NO_FATAL_FAILURE to stop at the first bad step.
void expect_valid(const RedBlackTree& tree) {
    const RedBlackNode* nil = rb_sentinel();
    ASSERT_EQ(nil->color, RB_BLACK);
    ASSERT_EQ(nil->left, nullptr);
    ASSERT_EQ(nil->right, nullptr);
    ASSERT_EQ(tree.root->color, RB_BLACK);
    std::uint32_t count = 0;
    // The parent of the root must be the sentinel. For an empty tree the root is the sentinel
    // itself, which gives height 1 and a count of 0.
    ASSERT_GE(black_height(tree, tree.root, nil, count), 1);
    ASSERT_EQ(count, tree.node_count);
}

// for_each passes no context to its visitor, so the visitor finds its target through this pointer.
// It must be set before a walk and points at a local vector, so it is cleared afterwards.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>>* walked = nullptr;
// Returning 1 asks for the next entry; stop_at_three returns 0 to end the walk.
int collect(const void* key, void* datum) {
    walked->emplace_back(as_value(key), as_value(datum));
    return 1;
}

std::vector<std::pair<std::uintptr_t, std::uintptr_t>> walk(OrderedDict* dict) {
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> entries;
    walked = &entries;
    dict->for_each(dict->impl, collect);
    walked = nullptr;
    return entries;
}

class OrderedDictTest : public ::testing::Test {
protected:
    void SetUp() override {
        destroyed_keys.clear();
        destroyed_data.clear();
    }
    void TearDown() override {
        if (dict) ordered_dict_destroy(dict, 0);
    }
    // Made anew for each test. The first argument is null, and the keys then sort by their numeric
    // value, as the comparison with std::map requires.
    OrderedDict* dict = ordered_dict_create(nullptr, record_key, record_datum);
};

TEST_F(OrderedDictTest, RandomOperationsMatchAnOrderedMapAndKeepTheInvariants) {
    // The fixed seed gives the same sequence on each run, so a step number in a failure message
    // can be reached again.
    std::mt19937 random(2034);
    std::map<std::uintptr_t, std::uintptr_t> model;
    for (int step = 0; step < 20000; ++step) {
        // A small key range forces overwrites, refusals and removals of present keys.
        const std::uintptr_t key = 1 + random() % 600;
        const std::uintptr_t datum = 1 + random() % 100000;
        switch (random() % 6) {
        case 0:
        case 1: {
            const int overwrite = static_cast<int>(random() % 2);
            const bool present = model.count(key) != 0;
            const int result = dict->insert(dict->impl, as_item(key), as_item(datum), overwrite);
            // 1 means refused, which happens only for a present key without overwrite; adding and
            // overwriting both give 0.
            ASSERT_EQ(result, present && !overwrite ? 1 : 0) << "step " << step;
            if (!present || overwrite) model[key] = datum;
            break;
        }
        case 2: {
            // Carries the new datum in and, where the key is present, the stored datum out. Here 1
            // means inserted and 0 found, unlike the result of insert.
            void* in_out = as_item(datum);
            const bool present = model.count(key) != 0;
            ASSERT_EQ(dict->find_or_insert(dict->impl, as_item(key), &in_out), present ? 0 : 1);
            if (present) ASSERT_EQ(as_value(in_out), model[key]);
            else model[key] = datum;
            break;
        }
        case 3: {
            const auto found = model.find(key);
            // An absent key gives a null pointer, which reads as 0 and cannot be mistaken for a
            // datum, since those start at 1.
            ASSERT_EQ(as_value(dict->find(dict->impl, as_item(key))),
                      found == model.end() ? 0 : found->second);
            ASSERT_EQ(as_value(dict->find_const(dict->impl, as_item(key))),
                      found == model.end() ? 0 : found->second);
            break;
        }
        case 4: {
            const bool present = model.erase(key) != 0;
            ASSERT_EQ(dict->remove(dict->impl, as_item(key), 0), present ? 0 : -1);
            break;
        }
        case 5:
            // A full walk visits each entry, so it is done only on steps such as 5, 55 and 105,
            // and only if this case was drawn there.
            if (step % 50 == 5) {
                const std::vector<std::pair<std::uintptr_t, std::uintptr_t>> expected(
                    model.begin(), model.end());
                ASSERT_EQ(walk(dict), expected) << "step " << step;
            }
            break;
        }
        ASSERT_EQ(dict->size(dict->impl), model.size());
        ASSERT_NO_FATAL_FAILURE(expect_valid(tree_of(dict))) << "step " << step;
    }
}

TEST_F(OrderedDictTest, DestructorsRunOnOverwriteRemoveAndClearButNotOnRefusal) {
    ASSERT_EQ(dict->insert(dict->impl, as_item(5), as_item(50), 1), 0);
    ASSERT_EQ(dict->insert(dict->impl, as_item(5), as_item(51), 0), 1);
    EXPECT_TRUE(destroyed_keys.empty());
    ASSERT_EQ(dict->insert(dict->impl, as_item(5), as_item(52), 1), 0);
    // Only the replaced datum 50 is destroyed. That 51 is absent shows that a refused datum stays
    // with the caller.
    EXPECT_EQ(destroyed_data, std::vector<std::uintptr_t>{50});
    EXPECT_EQ(dict->size(dict->impl), 1u);

    // Removing a node with two children must destroy the entry asked for, not its successor's.
    for (std::uintptr_t key : {3, 8, 7, 9}) dict->insert(dict->impl, as_item(key), as_item(key * 10), 0);
    destroyed_keys.clear();
    destroyed_data.clear();
    ASSERT_EQ(dict->remove(dict->impl, as_item(5), 1), 0);
    EXPECT_EQ(destroyed_keys, std::vector<std::uintptr_t>{5});
    EXPECT_EQ(destroyed_data, std::vector<std::uintptr_t>{52});
    // The entry of the successor must survive its move: 7 still leads to 70.
    EXPECT_EQ(as_value(dict->find(dict->impl, as_item(7))), 70u);
    EXPECT_EQ(dict->remove(dict->impl, as_item(5), 1), -1);

    destroyed_keys.clear();
    dict->clear(dict->impl, 1);
    // The order in which clear destroys entries is left open, so the keys are sorted before the
    // comparison.
    std::sort(destroyed_keys.begin(), destroyed_keys.end());
    EXPECT_EQ(destroyed_keys, (std::vector<std::uintptr_t>{3, 7, 8, 9}));
    EXPECT_EQ(dict->size(dict->impl), 0u);
    // An emptied tree points at the sentinel again, not at null.
    EXPECT_EQ(tree_of(dict).root, rb_sentinel());
}

int stop_at_three(const void* key, void*) {
    walked->emplace_back(as_value(key), 0);
    return as_value(key) == 3 ? 0 : 1;
}

TEST_F(OrderedDictTest, WalkStopsWhenTheVisitorSaysSoAndCursorStepsBothWays) {
    for (std::uintptr_t key : {4, 2, 5, 1, 3}) dict->insert(dict->impl, as_item(key), as_item(key), 0);
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> seen;
    walked = &seen;
    dict->for_each(dict->impl, stop_at_three);
    walked = nullptr;
    // The walk sees 1, 2 and 3; the entry at which the visitor says stop is itself still visited.
    EXPECT_EQ(seen.size(), 3u);

    DictCursor* cursor = dict->new_cursor(dict->impl);
    ASSERT_NE(cursor, nullptr);
    // A new cursor stands on the smallest key, so three steps lead from 1 to 4.
    EXPECT_EQ(as_value(cursor->key(cursor->impl)), 1u);
    EXPECT_EQ(cursor->skip_forward(cursor->impl, 3), 1);
    EXPECT_EQ(as_value(cursor->key(cursor->impl)), 4u);
    // Only 5 lies beyond 4, so five steps run off the end and give 0. A step back from there lands
    // on the last key.
    EXPECT_EQ(cursor->skip_forward(cursor->impl, 5), 0);
    EXPECT_EQ(cursor->prev(cursor->impl), 1);
    EXPECT_EQ(as_value(cursor->key(cursor->impl)), 5u);
    EXPECT_EQ(cursor->seek(cursor->impl, as_item(9)), 0);
    EXPECT_EQ(cursor->key(cursor->impl), nullptr);
    cursor_destroy(cursor);
}

// The number of allocations failing_alloc still grants; after that each request gets null.
int allocations_left = 0;
void* failing_alloc(std::size_t size) {
    if (allocations_left == 0) return nullptr;
    --allocations_left;
    return std::malloc(size);
}

TEST(OrderedDictAllocation, FailedAllocationsLeaveEverythingAsItWas) {
    set_alloc_hook(failing_alloc);
    // One allocation is not enough for a dictionary, so this creation fails halfway and must
    // return null.
    allocations_left = 1;
    EXPECT_EQ(ordered_dict_create(nullptr, nullptr, nullptr), nullptr);

    // Enough for the dictionary and its first node: key 1 goes in, and the next insert finds
    // nothing left.
    allocations_left = 3;
    OrderedDict* dict = ordered_dict_create(nullptr, nullptr, nullptr);
    ASSERT_NE(dict, nullptr);
    EXPECT_EQ(dict->insert(dict->impl, as_item(1), as_item(1), 0), 0);
    EXPECT_EQ(dict->insert(dict->impl, as_item(2), as_item(2), 0), -1);
    void* datum = as_item(3);
    // Failure is -1 here too, apart from the 0 for found and the 1 for inserted.
    EXPECT_EQ(dict->find_or_insert(dict->impl, as_item(3), &datum), -1);
    EXPECT_EQ(dict->size(dict->impl), 1u);
    EXPECT_EQ(dict->new_cursor(dict->impl), nullptr);
    // The hook is global, so it is taken out before the clean-up and before another test
    // allocates.
    set_alloc_hook(nullptr);
    ordered_dict_destroy(dict, 0);
}

}  // namespace
}  // namespace varnel::discovery
