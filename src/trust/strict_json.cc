#include "trust/strict_json.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "base/secret.h"
#include "trust/json_scanner.h"
#include "trust/json_wipe.h"
#include "trust/strict_json_internal.h"

namespace quenlow {
namespace trust_internal {
namespace {

using json = nlohmann::json;

// What becomes of the elements of an open container.
enum class Children : std::uint8_t {
  kWhole,    // built, whatever they hold
  kShaped,   // built by the container's shape (record members, list or map elements)
  kSkipped,  // read and checked, never built
};

// A member name that is not kept in the tree, for the repeated-name check:
// a hash of the decoded name and where its token starts in the text.
struct UntrackedName {
  std::uint32_t hash;
  std::uint32_t offset;
};

struct Frame {
  bool is_array = false;
  Children children = Children::kWhole;
  // The container in the tree; nullptr when skipped.
  json* container = nullptr;
  const JsonShape* shape = nullptr;
  // Set for an array under a bounded member of the root object.
  const RootArrayBound* bound = nullptr;
  // The root object: the bound of the member being read, if any.
  const RootArrayBound* member_bound = nullptr;
  // Elements or members begun so far.
  std::size_t count = 0;
  // Where the element being read goes (null when it is skipped) and how.
  json* slot = nullptr;
  const JsonShape* slot_shape = nullptr;
  // The element is handed to the shape's sink when complete; it is built in
  // `delivered`, which lives on the heap so that it stays put when the frame
  // stack grows.
  bool delivering = false;
  std::unique_ptr<json> delivered;
  // Objects: the name of the member being read (a delivered member's own
  // copy, or a view of the tree's key), and where this object's entries in
  // the untracked names begin.
  std::string delivered_name;
  std::string_view kept_name;
  std::size_t names_begin = 0;

  std::string_view name() const { return delivering ? delivered_name : kept_name; }
};

std::string QuotedName(std::string_view name) {
  // Cut after 64 bytes (at a character boundary) so that a hostile name
  // cannot blow up the error text.
  constexpr std::size_t kMaxShown = 64;
  if (name.size() <= kMaxShown) return json(std::string(name)).dump();
  std::size_t cut = kMaxShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return json(std::string(name.substr(0, cut))).dump() + "...";
}

class StrictParser {
 public:
  StrictParser(std::string_view text, const StrictJsonOptions& options, OversizedIntegers oversized)
      : scanner_(text), options_(options), oversized_(oversized) {}

  Result<json> Run() {
    json root;
    const bool parsed = Parse(root);
    // Nothing of a failed read may outlive it unwiped.
    for (Frame& frame : open_) {
      if (frame.delivered) WipeJsonStrings(*frame.delivered);
    }
    if (!parsed) {
      WipeJsonStrings(root);
      return Err(std::move(error_));
    }
    return root;
  }

 private:
  static const JsonShape& Whole() {
    static const JsonShape whole;
    return whole;
  }

  bool Parse(json& root) {
    if (scanner_.text().size() > std::numeric_limits<std::uint32_t>::max()) {
      return Fail("document too large");
    }
    if (!scanner_.SkipByteOrderMark()) return LexError("value", {});
    json* slot = &root;
    const JsonShape* shape = options_.shape != nullptr ? options_.shape : &Whole();
    for (;;) {
      // A value is expected: `slot` receives it (nullptr: it is skipped).
      const int c = scanner_.Peek();
      if (c == '{' || c == '[') {
        if (!Open(c == '[', slot, shape)) return false;
        scanner_.Advance();
        const int next = scanner_.Peek();
        if (c == '[' && next == ']') {
          scanner_.Advance();
          if (!Close()) return false;
        } else if (c == '{' && next == '}') {
          scanner_.Advance();
          if (!Close()) return false;
        } else {
          if (c == '{' && !Member()) return false;
          if (c == '[' && !NextElement()) return false;
          slot = open_.back().slot;
          shape = open_.back().slot_shape;
          continue;
        }
      } else if (!Scalar(c, slot)) {
        return false;
      } else if (!ValueDone()) {
        return false;
      }
      // A value is complete: find what follows it.
      for (;;) {
        if (open_.empty()) return AtEnd();
        Frame& top = open_.back();
        const int next = scanner_.Peek();
        if (next == ',') {
          scanner_.Advance();
          if (top.is_array) {
            if (!NextElement()) return false;
          } else if (!Member()) {
            return false;
          }
          break;
        }
        if (next == (top.is_array ? ']' : '}')) {
          scanner_.Advance();
          if (!Close()) return false;
          continue;
        }
        return top.is_array ? Unexpected("array", "']'") : Unexpected("object", "'}'");
      }
      slot = open_.back().slot;
      shape = open_.back().slot_shape;
    }
  }

