#include "trust/strict_json.h"

#include <cstdint>
#include <utility>

#include "trust/strict_json_internal.h"

namespace quenlow {
namespace trust_internal {
namespace {

using json = nlohmann::json;

// nlohmann's out_of_range.406: a number beyond the float range.
constexpr int kNumberOverflowId = 406;

// Builds the value tree from nlohmann's SAX events. Unlike nlohmann's own
// builder it sees every member name before storing it, so a repeated name is
// caught (also when spelled differently, "\u0061" vs "a": the names arrive
// decoded), and it sees the raw text of every number.
class StrictBuilder {
 public:
  StrictBuilder(json& root, const StrictJsonOptions& options, OversizedIntegers oversized)
      : root_(root), options_(options), oversized_(oversized) {
    open_.reserve(16);
  }

  bool null() { return Store(json(nullptr)); }
  bool boolean(bool value) { return Store(json(value)); }
  bool number_integer(std::int64_t value) {
    // Only "-0" reaches here with a non-negative value; keep the rule that
    // number_integer always means negative.
    if (value >= 0) return Store(json(static_cast<std::uint64_t>(value)));
    return Store(json(value));
  }
  bool number_unsigned(std::uint64_t value) { return Store(json(value)); }
  bool number_float(double value, const std::string& raw) {
    // nlohmann turns an integer that overflows 64 bits into a float. Reading
    // 18446744073709551616 as 1.8446744073709552e19 would silently change
    // the value (and its type) of a counter, identifier or time, so such an
    // integer is refused instead.
    if (oversized_ == OversizedIntegers::kRefuse && raw.find_first_of(".eE") == std::string::npos) {
      return Fail("integer does not fit in 64 bits");
    }
    return Store(json(value));
  }
  bool string(std::string& value) { return Store(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return Fail("binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return Open(json::value_t::object); }
  bool key(std::string& name) {
    Frame& frame = open_.back();
    auto& members = *frame.container->get_ptr<json::object_t*>();
    auto [it, inserted] = members.try_emplace(std::move(name), nullptr);
    if (!inserted) {
      if (!options_.allow_repeated || !options_.allow_repeated(PathToTop())) {
        return Fail("repeated member name " + QuotedName(it->first));
      }
      it->second = nullptr;  // The later member wins.
    }
    frame.member_name = &it->first;
    member_slot_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }

  bool start_array(std::size_t /*size*/) { return Open(json::value_t::array); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    // nlohmann's overflow text quotes the whole number, which can be
    // megabytes long.
    if (error.id == kNumberOverflowId) return Fail("number overflow: beyond the range of a float");
    error_ = DescribeParseError(error.what(), last_token);
    return false;
  }

  std::string TakeError() { return std::move(error_); }

 private:
  struct Frame {
    json* container;
    // The name of the member being filled when the container is an object.
    const std::string* member_name = nullptr;
    // Set for an array under a bounded member of the root object.
    const RootArrayBound* bound = nullptr;
  };

  // Places `value` in the open container (or as the root) and returns where
  // it now lives.
  json* Place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json* container = open_.back().container;
    if (container->is_array()) {
      auto& elements = *container->get_ptr<json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  bool Store(json&& value) {
    if (!RoomForElement()) return false;
    Place(std::move(value));
    return true;
  }

  bool Open(json::value_t type) {
    if (!RoomForElement()) return false;
    if (open_.size() >= kMaxStrictJsonDepth) {
      return Fail("nesting deeper than " + std::to_string(kMaxStrictJsonDepth) + " levels");
    }
    const RootArrayBound* bound = nullptr;
    if (type == json::value_t::array && open_.size() == 1 && open_[0].container->is_object()) {
      bound = BoundOf(*open_[0].member_name);
    }
    open_.push_back(Frame{Place(json(type)), nullptr, bound});
    return true;
  }

  // False (and the bound's error) when the open container is a bounded
  // array that is full.
  bool RoomForElement() {
    if (open_.empty()) return true;
    const Frame& frame = open_.back();
    if (frame.bound == nullptr || frame.container->size() < frame.bound->max_elements) return true;
    return Fail(frame.bound->error);
  }

  const RootArrayBound* BoundOf(const std::string& member) const {
    for (const RootArrayBound& bound : options_.root_array_bounds) {
      if (bound.member == member) return &bound;
    }
    return nullptr;
  }

  bool Fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  // Member names (or array indices) from the root to the innermost open
  // object. Built only when a repeated name needs a decision.
  std::vector<std::string> PathToTop() const {
    std::vector<std::string> path;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      const Frame& frame = open_[i];
      if (frame.container->is_array()) {
        path.push_back(std::to_string(frame.container->size() - 1));
      } else {
        path.push_back(*frame.member_name);
      }
    }
    return path;
  }

  // The name as a JSON string, cut after 64 bytes (at a character boundary)
  // so that a hostile name cannot blow up the error text.
  static std::string QuotedName(const std::string& name) {
    constexpr std::size_t kMaxShown = 64;
    if (name.size() <= kMaxShown) return json(name).dump();
    std::size_t cut = kMaxShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return json(name.substr(0, cut)).dump() + "...";
  }

  // nlohmann's text without its "[json.exception.parse_error.101] " tag and
  // without the "; last read: '...'" excerpt, which can quote the content of
  // a string (a token or key in a state file).
  static std::string DescribeParseError(std::string text, const std::string& last_token) {
    if (text.starts_with("[json.exception.")) {
      std::size_t end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    const std::string excerpt = "; last read: '" + last_token + "'";
    std::size_t at = text.find(excerpt);
    if (at != std::string::npos) text.erase(at, excerpt.size());
    return text;
  }

  json& root_;
  const StrictJsonOptions& options_;
  const OversizedIntegers oversized_;
  std::vector<Frame> open_;
  json* member_slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const StrictJsonOptions& options,
                                 OversizedIntegers oversized) {
  json root;
  StrictBuilder builder(root, options, oversized);
  const char* begin = text.data();
  if (!json::sax_parse(begin, begin + text.size(), &builder)) {
    return Err(builder.TakeError());
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, so "1\0x"
  // would pass. A NUL before the end of the value is already an error (inside
  // a string it is an unescaped control character), so one found now lies
  // after the value.
  if (text.find('\0') != std::string_view::npos) {
    return Err("syntax error - unexpected NUL byte after the value");
  }
  return root;
}

}  // namespace trust_internal

Result<nlohmann::json> ParseStrictJson(std::string_view text, const StrictJsonOptions& options) {
  return trust_internal::ParseJson(text, options,
                                   options.oversized_integers_as_floats
                                       ? trust_internal::OversizedIntegers::kReadAsFloat
                                       : trust_internal::OversizedIntegers::kRefuse);
}

}  // namespace quenlow
