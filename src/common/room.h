// Room for one more element, made before an insert, so that a failed allocation leaves a
// container whole and an update that spans several containers happens in all of them or none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace veltra {

// Abseil's tables are unsafe where an allocation fails as they grow: the new capacity is set
// before the allocation, and a failure leaves a table that nothing, its destructor included, may
// touch again. So no table here grows in place: make_room moves a table that could grow into a
// larger one, made by its constructor (a failure there leaves the old one as it was), and moving
// the slots over allocates nothing. The insert must then make its element without throwing (keys
// moved or trivially copied in). Tables are emptied whole (clear_keeping_room), never key by key,
// so that no tombstones bring an in-place rehash.
template <class Table>
void make_room(Table& t) {
  const std::size_t cap = t.capacity();
  if (8 * (t.size() + 1) <= 7 * cap) return;  // within every capacity's growth, 7/8 or more
  Table bigger(2 * cap + 1);
  bigger.merge(t);
  t.swap(bigger);
}

// A vector's reserve fails without a change; doubling keeps appends amortised.
template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(2 * v.size(), 8));
}

// Empties the table and keeps its capacity, so refilling it grows nothing; a failure leaves it
// as it was.
template <class Table>
void clear_keeping_room(Table& t) {
  Table empty(t.capacity());
  t.swap(empty);
}

}  // namespace veltra
