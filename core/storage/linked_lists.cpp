/*
 * Implements the head-pushed integer list. int_list_add numbers each node one past the current
 * head, so positions run from 1 at the oldest node up to the length at the head, and the lookups
 * and int_list_to_array rely on that numbering. Nodes are placement-constructed in memory from
 * storage_seam::obtain and must go back through int_list_free.
 */
#include "core/storage/linked_lists.h"

#include <new>
#include <string>

#include "core/errors/report.h"
#include "core/storage/allocation.h"

namespace zoq::linked_lists {

int32_t int_list_add(int32_t value, int_list_node*& head, error_type& err) {
  constexpr std::string_view kNoNode = "Unable to allocate new node for linked list.";
  // Computed in 64 bits so that a head already at INT32_MAX gives a position past the range, which
  // is refused below instead of wrapping; an empty list gives 1, a head at 3 gives 4.
  const int64_t position = head == nullptr ? 1 : static_cast<int64_t>(head->position) + 1;
  // Nodes come through the storage seam so that tests can make a push fail.
  void* p = position > INT32_MAX ? nullptr : storage_seam::obtain(sizeof(int_list_node));
  if (p == nullptr) {
    return report_error(err, location("int_list_add", "linked_lists"), {kNoNode});
  }
  // Only this line writes head, and only after the allocation succeeded; the new node links to the
  // old head.
  head = new (p) int_list_node{value, static_cast<int32_t>(position), head};
  return 0;
}

int32_t int_list_find(int32_t value, const int_list_node* head) {
  if (head == nullptr) return -1;
  for (const int_list_node* n = head; n != nullptr; n = n->next)
    if (n->value == value) return n->position;
  return 0;
}

int32_t int_list_value_at(int32_t position, const int_list_node* head) {
  for (const int_list_node* n = head; n != nullptr; n = n->next)
    if (n->position == position) return n->value;
  return 0;
}

int32_t int_list_length(const int_list_node* head) {
  int32_t count = 0;
  for (const int_list_node* n = head; n != nullptr; n = n->next) ++count;
  return count;
}

int32_t int_list_to_array(dynamic_array<int32_t, 1>& arr, const int_list_node* head, error_type& err) {
  const int32_t count = int_list_length(head);
  if (count == 0) {
    return report_error(err, location("int_list_to_array", "linked_lists"),
                        {"Unable to allocate array for empty list."});
  }
  if (dynamic_allocation::int1_alloc(arr, count, err, 1) != 0) {
    return report_error(err, location("int_list_to_array", "linked_lists"),
                        {"Unable to allocate array for list."});
  }
  // Positions of a list built by int_list_add are unique, so one walk replaces a search per
  // position; a place no node carries reads 0, as int_list_value_at gives.
  arr.fill(0);
  for (const int_list_node* n = head; n != nullptr; n = n->next)
    if (n->position >= 1 && n->position <= count) arr(n->position) = n->value;
  return 0;
}

void int_list_free(int_list_node*& head) {
  while (head != nullptr) {
    int_list_node* next = head->next;
    // The node was built with placement new, so its destructor runs explicitly before the raw
    // memory goes back to the seam.
    head->~int_list_node();
    storage_seam::give_back(head);
    head = next;
  }
}

}  // namespace zoq::linked_lists
