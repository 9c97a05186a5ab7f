/*
 * Two sorted, name-keyed containers for one trial's record. TrialParams maps interned names to
 * doubles inside one malloc'd block holding a header, a names array and a values array.
 * TrialDistributions maps names to distributions inside a reference-counted set that copies share
 * until one of them writes, when it is copied. Both keep names sorted by their text, so string
 * lookups use a binary search (lower_bound) and insertions and removals shift entries with
 * memmove. The free functions compare distributions bit for bit, check each value against its
 * distribution with a fast path for records that list the same names in the same order, and
 * compare records.
 */
#include "core/trial_params.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/check.h"

namespace corvane {

// Names and distributions are moved with memcpy and memmove and never destroyed one by one, which
// these traits make valid.
static_assert(std::is_trivially_copyable_v<InternedString>);
static_assert(std::is_trivially_copyable_v<Distribution> && std::is_trivially_destructible_v<Distribution>);

namespace {

// For example, round_up(13, 8) = 16.
constexpr std::size_t round_up(std::size_t n, std::size_t alignment) {
  return (n + alignment - 1) / alignment * alignment;
}

// The capacity a record growing to `needed` entries moves to: doubling, so that a record built one entry
// at a time moves O(log n) times. Callers that know the final size reserve it instead.
std::uint32_t grown(std::uint32_t capacity, std::uint32_t needed) {
  // For example, a full record of capacity 4 needing 5 moves to 8, and an empty one needing 1 gets
  // 4.
  return std::max({needed, capacity * 2, std::uint32_t{4}});
}

// The first index whose name is not below `name` among `count` names, and whether it is `name`.
std::pair<std::uint32_t, bool> lower_bound(const InternedString* names, std::uint32_t count, std::string_view name) {
  // Binary search over names sorted by their text; the result is also the index where `name` would
  // be inserted. With names {"a", "c"}, "b" gives {1, false}.
  std::uint32_t low = 0, high = count;
  while (low < high) {
    const std::uint32_t mid = low + (high - low) / 2;
    if (std::string_view(names[mid].str()) < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return {low, low < count && names[low].str() == name};
}

// Compares bit patterns, unlike ==: a NaN equals the same NaN, and 0.0 differs from -0.0.
bool bits_equal(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

}  // namespace

// Exact sameness, used by assign_at to avoid copying a shared set when the new distribution is the
// one already held. Equal variant indexes make fb and ib non-null; past the float and int cases,
// both are taken as categorical and only their cardinality counts.
bool identical(const Distribution& a, const Distribution& b) {
  if (a.variant().index() != b.variant().index()) return false;
  if (const auto* fa = a.as_float()) {
    const auto* fb = b.as_float();
    return bits_equal(fa->low, fb->low) && bits_equal(fa->high, fb->high) && fa->log == fb->log &&
           fa->step.has_value() == fb->step.has_value() && (!fa->step || bits_equal(*fa->step, *fb->step));
  }
  if (const auto* ia = a.as_int()) {
    const auto* ib = b.as_int();
    return ia->low == ib->low && ia->high == ib->high && ia->step == ib->step && ia->log == ib->log;
  }
  return a.as_categorical()->cardinality == b.as_categorical()->cardinality;
}

// ---- TrialParams ----

// A header, then `capacity` names, then (8-aligned) `capacity` values: one allocation per record.
struct TrialParams::Block {
  // Entries in use; only names and values in [0, size) are initialized.
  std::uint32_t size;
  std::uint32_t capacity;

  // Names start right after the header, and values start at the next multiple of alignof(double)
  // after `capacity` names. The values' place therefore depends on the capacity the block was made
  // with.
  static std::size_t values_offset(std::uint32_t capacity) {
    return round_up(sizeof(Block) + sizeof(InternedString) * capacity, alignof(double));
  }
  static Block* make(std::uint32_t capacity) {
    // Names and values are left uninitialized; a failed malloc throws like operator new.
    void* memory = std::malloc(values_offset(capacity) + sizeof(double) * capacity);
    if (memory == nullptr) throw std::bad_alloc();
    return new (memory) Block{0, capacity};
  }
  InternedString* names() { return reinterpret_cast<InternedString*>(this + 1); }
  double* values() { return reinterpret_cast<double*>(reinterpret_cast<char*>(this) + values_offset(capacity)); }
};

TrialParams::TrialParams(std::initializer_list<std::pair<std::string_view, double>> entries) {
  reserve(entries.size());
  for (const auto& [name, value] : entries) insert_or_assign(name, value);
}

// The copy gets a capacity of exactly the source's size, with no spare room. Copying an empty
// record (including a cleared one that still has a block) allocates nothing.
TrialParams::TrialParams(const TrialParams& other) {
  if (other.empty()) return;
  const std::uint32_t n = other.block_->size;
  block_ = Block::make(n);
  block_->size = n;
  std::memcpy(block_->names(), other.block_->names(), sizeof(InternedString) * n);
  std::memcpy(block_->values(), other.block_->values(), sizeof(double) * n);
}

// Builds the copy first, then moves it in, which frees the old block.
TrialParams& TrialParams::operator=(const TrialParams& other) {
  if (this != &other) *this = TrialParams(other);
  return *this;
}

// The source is left without a block, i.e. empty.
TrialParams& TrialParams::operator=(TrialParams&& other) noexcept {
  if (this != &other) {
    std::free(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

TrialParams::~TrialParams() { std::free(block_); }

std::size_t TrialParams::size() const { return block_ == nullptr ? 0 : block_->size; }

std::pair<std::uint32_t, bool> TrialParams::position(std::string_view name) const {
  if (block_ == nullptr) return {0, false};
  return lower_bound(block_->names(), block_->size, name);
}

TrialParams::const_iterator TrialParams::find(std::string_view name) const {
  auto [index, found] = position(name);
  return found ? const_iterator(this, index) : end();
}

// A linear scan that compares interned handles and no text, for callers holding an InternedString.
TrialParams::const_iterator TrialParams::find(InternedString name) const {
  const std::uint32_t n = static_cast<std::uint32_t>(size());
  for (std::uint32_t i = 0; i < n; ++i) {
    if (block_->names()[i] == name) return const_iterator(this, i);
  }
  return end();
}

// A missing name fails the check instead of returning a value.
double TrialParams::at(std::string_view name) const {
  auto [index, found] = position(name);
  CORVANE_CHECK(found, "TrialParams::at: no parameter '" + std::string(name) + "'");
  return block_->values()[index];
}

// A missing name is inserted with 0.0. The returned reference points into the block and is
// invalidated by any later insertion that grows it.
double& TrialParams::operator[](std::string_view name) {
  auto [index, found] = position(name);
  if (!found) insert_at(index, InternedString::intern(name), 0.0);
  return block_->values()[index];
}

std::pair<TrialParams::const_iterator, bool> TrialParams::insert_or_assign(std::string_view name, double value) {
  auto [index, found] = position(name);
  if (found) {
    block_->values()[index] = value;
    return {const_iterator(this, index), false};
  }
  return insert_at(index, InternedString::intern(name), value);
}

std::pair<TrialParams::const_iterator, bool> TrialParams::insert_or_assign(InternedString name, double value) {
  // A trial mostly takes its names in name order: a new last name costs one comparison. Texts are
  // interned, so equal texts are the same name.
  const auto n = static_cast<std::uint32_t>(size());
  // The comparison is strict: a name equal to the last one goes to position below and is assigned,
  // not appended twice.
  if (n == 0 || std::string_view(block_->names()[n - 1].str()) < std::string_view(name.str())) {
    return insert_at(n, name, value);
  }
  auto [index, found] = position(name.str());
  if (found) {
    block_->values()[index] = value;
    return {const_iterator(this, index), false};
  }
  return insert_at(index, name, value);
}

// Unlike insert_or_assign, a present name keeps its value.
std::pair<TrialParams::const_iterator, bool> TrialParams::emplace(std::string_view name, double value) {
  auto [index, found] = position(name);
  if (found) return {const_iterator(this, index), false};
  return insert_at(index, InternedString::intern(name), value);
}

// `index` must come from position so that the names stay sorted. For example, inserting "b" into
// {"a", "c"} at 1 moves "c" to 2.
std::pair<TrialParams::const_iterator, bool> TrialParams::insert_at(std::uint32_t index, InternedString name,
                                                                    double value) {
  const std::uint32_t n = static_cast<std::uint32_t>(size());
  // Grows before taking the array pointers, since growing moves the block.
  if (block_ == nullptr || n == block_->capacity) grow_to(grown(block_ == nullptr ? 0 : block_->capacity, n + 1));
  InternedString* names = block_->names();
  double* values = block_->values();
  std::memmove(names + index + 1, names + index, sizeof(InternedString) * (n - index));
  std::memmove(values + index + 1, values + index, sizeof(double) * (n - index));
  // The name goes in with memcpy because the slot holds no constructed object.
  std::memcpy(names + index, &name, sizeof(InternedString));
  values[index] = value;
  block_->size = n + 1;
  return {const_iterator(this, index), true};
}

// Shifts the tail left; the capacity is kept. With size 3 and index 0, two entries move.
std::size_t TrialParams::erase(std::string_view name) {
  auto [index, found] = position(name);
  if (!found) return 0;
  const std::uint32_t tail = block_->size - index - 1;
  std::memmove(block_->names() + index, block_->names() + index + 1, sizeof(InternedString) * tail);
  std::memmove(block_->values() + index, block_->values() + index + 1, sizeof(double) * tail);
  --block_->size;
  return 1;
}

// Keeps the block for reuse.
void TrialParams::clear() {
  if (block_ != nullptr) block_->size = 0;
}

// Reserves exactly n, without doubling, and never shrinks.
void TrialParams::reserve(std::size_t n) {
  CORVANE_CHECK(n <= UINT32_MAX, "TrialParams::reserve: too many parameters");
  if (n > (block_ == nullptr ? 0 : block_->capacity)) grow_to(static_cast<std::uint32_t>(n));
}

// Always a fresh block: the values' offset depends on the capacity, so the names and values are
// copied separately into their new places.
void TrialParams::grow_to(std::uint32_t capacity) {
  Block* next = Block::make(capacity);
  if (block_ != nullptr) {
    next->size = block_->size;
    std::memcpy(next->names(), block_->names(), sizeof(InternedString) * block_->size);
    std::memcpy(next->values(), block_->values(), sizeof(double) * block_->size);
    std::free(block_);
  }
  block_ = next;
}

std::pair<const std::string&, double> TrialParams::entry(std::uint32_t index) const {
  return {block_->names()[index].str(), block_->values()[index]};
}

InternedString TrialParams::name_at(std::uint32_t index) const { return block_->names()[index]; }

double TrialParams::value_at(std::uint32_t index) const { return block_->values()[index]; }

// Names are compared as interned handles in order. Values use !=, so a record holding NaN never
// equals another, and 0.0 equals -0.0.
bool operator==(const TrialParams& a, const TrialParams& b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!(a.block_->names()[i] == b.block_->names()[i]) || a.block_->values()[i] != b.block_->values()[i]) {
      return false;
    }
  }
  return true;
}

// ---- TrialDistributions ----

// A reference count and a header, then `capacity` names, then `capacity` distributions. Immutable once a
// second record holds it.
struct TrialDistributions::Set {
  // The number of TrialDistributions pointing at this set; make starts it at 1.
  std::atomic<std::uint32_t> refs;
  std::uint32_t size;
  std::uint32_t capacity;

  // Laid out like TrialParams::Block, but the distributions are aligned to alignof(Distribution).
  static std::size_t distributions_offset(std::uint32_t capacity) {
    return round_up(sizeof(Set) + sizeof(InternedString) * capacity, alignof(Distribution));
  }
  static Set* make(std::uint32_t capacity) {
    void* memory = ::operator new(distributions_offset(capacity) + sizeof(Distribution) * capacity);
    return new (memory) Set{{1}, 0, capacity};
  }
  // The last holder destroys the set. acq_rel makes every earlier holder's writes visible to it
  // before the memory is freed. The distributions need no destructor calls, being trivially
  // destructible.
  static void release(Set* set) {
    if (set != nullptr && set->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      set->~Set();
      ::operator delete(set);
    }
  }
  InternedString* names() { return reinterpret_cast<InternedString*>(this + 1); }
  Distribution* distributions() {
    return reinterpret_cast<Distribution*>(reinterpret_cast<char*>(this) + distributions_offset(capacity));
  }
  // A new set holding this one's entries, with room for `capacity`.
  Set* copy(std::uint32_t room) {
    // The copy starts with one reference; `room` must be at least `size`, since that many entries
    // are copied.
    Set* next = make(room);
    next->size = size;
    std::memcpy(next->names(), names(), sizeof(InternedString) * size);
    std::memcpy(static_cast<void*>(next->distributions()), distributions(), sizeof(Distribution) * size);
    return next;
  }
};

// Inserts one at a time, growing by doubling; a repeated name keeps its last distribution.
TrialDistributions::TrialDistributions(std::initializer_list<std::pair<std::string_view, Distribution>> entries) {
  for (const auto& [name, distribution] : entries) insert_or_assign(name, distribution);
}

// Shares the set. A relaxed increment is enough because the source already holds a reference that
// keeps the set alive.
TrialDistributions::TrialDistributions(const TrialDistributions& other) : set_(other.set_) {
  if (set_ != nullptr) set_->refs.fetch_add(1, std::memory_order_relaxed);
}

// Assigning a record that shares the same set does nothing.
TrialDistributions& TrialDistributions::operator=(const TrialDistributions& other) {
  if (set_ != other.set_) *this = TrialDistributions(other);
  return *this;
}

TrialDistributions& TrialDistributions::operator=(TrialDistributions&& other) noexcept {
  if (this != &other) {
    Set::release(set_);
    set_ = std::exchange(other.set_, nullptr);
  }
  return *this;
}

TrialDistributions::~TrialDistributions() { Set::release(set_); }

std::size_t TrialDistributions::size() const { return set_ == nullptr ? 0 : set_->size; }

std::pair<std::uint32_t, bool> TrialDistributions::position(std::string_view name) const {
  if (set_ == nullptr) return {0, false};
  return lower_bound(set_->names(), set_->size, name);
}

TrialDistributions::const_iterator TrialDistributions::find(std::string_view name) const {
  auto [index, found] = position(name);
  return found ? const_iterator(this, index) : end();
}

const Distribution& TrialDistributions::at(std::string_view name) const {
  auto [index, found] = position(name);
  CORVANE_CHECK(found, "TrialDistributions::at: no parameter '" + std::string(name) + "'");
  return set_->distributions()[index];
}

// A present name reuses the stored interned handle rather than interning the text again.
std::pair<TrialDistributions::const_iterator, bool> TrialDistributions::insert_or_assign(
    std::string_view name, const Distribution& distribution) {
  auto [index, found] = position(name);
  return assign_at(index, found, found ? set_->names()[index] : InternedString::intern(name), distribution);
}

std::pair<TrialDistributions::const_iterator, bool> TrialDistributions::insert_or_assign(
    InternedString name, const Distribution& distribution) {
  auto [index, found] = position(name.str());
  return assign_at(index, found, name, distribution);
}

std::pair<TrialDistributions::const_iterator, bool> TrialDistributions::emplace(std::string_view name,
                                                                                const Distribution& distribution) {
  auto [index, found] = position(name);
  if (found) return {const_iterator(this, index), false};
  return assign_at(index, false, InternedString::intern(name), distribution);
}

// For a present name, the set is copied only when the distribution actually changes, so assigning
// an identical one keeps a shared set shared. For a new name, own(n + 1) makes the set unshared
// with room, then the tail is shifted right and the distribution is constructed in place.
std::pair<TrialDistributions::const_iterator, bool> TrialDistributions::assign_at(std::uint32_t index, bool present,
                                                                                  InternedString name,
                                                                                  const Distribution& distribution) {
  if (present) {
    if (!identical(set_->distributions()[index], distribution)) {
      own(set_->size);
      set_->distributions()[index] = distribution;
    }
    return {const_iterator(this, index), false};
  }
  const std::uint32_t n = static_cast<std::uint32_t>(size());
  own(n + 1);
  InternedString* names = set_->names();
  Distribution* distributions = set_->distributions();
  std::memmove(names + index + 1, names + index, sizeof(InternedString) * (n - index));
  std::memmove(static_cast<void*>(distributions + index + 1), distributions + index,
               sizeof(Distribution) * (n - index));
  std::memcpy(names + index, &name, sizeof(InternedString));
  new (distributions + index) Distribution(distribution);
  set_->size = n + 1;
  return {const_iterator(this, index), true};
}

// Makes `set_` held by this record alone, with room for `capacity` entries. A null set gets
// grown(0, capacity), e.g. 4 for 1. A sole holder with room keeps its set. A sole holder without
// room copies with doubling. A shared set is copied, and the old one loses one reference.
void TrialDistributions::own(std::uint32_t capacity) {
  if (set_ == nullptr) {
    set_ = Set::make(grown(0, capacity));
    return;
  }
  // A count of 1 means no other record can read the set, so writing in place is allowed.
  const bool alone = set_->refs.load(std::memory_order_acquire) == 1;
  if (alone && set_->capacity >= capacity) return;
  // A set shared with others is copied at its size: shared sets come from DistributionSharing and a
  // record that leaves one mostly changes a single entry.
  Set* next = set_->copy(alone ? grown(set_->capacity, capacity) : std::max(capacity, set_->size));
  Set::release(set_);
  set_ = next;
}

std::size_t TrialDistributions::erase(std::string_view name) {
  auto [index, found] = position(name);
  if (!found) return 0;
  // Copies a shared set before removing, so other holders keep the entry.
  own(set_->size);
  const std::uint32_t tail = set_->size - index - 1;
  std::memmove(set_->names() + index, set_->names() + index + 1, sizeof(InternedString) * tail);
  std::memmove(static_cast<void*>(set_->distributions() + index), set_->distributions() + index + 1,
               sizeof(Distribution) * tail);
  --set_->size;
  return 1;
}

void TrialDistributions::clear() {
  // Drops this record's reference rather than emptying a set others may share.
  Set::release(set_);
  set_ = nullptr;
}

// A new record with `name` set to `distribution`, leaving this one unchanged. The copy is sized
// exactly n or n + 1, so assign_at finds it unshared with room and does not copy again. With no
// set, a set of capacity 1 takes the entry at index 0.
TrialDistributions TrialDistributions::with(InternedString name, const Distribution& distribution) const {
  auto [index, found] = position(name.str());
  TrialDistributions out;
  const std::uint32_t n = static_cast<std::uint32_t>(size());
  out.set_ = set_ == nullptr ? Set::make(1) : set_->copy(found ? n : n + 1);
  out.assign_at(index, found, name, distribution);
  return out;
}

std::pair<const std::string&, const Distribution&> TrialDistributions::entry(std::uint32_t index) const {
  return {set_->names()[index].str(), set_->distributions()[index]};
}

InternedString TrialDistributions::name_at(std::uint32_t index) const { return set_->names()[index]; }

const Distribution& TrialDistributions::distribution_at(std::uint32_t index) const {
  return set_->distributions()[index];
}

// When both records hold the same name at the same index, which is the case when they list the
// same names, the value is checked there without a search. Otherwise the name is looked up by
// text, and a name without a distribution does not hold.
bool holds_value_at(const TrialParams& params, std::uint32_t index, const TrialDistributions& distributions) {
  const InternedString name = params.name_at(index);
  const double value = params.value_at(index);
  if (index < distributions.size() && distributions.name_at(index) == name) {
    return distributions.distribution_at(index).contains(value);
  }
  auto found = distributions.find(name.as_str());
  return found != distributions.end() && found->second.contains(value);
}

bool holds_every_value(const TrialParams& params, const TrialDistributions& distributions) {
  const std::uint32_t n = static_cast<std::uint32_t>(params.size());
  if (n == 0) return true;
  // Fast path for records of equal size: walk both in step while the names match. If every name
  // matched, the walk has checked every value; at the first differing name, it falls back to
  // checking each entry by name from the start.
  if (distributions.size() == n) {
    const InternedString* names = params.block_->names();
    const double* values = params.block_->values();
    const InternedString* held_names = distributions.set_->names();
    const Distribution* held = distributions.set_->distributions();
    std::uint32_t i = 0;
    for (; i < n && names[i] == held_names[i]; ++i) {
      if (!held[i].contains(values[i])) return false;
    }
    if (i == n) return true;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!holds_value_at(params, i, distributions)) return false;
  }
  return true;
}

bool operator==(const TrialDistributions& a, const TrialDistributions& b) {
  // Records sharing one set are equal without comparing entries.
  if (a.set_ == b.set_) return true;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!(a.set_->names()[i] == b.set_->names()[i]) || !(a.set_->distributions()[i] == b.set_->distributions()[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace corvane
