// Attribute keys and maps, and the category labels that name the choices of categorical parameters.
//
// User and system attributes share one map per trial or study; the key says which kind. The choices of
// a categorical parameter are stored as study system attributes "category_labels:{name}:{index}" whose
// values are the labels' text forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/string_interner.h"

namespace corvane {

enum class AttrKind : std::uint8_t { kUser = 0, kSystem = 1 };

struct AttrKey {
  AttrKind kind;
  InternedString name;

  static AttrKey user(std::string_view name) { return {AttrKind::kUser, InternedString::intern(name)}; }
  static AttrKey system(std::string_view name) { return {AttrKind::kSystem, InternedString::intern(name)}; }
  // The key of a name interned before; nullopt (interning nothing) for a name no attribute can have.
  static std::optional<AttrKey> find(AttrKind kind, std::string_view name) {
    std::optional<InternedString> interned = InternedString::find(name);
    if (!interned) return std::nullopt;
    return AttrKey{kind, *interned};
  }

  // "User(InternedString(7))" or "System(InternedString(7))".
  std::string debug_string() const;

  friend bool operator==(const AttrKey&, const AttrKey&) = default;
};

struct AttrKeyHash {
  std::size_t operator()(const AttrKey& key) const noexcept {
    return (static_cast<std::size_t>(key.name.id()) << 1) | static_cast<std::size_t>(key.kind);
  }
};

using AttrMap = std::unordered_map<AttrKey, std::string, AttrKeyHash>;

// One categorical choice: a float, an integer, a text, a Boolean or None.
class CategoryLabel {
 public:
  enum class Kind : std::uint8_t { kFloat, kInt, kString, kBool, kNone };

  static CategoryLabel from_float(double v) { return CategoryLabel(Payload(std::in_place_index<0>, v)); }
  static CategoryLabel from_int(std::int64_t v) { return CategoryLabel(Payload(std::in_place_index<1>, v)); }
  static CategoryLabel from_string(std::string v) {
    return CategoryLabel(Payload(std::in_place_index<2>, std::move(v)));
  }
  static CategoryLabel from_bool(bool v) { return CategoryLabel(Payload(std::in_place_index<3>, v)); }
  static CategoryLabel none() { return CategoryLabel(Payload(std::in_place_index<4>)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  double float_value() const { return std::get<0>(v_); }
  std::int64_t int_value() const { return std::get<1>(v_); }
  const std::string& string_value() const { return std::get<2>(v_); }
  bool bool_value() const { return std::get<3>(v_); }

  // "f:0x{16 hex digits of the bits}", "i:{n}", "s:{text}", "true", "false" or "None".
  std::string serialize() const;
  // The label of a text form, or nullopt when the text is none.
  static std::optional<CategoryLabel> deserialize(std::string_view text);

  // "Float(1.5)", "Int(-3)", "String(\"abc\")", "Bool(true)", "None".
  std::string debug_string() const;

  // Same kind and equal payload; floats numerically (a NaN label equals nothing), text byte for byte.
  friend bool operator==(const CategoryLabel& a, const CategoryLabel& b);

 private:
  using Payload = std::variant<double, std::int64_t, std::string, bool, std::monostate>;
  explicit CategoryLabel(Payload v) : v_(std::move(v)) {}
  Payload v_;
};

// The study system attributes that store `labels` as the choices of `param_name`.
AttrMap category_labels_to_attrs(std::string_view param_name, const std::vector<CategoryLabel>& labels);

// The `cardinality` choices of `param_name` read from `attrs`; nullopt when one is missing or unreadable.
std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs, std::string_view param_name,
                                                              std::size_t cardinality);

}  // namespace corvane
