// Hash maps and sets of integer keys: open addressing with linear probing, keys and values side by
// side in one array, so a lookup usually touches one cache line. A map is kept at most half full; a
// set, whose lookups mostly miss (exclusions, relevant ids), at most an eighth full, so that a miss
// usually ends at the first slot it reads.
//
// Hashing is randomly keyed: every table draws its own key from the process's random key (read from
// the operating system's random source once per process) and a per-thread count, so walk orders
// differ between tables and between runs and no result may depend on them.
//
// A slot is free while its key holds the key type's marker value (the smallest value of a signed
// type, the largest of an unsigned one); an entry whose key is the marker itself lives in one extra
// slot after the others. There is no erase: the tables only grow, and clear() or a moved-from table
// gives the memory back.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/cancel.hpp"

namespace tolvex::hashing {

// The process's random hash key, drawn on first use.
std::uint64_t process_key();

// A keyed hash of a 64-bit value: one 64x64->128-bit multiply, the halves folded.
inline std::uint64_t hash64(std::uint64_t x, std::uint64_t key) {
  const unsigned __int128 m = static_cast<unsigned __int128>(x + key) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint64_t>(m >> 64) ^ static_cast<std::uint64_t>(m);
}

// A key for one new table: the process key mixed with a per-thread count.
inline std::uint64_t table_key() {
  thread_local std::uint64_t tables = 0;
  return hash64(++tables, process_key());
}

template <class K>
inline constexpr K kFreeKey = std::is_signed_v<K> ? std::numeric_limits<K>::min() : std::numeric_limits<K>::max();

template <class K, class V>
struct MapSlot {
  K first = kFreeKey<K>;
  V second{};
};

template <class K>
struct SetSlot {
  K first = kFreeKey<K>;
};

// The table shared by FlatMap and FlatSet; Slot holds the key in `first`. At least kSlotsPerEntry
// slots (a power of two) per entry.
template <class K, class Slot, std::size_t kSlotsPerEntry>
class Table {
  static_assert(std::has_single_bit(kSlotsPerEntry));
  static_assert(std::is_integral_v<K> && sizeof(K) <= 8, "integer keys only");

 public:
  static constexpr K kFree = kFreeKey<K>;

  class iterator {
   public:
    iterator() = default;
    iterator(Slot* p, Slot* stop) : p_(p), stop_(stop) { skip(); }
    Slot& operator*() const { return *p_; }
    Slot* operator->() const { return p_; }
    iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    // stop_ is the extra slot: reached, it is either the marker key's entry or the end
    void skip() {
      while (p_ < stop_ && p_->first == kFree) ++p_;
    }
    Slot* p_ = nullptr;
    Slot* stop_ = nullptr;
  };

  Table() = default;
  Table(const Table& o) { *this = o; }
  Table(Table&& o) noexcept { swap(o); }
  Table& operator=(const Table& o) {
    if (this != &o) {
      Table t;
      if (o.cap_ != 0) {
        t.allocate(o.cap_, o.key_);
        for (std::size_t i = 0; i <= o.cap_; ++i) t.slots_[i] = o.slots_[i];
        t.size_ = o.size_;
        t.has_free_key_ = o.has_free_key_;
      }
      swap(t);
    }
    return *this;
  }
  Table& operator=(Table&& o) noexcept {
    Table t(std::move(o));
    swap(t);
    return *this;
  }
  void swap(Table& o) noexcept {
    std::swap(slots_, o.slots_);
    std::swap(cap_, o.cap_);
    std::swap(size_, o.size_);
    std::swap(key_, o.key_);
    std::swap(has_free_key_, o.has_free_key_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Frees the storage.
  void clear() { Table().swap(*this); }

  // Room for n entries without growing.
  void reserve(std::size_t n) {
    if (n > cap_ / kSlotsPerEntry) rehash(capacity_for(n));
  }

  iterator begin() const { return iterator(slots_.data(), stop()); }
  iterator end() const { return iterator(stop() + (has_free_key_ ? 1 : 0), stop()); }

  iterator find(K k) const {
    Slot* s = lookup(k);
    return s != nullptr ? iterator(s, stop()) : end();
  }
  bool contains(K k) const { return lookup(k) != nullptr; }

  // The entry of k, made from args when k is new; true when it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(K k, Args&&... args) {
    if (Slot* s = lookup(k)) return {iterator(s, stop()), false};
    if (size_ + 1 > cap_ / kSlotsPerEntry) rehash(capacity_for(size_ + 1));
    Slot* s = k == kFree ? stop() : free_slot(k);
    // the value first: if making it throws, the slot is still free
    if constexpr (sizeof...(Args) > 0) s->second = decltype(s->second)(std::forward<Args>(args)...);
    s->first = k;
    if (k == kFree) has_free_key_ = true;
    ++size_;
    return {iterator(s, stop()), true};
  }

 private:
  static std::size_t capacity_for(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / (2 * kSlotsPerEntry)) throw std::bad_alloc();
    return std::bit_ceil(std::max<std::size_t>(kSlotsPerEntry * n, 8));
  }

