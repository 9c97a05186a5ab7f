// The distribution document: how a parameter's distribution is stored as JSON, in the SQLite column
// and in the journal's lines alike.
//
// Written compactly with members in name order:
//   {"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"}
//   {"attributes":{"high":10,"log":true,"low":1,"step":1},"name":"IntDistribution"}
//   {"attributes":{"choices":["a",1,2.5,true,null]},"name":"CategoricalDistribution"}
// A categorical distribution holds only its cardinality; the document carries the study's labels when
// there are some, else the indices 0..n-1. The reader takes members in any order and with blanks, so
// documents written by other programs of the same format read as well; it also takes a "size" member
// for the cardinality, which nothing here writes, up to kMaxCategoricalSize.
//
// The SQLite and journal storages word the reader's faults differently, so the reader reports a fault
// code and each storage turns it into its own message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attr.h"
#include "core/distribution.h"

namespace corvane {

// The largest "size" the reader takes. A size-only document of a few bytes would otherwise stand for any
// number of choices, and showing it, writing it again or sampling it costs memory in proportion (its
// choices are the indices 0..size-1). Choices listed in a "choices" array are not bounded: the document
// already holds them.
inline constexpr std::uint64_t kMaxCategoricalSize = std::uint64_t{1} << 20;

// The document's text. Non-finite float bounds, steps and labels are written as null (a caller that
// must refuse them checks first); `labels` is looked at only for a categorical distribution.
std::string write_distribution_json(const Distribution& distribution, const std::vector<CategoryLabel>* labels);

struct DistributionDocument {
  // A stepped range has its upper bound brought onto the step grid, as align_high_to_step does.
  Distribution distribution;
  // Present only for a categorical document whose "choices" is an array: the elements that are labels
  // (scalars), in order; arrays and objects among them are skipped.
  std::optional<std::vector<CategoryLabel>> labels;
};

// What makes a text no distribution document, in the order the reader checks.
enum class DistributionJsonFault {
  kSyntax,  // not one JSON value; detail: the parser's description
  kName,  // no object, or no string "name"
  kAttributes,  // no object "attributes"
  kUnknownName,  // detail: the name
  kLow,  // a missing or unusable "low"
  kHigh,
  kLog,  // "log" missing or not a Boolean
  kSize,  // no usable cardinality ("size" not a non-negative integer, no "choices" array)
  kSizeAboveLimit,  // "size" above kMaxCategoricalSize; detail: the size in decimal
};

struct DistributionJsonError {
  DistributionJsonFault fault;
  std::string detail;
};

// Reads a document. Float bounds take any number; integer bounds only integers within the signed 64-bit
// range. A missing, null or unreadable step means none for floats and 1 for integers; a string step is
// read as number text. Nothing else is checked: a low above high or a step of zero comes back as read.
std::variant<DistributionDocument, DistributionJsonError> read_distribution_json(std::string_view text);

}  // namespace corvane