  bool AtEnd() {
    const int c = scanner_.Peek();
    if (c == JsonScanner::kEnd) return true;
    // nlohmann's lexer took a NUL byte for the end of the input, so "1\0x"
    // passed; keep naming the fault plainly.
    if (c == '\0') return Fail("syntax error - unexpected NUL byte after the value");
    return Unexpected("value", "end of input");
  }

  // Opens an array or object whose own place is `slot` (nullptr: skipped).
  bool Open(bool is_array, json* slot, const JsonShape* shape) {
    if (open_.size() >= kMaxStrictJsonDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxStrictJsonDepth) + " levels");
    }
    const RootArrayBound* bound = is_array && open_.size() == 1 ? open_[0].member_bound : nullptr;
    Frame& frame = open_.emplace_back();
    frame.is_array = is_array;
    frame.bound = bound;
    frame.names_begin = names_.size();
    if (slot == nullptr) {
      frame.children = Children::kSkipped;
      return true;
    }
    *slot = is_array ? json::array() : json::object();
    frame.container = slot;
    frame.shape = shape;
    switch (shape->kind()) {
      case JsonShape::Kind::kWhole:
        frame.children = Children::kWhole;
        break;
      case JsonShape::Kind::kScalar:
        frame.children = Children::kSkipped;
        break;
      case JsonShape::Kind::kRecord:
      case JsonShape::Kind::kMap:
        frame.children = is_array ? Children::kSkipped : Children::kShaped;
        break;
      case JsonShape::Kind::kList:
        frame.children = is_array ? Children::kShaped : Children::kSkipped;
        break;
    }
    frame.delivering = frame.children == Children::kShaped &&
                       shape->kind() != JsonShape::Kind::kRecord && shape->sink() != nullptr;
    if (frame.delivering) frame.delivered = std::make_unique<json>();
    return true;
  }

  const RootArrayBound* BoundOf(std::string_view member) const {
    for (const RootArrayBound& bound : options_.root_array_bounds) {
      if (bound.member == member) return &bound;
    }
    return nullptr;
  }

  bool Close() {
    Frame& frame = open_.back();
    if (!frame.is_array && !CheckUntrackedNames(frame.names_begin)) return false;
    open_.pop_back();
    return ValueDone();
  }

  // Sets up the next element of the open array; false (and the bound's
  // error) when the array is bounded and full, so that a long array costs no
  // more than its bound.
  bool NextElement() {
    Frame& frame = open_.back();
    if (frame.bound != nullptr && frame.count >= frame.bound->max_elements) {
      return Fail(frame.bound->error);
    }
    ++frame.count;
    frame.slot = nullptr;
    switch (frame.children) {
      case Children::kSkipped:
        return true;
      case Children::kWhole:
        frame.slot_shape = &Whole();
        break;
      case Children::kShaped:
        frame.slot_shape = &frame.shape->element();
        break;
    }
    if (frame.delivering) {
      frame.slot = frame.delivered.get();
    } else {
      auto& elements = *frame.container->get_ptr<json::array_t*>();
      frame.slot = &elements.emplace_back();
    }
    return true;
  }

