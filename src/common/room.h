// Room for one more element, made before an insert, so that a failed allocation leaves a
// container whole and an update that spans several containers happens in all of them or none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace veltra {

// Abseil's tables are unsafe where an allocation fails as they grow: the new capacity is set
// before the allocation, and a failure leaves a table that nothing, its destructor included, may
// touch again. So no table here grows in place: make_room moves a table that could grow into a
// new one with room to spare, made by its constructor (a failure there leaves the old one as it
// was), and moving the slots over allocates nothing. The insert must then make its element
// without throwing (keys moved or trivially copied in).
//
// A table grows once its inserts have used up its growth, 7/8 of its capacity or more. An erased
// key may leave a tombstone, which uses up growth like a key until the table is rebuilt, so a
// table that erases keys passes the erasures since its last rebuild (ErasingTable), and each
// counts as a key. Returns whether the table was rebuilt, which drops every tombstone.
template <class Table>
bool make_room(Table& t, std::size_t erased = 0) {
  if (8 * (t.size() + erased + 1) <= 7 * t.capacity()) return false;
  Table fresh(2 * (t.size() + 1));  // at most half full with the new key
  fresh.merge(t);
  t.swap(fresh);
  return true;
}

// A vector's reserve fails without a change; doubling keeps appends amortised.
template <class T>
void make_room(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(2 * v.size(), 8));
}

// Empties the table ahead of an insert: the empty table, with room for that insert, is made
// first, so a failure leaves the table as it was; then the old slots are freed, so emptying costs
// what the table holds, not the most it ever held, and two full tables never live at once.
template <class Table>
void empty_for_insert(Table& t) {
  Table empty(2);  // capacity 3: make_room finds room there for one key
  t.swap(empty);
}

// A table whose keys are erased one by one; it counts the erasures for make_room.
template <class Table>
class ErasingTable {
 public:
  using key_type = typename Table::key_type;
  using mapped_type = typename Table::mapped_type;

  mapped_type* find(const key_type& key) {
    auto it = t_.find(key);
    return it == t_.end() ? nullptr : &it->second;
  }
  // A failed allocation inserts nothing and leaves the table as it was.
  void insert(key_type key, mapped_type value) {
    if (make_room(t_, erased_)) erased_ = 0;
    t_.emplace(std::move(key), std::move(value));
  }
  // The value of `key`, moved out and erased; nothing when it is absent.
  std::optional<mapped_type> take(const key_type& key) {
    auto it = t_.find(key);
    if (it == t_.end()) return std::nullopt;
    std::optional<mapped_type> value(std::move(it->second));
    t_.erase(it);
    ++erased_;
    return value;
  }
  std::size_t size() const { return t_.size(); }

 private:
  Table t_;
  std::size_t erased_ = 0;  // since t_ was last rebuilt
};

}  // namespace veltra
