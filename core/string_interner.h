// Attribute names interned once per process.
//
// Names repeat across thousands of trials, so each distinct name is stored once in a process-wide table
// and an attribute key is two 32-bit words. Names are never freed; ids are dense in order of first use.
// Thread safety: any thread may intern and look up at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class InternedString {
 public:
  // The id of `text`, interning it when new. More than 2^32 distinct names is an internal fault.
  static InternedString intern(std::string_view text);
  // The id of `text` when it was interned before; nullopt otherwise, and nothing is interned. Lookups of
  // names that may have never been stored (a key a caller asks for) use this, so that they cost no
  // memory for good.
  static std::optional<InternedString> find(std::string_view text);

  // The text of this id, valid for the life of the process.
  std::string_view as_str() const;
  std::uint32_t id() const { return id_; }

  // "InternedString(7)".
  std::string debug_string() const;

  friend bool operator==(InternedString a, InternedString b) { return a.id_ == b.id_; }

 private:
  explicit InternedString(std::uint32_t id) : id_(id) {}
  std::uint32_t id_;
};

}  // namespace corvane

template <>
struct std::hash<corvane::InternedString> {
  std::size_t operator()(corvane::InternedString s) const noexcept { return s.id(); }
};
