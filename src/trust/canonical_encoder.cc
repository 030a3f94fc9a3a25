/*
 * Writes a JSON tree as canonical text at the end of a caller's buffer. Both public overloads go
 * through one template, which sets up an output cursor, runs the encoder over the tree and then
 * either trims the buffer to the text or cuts it back to its old length. The encoder walks without
 * recursion: a stack of open containers says where to resume, and a second stack holds the ordered
 * members of the open objects. The tree must not change meanwhile, because both stacks point into
 * it.
 */
#include "trust/canonical_encoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "trust/canonical_output.h"
#include "trust/ecmascript_number.h"

namespace quenlow::trust_internal {
namespace {

using json = nlohmann::json;
using Member = json::object_t::value_type;

constexpr std::string_view kNonFiniteText = "NaN and +/-Infinity are not permitted in JSON";
constexpr std::string_view kBadUtf8Text = "string is not valid UTF-8";

// Bytes copied into a string unchanged without a closer look: printable
// ASCII other than '"' and '\\'.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  // Bytes of 0x80 and above stay false, which sends them to the UTF-8 check. DEL (0x7F) counts as
  // plain, as JSON does not require it to be escaped.
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

// Whether the eight bytes at `p` are all plain (see kPlainBytes).
bool WordIsPlain(const std::uint8_t* p) {
  // Tests eight bytes at once by leaving a high bit set wherever a byte disqualifies. A borrow can
  // also mark the byte above a real hit, but it cannot start without one, so comparing the whole
  // result with zero is exact.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;
  // Copying permits an unaligned `p`; the caller must have eight readable bytes there.
  std::memcpy(&word, p, sizeof word);
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t non_ascii = word & kHighs;
  return (below_space | non_ascii | has_zero(word ^ (kOnes * '"')) |
          has_zero(word ^ (kOnes * '\\'))) == 0;
}

// Length of the well-formed UTF-8 sequence starting at `p` (a byte of 0x80
// or above), or 0 when it is malformed: overlong, a surrogate, above
// U+10FFFF or cut short.
std::size_t Utf8SequenceLength(const std::uint8_t* p, const std::uint8_t* end) {
  // `min` is the smallest code point that needs this length, which exposes overlong forms: C0 AF
  // decodes to 0x2F, below 0x80.
  const std::uint8_t lead = *p;
  std::size_t length;
  std::uint32_t min;
  std::uint32_t code_point;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    // A stray continuation byte, or a lead byte of 0xF8 or above.
    return 0;
  }
  // Must come before the loop, which would otherwise read past `end` on a cut-off sequence.
  if (static_cast<std::size_t>(end - p) < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (p[i] & 0x3F);
  }
  // For example ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80 to 0x110000.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// The UTF-16 code units of a UTF-8 name, or false when it is malformed.
bool ToUtf16(std::string_view text, std::u16string& units) {
  units.clear();
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      units.push_back(*p++);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(p, end);
    if (length == 0) return false;
    // The shift gives the lead byte's payload mask: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    std::uint32_t code_point = *p & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (p[i] & 0x3F);
    p += length;
    if (code_point < 0x10000) {
      units.push_back(static_cast<char16_t>(code_point));
    } else {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      code_point -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    }
  }
  return true;
}

// Byte order of UTF-8 names is code point order, which differs from UTF-16
// code unit order only between U+E000..U+FFFF and the characters above
// U+FFFF; both start with a byte of 0xEE or more.
bool ByteOrderIsUtf16Order(const json::object_t& members) {
  // A false answer only costs a sort, so one such byte anywhere is enough. Sorting matters for
  // U+FF61 and U+1F600: the bytes EF.. come before F0.., but the unit 0xD83D comes before 0xFF61.
  for (const auto& member : members) {
    for (unsigned char c : member.first) {
      if (c >= 0xEE) return false;
    }
  }
  return true;
}

// Each pass of Run writes at most one pending value, then takes the next step of the innermost
// open container. Opening a container pushes a frame and closing it pops one, so the work is done
// when no frame is left.
template <typename Out>
class Encoder {
 public:
  explicit Encoder(OutputCursor<Out>& out) : out_(out) {}

  Status Run(const json& root) {
    const json* next = &root;
    for (;;) {
      if (next != nullptr) {
        RETURN_IF_ERROR(WriteValue(*next));
        next = nullptr;
      }
      if (open_.empty()) return Ok();
      // Fetched anew on each pass, because WriteValue may push a frame and move the vector's
      // storage.
      Frame& frame = open_.back();
      if (frame.array != nullptr) {
        if (frame.position == frame.array->size()) {
          out_.push_back(']');
          open_.pop_back();
          continue;
        }
        if (frame.position > 0) out_.push_back(',');
        // The position advances before the element is written, so a nested container resumes at
        // the following element once it closes.
        next = &(*frame.array)[frame.position++];
        continue;
      }
      if (frame.position == frame.end) {
        out_.push_back('}');
        // Inner objects have closed by now, so this object's members are the top of the stack and
        // can be dropped.
        sorted_.resize(frame.begin);
        open_.pop_back();
        continue;
      }
      if (frame.position > frame.begin) out_.push_back(',');
      const Member& member = *sorted_[frame.position++];
      RETURN_IF_ERROR(WriteString(member.first));
      out_.push_back(':');
      next = &member.second;
    }
  }

 private:
  // An open array (`array` set; `position` is the next element) or object
  // (its members in canonical order are sorted_[begin, end)).
  struct Frame {
    // Null marks an object frame, for which `position` indexes sorted_ and runs from `begin` to
    // `end`.
    const json::array_t* array;
    std::size_t position;
    std::size_t begin;
    std::size_t end;
  };