  Slot* stop() const { return slots_.data() + cap_; }

  std::size_t home(K k) const {
    return static_cast<std::size_t>(hash64(static_cast<std::uint64_t>(k), key_)) & (cap_ - 1);
  }

  Slot* lookup(K k) const {
    if (cap_ == 0) return nullptr;
    if (k == kFree) return has_free_key_ ? stop() : nullptr;
    const std::size_t mask = cap_ - 1;
    for (std::size_t i = home(k);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.first == k) return &s;
      if (s.first == kFree) return nullptr;
    }
  }

  // The free slot where k goes (k is not the marker and not in the table).
  Slot* free_slot(K k) const {
    const std::size_t mask = cap_ - 1;
    std::size_t i = home(k);
    while (slots_[i].first != kFree) i = (i + 1) & mask;
    return &slots_[i];
  }

  // A table of millions of slots (a set reserved for a list of millions of ids: gigabytes of free
  // markers, written on first touch) is made in blocks with a stop check before each; a smaller one
  // at once, without a check.
  void allocate(std::size_t cap, std::uint64_t key) {
    if (cap + 1 > kCheckedSlots) {
      cancel::resize_checked(slots_, cap + 1, kCheckedSlots);
    } else {
      slots_.clear();
      slots_.resize(cap + 1);
    }
    cap_ = cap;
    key_ = key;
  }

  void rehash(std::size_t cap) {
    Table t;
    t.allocate(cap, cap_ != 0 ? key_ : table_key());
    for (std::size_t i = 0; i < cap_; ++i)
      if (slots_[i].first != kFree) *t.free_slot(slots_[i].first) = std::move(slots_[i]);
    if (has_free_key_) t.slots_[cap] = std::move(slots_[cap_]);
    t.size_ = size_;
    t.has_free_key_ = has_free_key_;
    swap(t);
  }

  static constexpr std::size_t kCheckedSlots = std::size_t{1} << 22;

  // mutable as the array behind a pointer was: a const lookup hands out a slot of it
  mutable std::vector<Slot> slots_;  // cap_ slots, then the marker key's slot
  std::size_t cap_ = 0;            // zero or a power of two
  std::size_t size_ = 0;
  std::uint64_t key_ = 0;
  bool has_free_key_ = false;
};

}  // namespace tolvex::hashing

namespace tolvex {

// Integer key -> V. Walking it gives slots with `first` (the key) and `second` (the value).
template <class K, class V>
class FlatMap : public hashing::Table<K, hashing::MapSlot<K, V>, 2> {
 public:
  V& operator[](K k) { return this->try_emplace(k).first->second; }
};

// A set of integers. Walking it gives slots with `first` (the key).
template <class K>
class FlatSet : public hashing::Table<K, hashing::SetSlot<K>, 8> {
 public:
  bool insert(K k) { return this->try_emplace(k).second; }
  template <class It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(static_cast<K>(*first));
  }
};

}  // namespace tolvex
