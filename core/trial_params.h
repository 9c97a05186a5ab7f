// The parameters of a trial record: each name with its internal value (TrialParams) and with its
// distribution (TrialDistributions).
//
// A study keeps thousands of trials over the same few names, so both are flat arrays of interned names
// (core/string_interner.h) sorted by name, in byte order, and a study's distributions are stored once:
// a TrialDistributions refers to an immutable set that every trial with the same distributions shares
// (DistributionSharing, core/distribution_sharing.h, finds them). Both answer lookups by name and iterate
// in name order; an entry reads as a pair of the name, a string that lives as long as the process, and
// the value, so that callers use them as they would a map. Iterators are invalidated by any change.
//
// Plain values, with the thread safety of a std::vector; a TrialDistributions may be copied and destroyed
// on any thread while other copies of it are in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/distribution.h"
#include "core/string_interner.h"

namespace corvane {

namespace detail {

// An iterator over the entries of Owner, which has entry(index) returning a pair by value; `->` works
// through a proxy that holds that pair.
template <typename Owner, typename Mapped>
class EntryIterator {
 public:
  using value_type = std::pair<const std::string&, Mapped>;
  using reference = value_type;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;
  struct pointer {
    value_type entry;
    const value_type* operator->() const { return &entry; }
  };

  EntryIterator() = default;
  EntryIterator(const Owner* owner, std::uint32_t index) : owner_(owner), index_(index) {}

  value_type operator*() const { return owner_->entry(index_); }
  pointer operator->() const { return pointer{owner_->entry(index_)}; }
  EntryIterator& operator++() {
    ++index_;
    return *this;
  }
  EntryIterator operator++(int) {
    EntryIterator old = *this;
    ++index_;
    return old;
  }
  std::uint32_t index() const { return index_; }
  friend bool operator==(const EntryIterator&, const EntryIterator&) = default;

 private:
  const Owner* owner_ = nullptr;
  std::uint32_t index_ = 0;
};

}  // namespace detail

class TrialDistributions;

// Parameter name to internal value.
class TrialParams {
 public:
  using key_type = std::string;
  using mapped_type = double;
  using const_iterator = detail::EntryIterator<TrialParams, double>;
  using iterator = const_iterator;

  TrialParams() = default;
  TrialParams(std::initializer_list<std::pair<std::string_view, double>> entries);
  TrialParams(const TrialParams& other);
  TrialParams(TrialParams&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  TrialParams& operator=(const TrialParams& other);
  TrialParams& operator=(TrialParams&& other) noexcept;
  ~TrialParams();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<std::uint32_t>(size())); }

  const_iterator find(std::string_view name) const;
  const_iterator find(InternedString name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // REQUIRES: the name is present.
  double at(std::string_view name) const;
  // The value of `name`, inserted as 0 when absent.
  double& operator[](std::string_view name);

  // Sets the value; true when the name was new.
  std::pair<const_iterator, bool> insert_or_assign(std::string_view name, double value);
  std::pair<const_iterator, bool> insert_or_assign(InternedString name, double value);
  // Inserts only a new name; an existing one keeps its value.
  std::pair<const_iterator, bool> emplace(std::string_view name, double value);
  std::size_t erase(std::string_view name);
  void clear();
  // Room for n entries without moving; a record about to take n parameters asks once.
  void reserve(std::size_t n);

  // The entry at `index` in name order. REQUIRES: index < size().
  std::pair<const std::string&, double> entry(std::uint32_t index) const;
  InternedString name_at(std::uint32_t index) const;
  double value_at(std::uint32_t index) const;

  // The same names with equal values (compared as doubles).
  friend bool operator==(const TrialParams& a, const TrialParams& b);
  friend bool holds_every_value(const TrialParams& params, const TrialDistributions& distributions);

 private:
  struct Block;

  // Where `name` is or would go; whether it is there.
  std::pair<std::uint32_t, bool> position(std::string_view name) const;
  std::pair<const_iterator, bool> insert_at(std::uint32_t index, InternedString name, double value);
  void grow_to(std::uint32_t capacity);

  Block* block_ = nullptr;  // null while empty and never grown
};

// Parameter name to distribution, over a set that copies share.
class TrialDistributions {
 public:
  using key_type = std::string;
  using mapped_type = Distribution;
  using const_iterator = detail::EntryIterator<TrialDistributions, const Distribution&>;
  using iterator = const_iterator;

  TrialDistributions() = default;
  TrialDistributions(std::initializer_list<std::pair<std::string_view, Distribution>> entries);
  TrialDistributions(const TrialDistributions& other);
  TrialDistributions(TrialDistributions&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}
  TrialDistributions& operator=(const TrialDistributions& other);
  TrialDistributions& operator=(TrialDistributions&& other) noexcept;
  ~TrialDistributions();

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, static_cast<std::uint32_t>(size())); }

  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  // REQUIRES: the name is present.
  const Distribution& at(std::string_view name) const;

  // Sets the distribution; true when the name was new. A set shared with other records is copied first.
  std::pair<const_iterator, bool> insert_or_assign(std::string_view name, const Distribution& distribution);
  std::pair<const_iterator, bool> insert_or_assign(InternedString name, const Distribution& distribution);
  std::pair<const_iterator, bool> emplace(std::string_view name, const Distribution& distribution);
  std::size_t erase(std::string_view name);
  void clear();

  // A new set, not shared, holding these entries with `name` set to `distribution` and no spare room.
  TrialDistributions with(InternedString name, const Distribution& distribution) const;
  // Whether both hold the very same set (so equal), or are both empty.
  bool shares_set_with(const TrialDistributions& other) const {
    return set_ == other.set_ || (empty() && other.empty());
  }
  // An address that tells sets apart while this one holds its set; null when empty.
  const void* set_identity() const { return empty() ? nullptr : static_cast<const void*>(set_); }

  // The entry at `index` in name order. REQUIRES: index < size().
  std::pair<const std::string&, const Distribution&> entry(std::uint32_t index) const;
  InternedString name_at(std::uint32_t index) const;
  const Distribution& distribution_at(std::uint32_t index) const;

  friend bool operator==(const TrialDistributions& a, const TrialDistributions& b);
  friend bool holds_every_value(const TrialParams& params, const TrialDistributions& distributions);

 private:
  struct Set;

  std::pair<std::uint32_t, bool> position(std::string_view name) const;
  std::pair<const_iterator, bool> assign_at(std::uint32_t index, bool present, InternedString name,
                                            const Distribution& distribution);
  // Makes set_ one that this record alone holds, with room for `capacity` entries.
  void own(std::uint32_t capacity);

  Set* set_ = nullptr;
};

// Whether the value at `index` of `params` has a distribution in `distributions` that holds it
// (Distribution::contains). REQUIRES: index < params.size().
bool holds_value_at(const TrialParams& params, std::uint32_t index, const TrialDistributions& distributions);
// Whether every value of `params` is held so. One pass over both lists when they name the same parameters,
// as nearly every record's do: cheap enough to run on every record read.
bool holds_every_value(const TrialParams& params, const TrialDistributions& distributions);

// Whether both distributions are the same kind with bit-identical fields: what lets two records share
// one stored distribution without changing what either reads (operator== treats 0.0 and -0.0 alike).
bool identical(const Distribution& a, const Distribution& b);

}  // namespace corvane