  Status WriteValue(const json& value) {
    switch (value.type()) {
      case json::value_t::null:
        Append("null");
        return Ok();
      case json::value_t::boolean:
        Append(value.get_ref<const bool&>() ? "true" : "false");
        return Ok();
      case json::value_t::string:
        return WriteString(value.get_ref<const std::string&>());
      case json::value_t::number_unsigned:
        // Integers go through double as well, so 9007199254740993 is written as 9007199254740992.
        // Nothing is refused here; the range checks are a separate step.
        return WriteNumber(static_cast<double>(value.get_ref<const std::uint64_t&>()));
      case json::value_t::number_integer:
        return WriteNumber(static_cast<double>(value.get_ref<const std::int64_t&>()));
      case json::value_t::number_float:
        return WriteNumber(value.get_ref<const double&>());
      case json::value_t::array: {
        const auto& elements = value.get_ref<const json::array_t&>();
        if (elements.empty()) {
          Append("[]");
        } else {
          out_.push_back('[');
          open_.push_back(Frame{&elements, 0, 0, 0});
        }
        return Ok();
      }
      case json::value_t::object:
        return OpenObject(value.get_ref<const json::object_t&>());
      case json::value_t::binary:
      case json::value_t::discarded:
        break;
    }
    return Err("binary and discarded values are not JSON");
  }

  Status OpenObject(const json::object_t& members) {
    if (members.empty()) {
      Append("{}");
      return Ok();
    }
    const std::size_t begin = sorted_.size();
    for (const Member& member : members) sorted_.push_back(&member);
    // The members arrive in the map's byte order, which is kept unless a name could sort
    // differently in UTF-16.
    if (!ByteOrderIsUtf16Order(members)) RETURN_IF_ERROR(SortByUtf16(begin));
    out_.push_back('{');
    open_.push_back(Frame{nullptr, begin, begin, sorted_.size()});
    return Ok();
  }

  Status SortByUtf16(std::size_t begin) {
    // Each name is converted once, not at every comparison. Map keys are unique, so no two sort
    // keys are equal.
    std::vector<std::pair<std::u16string, const Member*>> keyed;
    keyed.reserve(sorted_.size() - begin);
    for (std::size_t i = begin; i < sorted_.size(); ++i) {
      std::u16string units;
      if (!ToUtf16(sorted_[i]->first, units)) return Err(std::string(kBadUtf8Text));
      keyed.emplace_back(std::move(units), sorted_[i]);
    }
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < keyed.size(); ++i) sorted_[begin + i] = keyed[i].second;
    return Ok();
  }

  Status WriteNumber(double value) {
    // JSON has no spelling for these values, and the number writer is only given finite ones.
    if (!std::isfinite(value)) return Err(std::string(kNonFiniteText));
    char text[kEcmaScriptNumberMaxChars];
    char* end = WriteEcmaScriptNumber(value, text);
    out_.append(text, static_cast<std::size_t>(end - text));
    return Ok();
  }

  Status WriteString(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    // Start of the bytes accepted but not yet written. They are copied in one piece before an
    // escape or at the end, so a, newline, b becomes three appends: a, the escape, b.
    const auto* run = p;
    while (p < end) {
      // Names, paths and messages are mostly long runs of plain ASCII.
      while (end - p >= 8 && WordIsPlain(p)) p += 8;
      // The word loop can stop exactly at the end, where reading another byte would overrun.
      if (p == end) break;
      const std::uint8_t c = *p;
      if (kPlainBytes[c]) {
        ++p;
        continue;
      }
      if (c >= 0x80) {
        // A valid sequence stays in the run and is copied unescaped.
        const std::size_t length = Utf8SequenceLength(p, end);
        if (length == 0) return Err(std::string(kBadUtf8Text));
        p += length;
        continue;
      }
      Flush(run, p);
      char escape[6] = {'\\', 0, 0, 0, 0, 0};
      std::size_t escape_length = 2;
      switch (c) {
        case '"':
        case '\\':
          escape[1] = static_cast<char>(c);
          break;
        case '\b':
          escape[1] = 'b';
          break;
        case '\t':
          escape[1] = 't';
          break;
        case '\n':
          escape[1] = 'n';
          break;
        case '\f':
          escape[1] = 'f';
          break;
        case '\r':
          escape[1] = 'r';
          break;
        default:
          escape[1] = 'u';
          escape[2] = '0';
          escape[3] = '0';
          escape[4] = kHex[c >> 4];
          escape[5] = kHex[c & 0xF];
          escape_length = 6;
      }
      out_.append(escape, escape_length);
      run = ++p;
    }
    Flush(run, p);
    out_.push_back('"');
    return Ok();
  }

  void Flush(const std::uint8_t* from, const std::uint8_t* to) {
    if (to > from) out_.append(reinterpret_cast<const char*>(from), to - from);
  }
  void Append(std::string_view text) { out_.append(text.data(), text.size()); }

  OutputCursor<Out>& out_;
  std::vector<Frame> open_;
  // One stack shared by all open objects, each owning the range its frame records.
  std::vector<const Member*> sorted_;
};

template <typename Out>
Status Append(const json& value, Out& out) {
  OutputCursor<Out> cursor(out, value);
  Status encoded = Encoder<Out>(cursor).Run(value);
  // One of the two calls has to follow, since the cursor keeps the buffer longer than the text
  // written so far.
  if (encoded.has_value()) {
    cursor.Finish();
  } else {
    cursor.Abandon();
  }
  return encoded;
}

}  // namespace

Status AppendCanonicalJson(const nlohmann::json& value, std::string& out) {
  return Append(value, out);
}

Status AppendCanonicalJson(const nlohmann::json& value, SecretString& out) {
  return Append(value, out);
}

}  // namespace quenlow::trust_internal
