// Module linked_lists: a growable list of 32-bit integers, pushed at the head, that can be
// looked up by value or by insertion position and copied into an array.
#pragma once

#include <cstdint>

#include "core/errors/error.h"
#include "core/storage/dynamic_array.h"

namespace zoq::linked_lists {

struct int_list_node {
  int32_t value = 0;
  int32_t position = 0;  // place in the order of insertion: the head carries the length
  int_list_node* next = nullptr;
};

// A list is the link to its head; nullptr is the empty list. The caller owns the nodes and
// releases them with int_list_free.

// Pushes value at the head. On failure the list is unchanged.
int32_t int_list_add(int32_t value, int_list_node*& head, error_type& err);
// Position of the first node from the head holding value (the latest added), 0 when none,
// -1 for an empty list.
int32_t int_list_find(int32_t value, const int_list_node* head);
// Value of the node at that position; 0 when there is none (indistinguishable from a stored 0).
int32_t int_list_value_at(int32_t position, const int_list_node* head);
int32_t int_list_length(const int_list_node* head);
// arr (reallocated with bounds 1..length) receives the values in the order they were added.
// An empty list is a failure and leaves arr as it was.
int32_t int_list_to_array(dynamic_array<int32_t, 1>& arr, const int_list_node* head, error_type& err);
// Releases every node; head becomes nullptr.
void int_list_free(int_list_node*& head);

}  // namespace zoq::linked_lists
