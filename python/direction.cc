/*
 * Backs StudyDirection with a two-member EnumClass whose member index is the Direction value,
 * converting in each direction by that index.
 */
#include "python/direction.h"

#include "python/enum_class.h"

namespace corvane::py {
namespace {

// The order sets the indices: MINIMIZE is 0 and MAXIMIZE is 1, which the casts to and from
// Direction rely on.
constexpr const char* kNames[] = {"MINIMIZE", "MAXIMIZE"};
constinit EnumClass direction_class("corvane.StudyDirection", kNames, /*hashable=*/false);

}  // namespace

PyTypeObject* direction_type() { return direction_class.type(); }

PyRef direction_to_py(Direction direction) { return direction_class.member(static_cast<std::uint8_t>(direction)); }

PyRef directions_to_py(const std::vector<Direction>& directions) {
  return list_of(directions, [](Direction d) { return direction_to_py(d); });
}

bool FromPy<Direction>::convert(PyObject* o, Direction* out) {
  std::uint8_t v = 0;
  // A non-member fails here with the error extract sets, and *out is left untouched.
  if (!direction_class.extract(o, &v)) return false;
  *out = static_cast<Direction>(v);
  return true;
}

}  // namespace corvane::py
