/*
 * Checks the integer linked list: adding puts each value at the head with the next position,
 * lookups search from the head, conversion to an array lists values by position, and freeing
 * clears the head pointer. Failure cases return -1, leave the list and array as they were, and
 * chain messages innermost first.
 */
#include "core/storage/linked_lists.h"

#include <gtest/gtest.h>

#include "core/storage/allocation.h"

namespace zoq::linked_lists {
namespace {

std::string trace(const error_type& err) { return get_error_message(err, "UNIX"); }

TEST(LinkedList, AddFindAndCopy) {
  error_type err;
  int_list_node* head = nullptr;
  // An empty list finds -1, while a value missing from a non-empty list finds 0 further down.
  EXPECT_EQ(int_list_find(7, head), -1);
  EXPECT_EQ(int_list_value_at(1, head), 0);
  EXPECT_EQ(int_list_length(head), 0);
  for (int32_t v : {7, 3, 7}) ASSERT_EQ(int_list_add(v, head, err), 0);
  EXPECT_EQ(int_list_length(head), 3);
  EXPECT_EQ(head->value, 7);
  // Adding 7, 3, 7 numbers them 1, 2, 3 with the last at the head, so value_at counts from the
  // first value added and gives 0 outside 1..3.
  EXPECT_EQ(head->position, 3);
  EXPECT_EQ(int_list_find(7, head), 3);  // the latest occurrence
  EXPECT_EQ(int_list_find(3, head), 2);
  EXPECT_EQ(int_list_find(5, head), 0);
  EXPECT_EQ(int_list_value_at(2, head), 3);
  EXPECT_EQ(int_list_value_at(0, head), 0);
  EXPECT_EQ(int_list_value_at(4, head), 0);

  dynamic_array<int32_t, 1> arr;
  ASSERT_EQ(dynamic_allocation::int1_alloc(arr, 9, err, 5), 0);  // reallocated to 1..3
  // Whatever bounds the array had, it comes back as 1..n in position order, so arr(1) is the first
  // value added.
  ASSERT_EQ(int_list_to_array(arr, head, err), 0);
  EXPECT_EQ(arr.lbound(1), 1);
  ASSERT_EQ(arr.extent(1), 3);
  EXPECT_EQ(arr(1), 7);
  EXPECT_EQ(arr(2), 3);
  EXPECT_EQ(arr(3), 7);
  EXPECT_EQ(int_list_length(head), 3);
  EXPECT_EQ(get_error_status(err), 0);
  int_list_free(head);
  EXPECT_EQ(head, nullptr);
}

TEST(LinkedList, Failures) {
  error_type err;
  int_list_node* head = nullptr;
  dynamic_array<int32_t, 1> arr;
  EXPECT_EQ(int_list_to_array(arr, head, err), -1);
  EXPECT_FALSE(arr.allocated());
  EXPECT_EQ(trace(err), "Unable to allocate array for empty list.\nOCCURRED IN: int_list_to_array in MOD linked_lists");

  clear_error(err);
  ASSERT_EQ(int_list_add(1, head, err), 0);
  storage_seam::fail_allocation_after(1);
  // With the seam failing, the add returns -1 and the one-node list stays as it was; reset follows
  // at once so later allocations succeed.
  EXPECT_EQ(int_list_add(2, head, err), -1);
  storage_seam::reset();
  EXPECT_EQ(int_list_length(head), 1);
  EXPECT_EQ(trace(err), "Unable to allocate new node for linked list.\nOCCURRED IN: int_list_add in MOD linked_lists");

  clear_error(err);
  storage_seam::fail_allocation_after(1);
  EXPECT_EQ(int_list_to_array(arr, head, err), -1);
  storage_seam::reset();
  EXPECT_FALSE(arr.allocated());
  EXPECT_EQ(trace(err),
            "Unable to allocate memory for object\nOCCURRED IN: int1_alloc in MOD dynamic_allocation\n"
            "Unable to allocate array for list.\nOCCURRED IN: int_list_to_array in MOD linked_lists");
  int_list_free(head);
}

}  // namespace
}  // namespace zoq::linked_lists