  // Reads a member name and its colon, and sets up where its value goes.
  bool Member() {
    Frame& frame = open_.back();
    if (scanner_.Peek() != '"') return Unexpected("object key", "string literal");
    const std::size_t key_offset = scanner_.offset();
    std::string_view name;
    if (!scanner_.String(&name, scratch_)) return LexError("object key", "string literal");
    ++frame.count;
    frame.slot = nullptr;
    if (open_.size() == 1) frame.member_bound = BoundOf(name);
    const JsonShape* member_shape = nullptr;
    switch (frame.children) {
      case Children::kSkipped:
        break;
      case Children::kWhole:
        member_shape = &Whole();
        break;
      case Children::kShaped:
        member_shape = frame.shape->kind() == JsonShape::Kind::kRecord ? frame.shape->Member(name)
                                                                       : &frame.shape->element();
        break;
    }
    frame.slot_shape = member_shape;
    if (member_shape == nullptr) {
      Untracked(name, key_offset);
    } else if (frame.delivering) {
      frame.delivered_name.assign(name);
      if (frame.shape->repeats() == JsonShape::Repeats::kRefused) Untracked(name, key_offset);
      frame.slot = frame.delivered.get();
    } else if (!Keep(frame, name)) {
      return false;
    }
    if (scanner_.Peek() != ':') return Unexpected("object separator", "':'");
    scanner_.Advance();
    return true;
  }

  // Enters member `name` in the tree's object.
  bool Keep(Frame& frame, std::string_view name) {
    auto& members = *frame.container->get_ptr<json::object_t*>();
    auto [it, inserted] = members.try_emplace(std::string(name), nullptr);
    frame.kept_name = it->first;
    if (!inserted) {
      const bool later_wins = (frame.shape->kind() == JsonShape::Kind::kMap &&
                               frame.shape->repeats() == JsonShape::Repeats::kLaterWins) ||
                              (options_.allow_repeated && options_.allow_repeated(PathToTop()));
      if (!later_wins) return Fail("repeated member name " + QuotedName(it->first));
      WipeJsonStrings(it->second);  // The later member wins.
    }
    frame.slot = &it->second;
    return true;
  }

  void Untracked(std::string_view name, std::size_t key_offset) {
    const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>()(name));
    names_.push_back(UntrackedName{hash, static_cast<std::uint32_t>(key_offset)});
  }

  // Refuses a name given twice among the untracked names from `begin` on,
  // then forgets them. Equal hashes are confirmed on the names themselves,
  // sorted, so that even colliding hashes cost n log n.
  bool CheckUntrackedNames(std::size_t begin) {
    auto first = names_.begin() + static_cast<std::ptrdiff_t>(begin);
    std::sort(first, names_.end(),
              [](const UntrackedName& a, const UntrackedName& b) { return a.hash < b.hash; });
    for (auto run = first; run != names_.end();) {
      auto run_end = std::find_if(
          run, names_.end(), [&](const UntrackedName& name) { return name.hash != run->hash; });
      if (run_end - run > 1) {
        std::vector<std::string> names;
        for (auto it = run; it != run_end; ++it) names.push_back(NameAt(it->offset));
        std::sort(names.begin(), names.end());
        auto repeated = std::adjacent_find(names.begin(), names.end());
        if (repeated != names.end()) return Fail("repeated member name " + QuotedName(*repeated));
      }
      run = run_end;
    }
    names_.erase(first, names_.end());
    return true;
  }

  // The decoded member name whose token starts at `offset` (scanned before).
  std::string NameAt(std::size_t offset) const {
    JsonScanner again(scanner_.text());
    again.MoveTo(offset);
    SecretString scratch;
    std::string_view name;
    again.String(&name, scratch);
    return std::string(name);
  }

