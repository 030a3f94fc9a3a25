#pragma once

// The JSON reader for every document that comes from outside the process or
// from disk. On top of RFC 8259 it refuses what a plain reader would silently
// accept and later misread: a repeated member name, integers that do not fit
// 64 bits, and nesting deep enough to exhaust the stack of later recursive
// code (copies, comparisons, output). It keeps no piece of the text in memory
// that is released unwiped (the documents hold keys and tokens), and with a
// shape it builds only the parts of a document its caller reads.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.h"
#include "base/result.h"
#include "trust/json_shape.h"

namespace quenlow {

// Deepest nesting of arrays and objects the reader accepts. nlohmann's copy,
// comparison and dump() recurse once per level; this keeps them far from the
// stack limit (1 MiB on a Windows thread).
inline constexpr std::size_t kMaxStrictJsonDepth = kMaxJsonDepth;

// A bound on the array held by one member of the root object: reading stops
// at the element after the last one allowed, so a long array costs no more
// than its bound. Arrays elsewhere (nested deeper, or under other names) are
// not affected.
struct RootArrayBound {
  std::string member;
  std::size_t max_elements = 0;
  // The reader's error text when the bound is passed.
  std::string error;
};

struct StrictJsonOptions {
  // Called when an object of the built tree repeats a member name. `path`
  // holds the member names leading from the root to that object (array
  // elements appear as their decimal index). Return true to let the later
  // member win; otherwise the document is rejected. Names repeated outside
  // the built tree (in skipped members, or in a map whose members go to a
  // sink) are refused unless the map's shape lets the later one win.
  std::function<bool(const std::vector<std::string>& path)> allow_repeated;
  // Reads an integer beyond 64 bits as the nearest float instead of refusing
  // the document, for documents that carry free-form values whose numbers
  // are judged later (job payloads meet the exact-range check of canonical
  // JSON there).
  bool oversized_integers_as_floats = false;
  std::vector<RootArrayBound> root_array_bounds = {};
  // What to build; nullptr builds everything. It must outlive the call.
  const JsonShape* shape = nullptr;
};

// Parses exactly one JSON value (white space around it allowed; a leading
// UTF-8 byte order mark is skipped, as RFC 8259 permits). Integers:
// non-negative ones are number_unsigned, negative ones number_integer;
// integers outside 64 bits are refused (unless the options say otherwise).
// Fractions and exponents give number_float; a value beyond the float range
// is refused, one too small reads as zero. Members that the shape skips are
// checked like everything else (syntax, UTF-8, numbers, nesting, repeated
// names) but never built.
//
// The error is a description: syntax errors with their position, worded as
// nlohmann words them ("parse error at line 1, column 6: syntax error while
// parsing value - unexpected end of input; expected '[', '{', or a
// literal"), or one of "repeated member name \"a\"" (long names cut),
// "integer does not fit in 64 bits", the error of a root array bound,
// "number overflow: beyond the range of a float", "nesting deeper than 512
// levels", "syntax error - unexpected NUL byte after the value", or the
// error of a shape's sink. It never quotes string contents of the document,
// which may hold secrets.
Result<nlohmann::json> ParseStrictJson(std::string_view text,
                                       const StrictJsonOptions& options = {});

}  // namespace quenlow
