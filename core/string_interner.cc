#include "core/string_interner.h"

#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/check.h"
#include "core/rw_lock.h"

namespace corvane {
namespace {

class StringInterner {
 public:
  std::optional<std::uint32_t> find(std::string_view text) {
    auto table = table_.read();
    CORVANE_CHECK(table, "string interner lock poisoned");
    if (auto it = table->ids.find(text); it != table->ids.end()) return it->second;
    return std::nullopt;
  }

  std::uint32_t intern(std::string_view text) {
    if (std::optional<std::uint32_t> id = find(text)) return *id;
    auto table = table_.write();
    CORVANE_CHECK(table, "string interner lock poisoned");
    if (auto it = table->ids.find(text); it != table->ids.end()) return it->second;
    CORVANE_CHECK(table->texts.size() <= std::numeric_limits<std::uint32_t>::max(), "too many interned strings");
    auto id = static_cast<std::uint32_t>(table->texts.size());
    // A deque never moves its elements, so the views in `ids` and handed out stay valid.
    const std::string& stored = table->texts.emplace_back(text);
    table->ids.emplace(std::string_view(stored), id);
    return id;
  }

  std::string_view text(std::uint32_t id) {
    auto table = table_.read();
    CORVANE_CHECK(table, "string interner lock poisoned");
    CORVANE_CHECK(id < table->texts.size(), "unknown interned string id");
    return table->texts[id];
  }

 private:
  struct Table {
    std::deque<std::string> texts;
    std::unordered_map<std::string_view, std::uint32_t> ids;
  };
  RwLock<Table> table_{std::in_place};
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

std::string_view InternedString::as_str() const { return interner().text(id_); }

std::string InternedString::debug_string() const { return "InternedString(" + std::to_string(id_) + ")"; }

}  // namespace corvane