  bool Scalar(int c, json* slot) {
    switch (c) {
      case '"': {
        if (slot == nullptr) {
          if (!scanner_.String(nullptr, scratch_)) return LexError("value", {});
          return true;
        }
        std::string_view text;
        if (!scanner_.String(&text, scratch_)) return LexError("value", {});
        *slot = std::string(text);
        return true;
      }
      case 't':
      case 'f':
      case 'n': {
        const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (!scanner_.Literal(word)) return LexError("value", {});
        if (slot == nullptr) return true;
        if (c == 'n') {
          *slot = nullptr;
        } else {
          *slot = c == 't';
        }
        return true;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(slot);
        return Unexpected("value", "'[', '{', or a literal", /*names_expected_on_lex_error=*/false);
    }
  }

  bool Number(json* slot) {
    JsonNumberToken token;
    if (!scanner_.Number(token)) return LexError("value", {});
    switch (token.kind) {
      case JsonNumberToken::Kind::kUnsigned:
        if (slot != nullptr) *slot = token.unsigned_value;
        return true;
      case JsonNumberToken::Kind::kNegative:
        if (slot != nullptr) *slot = token.negative_value;
        return true;
      case JsonNumberToken::Kind::kWideInteger:
      case JsonNumberToken::Kind::kFloat:
        break;
    }
    double value = 0;
    if (!JsonNumberToDouble(token.text, value)) {
      return Fail("number overflow: beyond the range of a float");
    }
    // Reading 18446744073709551616 as 1.8446744073709552e19 would silently
    // change the value (and its type) of a counter, identifier or time, so
    // such an integer is refused instead.
    if (token.kind == JsonNumberToken::Kind::kWideInteger &&
        oversized_ == OversizedIntegers::kRefuse) {
      return Fail("integer does not fit in 64 bits");
    }
    if (slot != nullptr) *slot = value;
    return true;
  }

  // A value is complete; an element of a delivering container goes to the
  // sink now.
  bool ValueDone() {
    if (open_.empty()) return true;
    Frame& frame = open_.back();
    if (!frame.delivering || frame.slot == nullptr) return true;
    json& element = *frame.delivered;
    Status taken = frame.shape->sink()(frame.is_array ? std::string_view() : frame.name(),
                                       frame.count - 1, element);
    WipeJsonStrings(element);
    if (!taken.has_value()) return Fail(std::move(taken).take_error().text);
    return true;
  }

  // Member names (or array indices) from the root to the innermost open
  // object. Built only when a repeated name needs a decision.
  std::vector<std::string> PathToTop() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Frame& frame = open_[i];
      path.push_back(frame.is_array ? std::to_string(frame.count - 1) : std::string(frame.name()));
    }
    return path;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // nlohmann's wording: "parse error at line L, column C: syntax error while
  // parsing CONTEXT - PROBLEM; expected EXPECTED".
  bool SyntaxError(std::size_t offset, std::string_view context, std::string_view problem,
                   std::string_view expected) {
    const std::string_view text = scanner_.text();
    const std::string_view read = text.substr(0, std::min(offset, text.size()));
    const std::size_t line = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t line_start =
        read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
    std::string message = "parse error at line " + std::to_string(line + 1) + ", column " +
                          std::to_string(offset - line_start) + ": syntax error while parsing ";
    message.append(context).append(" - ").append(problem);
    if (!expected.empty()) message.append("; expected ").append(expected);
    return Fail(std::move(message));
  }

  // The scanner found a broken token. In a value's place nlohmann names no
  // expected token.
  bool LexError(std::string_view context, std::string_view expected) {
    return SyntaxError(scanner_.error_offset(), context, scanner_.error(), expected);
  }

  // The next token is not the one the grammar wants here. Where a value
  // belongs nlohmann names no expected token after a broken one.
  bool Unexpected(std::string_view context, std::string_view expected,
                  bool names_expected_on_lex_error = true) {
    std::string_view name;
    std::size_t end = 0;
    if (!scanner_.DescribeToken(name, end)) {
      return LexError(context, names_expected_on_lex_error ? expected : std::string_view());
    }
    return SyntaxError(end, context, "unexpected " + std::string(name), expected);
  }

  JsonScanner scanner_;
  const StrictJsonOptions& options_;
  const OversizedIntegers oversized_;
  std::vector<Frame> open_;
  std::vector<UntrackedName> names_;
  // Decoded strings with escapes; wiped whenever it lets memory go.
  SecretString scratch_;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const StrictJsonOptions& options,
                                 OversizedIntegers oversized) {
  return StrictParser(text, options, oversized).Run();
}

}  // namespace trust_internal

Result<nlohmann::json> ParseStrictJson(std::string_view text, const StrictJsonOptions& options) {
  return trust_internal::ParseJson(text, options,
                                   options.oversized_integers_as_floats
                                       ? trust_internal::OversizedIntegers::kReadAsFloat
                                       : trust_internal::OversizedIntegers::kRefuse);
}

}  // namespace quenlow
