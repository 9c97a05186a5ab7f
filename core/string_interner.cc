#include "core/string_interner.h"

#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/check.h"
#include "core/rw_lock.h"

namespace corvane {
namespace {

// The texts by id, readable without a lock: records hold ids, and every walk over a record's names
// reads their texts, from any thread. Segment k holds 2^(k + kFirstBits) ids, so 32 - kFirstBits + 1
// segments cover every 32-bit id and a segment, once published, never moves. Each slot is published
// after its text is stored, so a reader that got an id by any means sees the whole text.
class TextsById {
 public:
  const std::string& get(std::uint32_t id) const {
    const auto [segment, offset] = locate(id);
    const std::atomic<const std::string*>* slots = segments_[segment].load(std::memory_order_acquire);
    CORVANE_CHECK(slots != nullptr, "unknown interned string id");
    const std::string* text = slots[offset].load(std::memory_order_acquire);
    CORVANE_CHECK(text != nullptr, "unknown interned string id");
    return *text;
  }

  // REQUIRES: one writer at a time (the interner's write lock), ids in increasing order.
  void publish(std::uint32_t id, const std::string* text) {
    const auto [segment, offset] = locate(id);
    std::atomic<const std::string*>* slots = segments_[segment].load(std::memory_order_relaxed);
    if (slots == nullptr) {
      const std::size_t size = std::size_t{1} << (segment + kFirstBits);
      slots = new std::atomic<const std::string*>[size];
      for (std::size_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
      segments_[segment].store(slots, std::memory_order_release);
    }
    slots[offset].store(text, std::memory_order_release);
  }

 private:
  static constexpr unsigned kFirstBits = 6;
  static constexpr std::size_t kSegments = 32 - kFirstBits + 1;

  static std::pair<std::size_t, std::size_t> locate(std::uint32_t id) {
    const std::uint64_t shifted = std::uint64_t{id} + (std::uint64_t{1} << kFirstBits);
    const unsigned top = static_cast<unsigned>(std::bit_width(shifted)) - 1;
    return {top - kFirstBits, static_cast<std::size_t>(shifted - (std::uint64_t{1} << top))};
  }

  std::array<std::atomic<std::atomic<const std::string*>*>, kSegments> segments_{};
};

class StringInterner {
 public:
  std::optional<std::uint32_t> find(std::string_view text) {
    auto table = table_.read();
    CORVANE_CHECK(table, refused_text());
    if (auto it = table->ids.find(text); it != table->ids.end()) return it->second;
    return std::nullopt;
  }

  std::uint32_t intern(std::string_view text) {
    if (std::optional<std::uint32_t> id = find(text)) return *id;
    auto table = table_.write();
    CORVANE_CHECK(table, refused_text());
    if (auto it = table->ids.find(text); it != table->ids.end()) return it->second;
    CORVANE_CHECK(table->texts.size() <= std::numeric_limits<std::uint32_t>::max(), "too many interned strings");
    auto id = static_cast<std::uint32_t>(table->texts.size());
    // A deque never moves its elements, so the views in `ids` and the texts handed out stay valid.
    const std::string& stored = table->texts.emplace_back(text);
    table->ids.emplace(std::string_view(stored), id);
    by_id_.publish(id, &stored);
    return id;
  }

  const std::string& text(std::uint32_t id) const { return by_id_.get(id); }

 private:
  // Every process holds one table: when another thread was inside it as this process was forked, the
  // child can intern no name at all, and only a process started anew helps.
  std::string refused_text() const {
    if (table_.refusal() != LockRefusal::kForked) return "string interner lock poisoned";
    return "string interner lock in use by another thread when this process was forked; start worker "
           "processes with the \"spawn\" method";
  }

  struct Table {
    std::deque<std::string> texts;
    std::unordered_map<std::string_view, std::uint32_t> ids;
  };
  RwLock<Table> table_{std::in_place};
  TextsById by_id_;
};

// Never destroyed: names must outlive every static that might still hold an attribute key.
StringInterner& interner() {
  static StringInterner* instance = new StringInterner();
  return *instance;
}

}  // namespace

InternedString InternedString::intern(std::string_view text) { return InternedString(interner().intern(text)); }

std::optional<InternedString> InternedString::find(std::string_view text) {
  std::optional<std::uint32_t> id = interner().find(text);
  if (!id) return std::nullopt;
  return InternedString(*id);
}

const std::string& InternedString::str() const { return interner().text(id_); }

std::string InternedString::debug_string() const { return "InternedString(" + std::to_string(id_) + ")"; }

}  // namespace corvane
