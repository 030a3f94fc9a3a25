/*
 * Parses an absolute URL with a state machine and writes it back out. ParseUrl refuses invalid
 * UTF-8, cleans the input and gives it to a single-use parser, which feeds the bytes one at a
 * time, then an end marker, to the current state. States gather text in one shared buffer, move it
 * into the URL at a delimiter and choose the next state; moving the read position back lets that
 * state see the same byte again. The buffer is normally empty when the state changes, but the
 * first scheme letter and a file URL's drive letter are carried over.
 */
#include "transport/url.h"

#include "base/ascii.h"
#include "base/utf8.h"
#include "transport/url_host.h"

namespace quenlow {
namespace {

// Lies outside the range of a byte, so the end of the input cannot be confused with a NUL or 0xFF
// in it.
constexpr int kEof = -1;

// Where the parser stands. Special schemes other than file pass through the two slash states, file
// has three states of its own, and other schemes reach an authority only after "//".
enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Takes an int so that kEof can be passed in; it falls outside the ranges.
bool IsAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(int c) { return c >= '0' && c <= '9'; }

// Percent-encode sets of the standard, as predicates on one byte. Every
// non-ASCII byte is in every set, so encoding bytes one by one equals the
// standard's UTF-8 percent-encoding of code points.
bool InC0ControlSet(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool InFragmentSet(unsigned char c) {
  return InC0ControlSet(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool InQuerySet(unsigned char c) {
  return InC0ControlSet(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool InSpecialQuerySet(unsigned char c) { return InQuerySet(c) || c == '\''; }
bool InPathSet(unsigned char c) {
  return InQuerySet(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool InUserinfoSet(unsigned char c) {
  return InPathSet(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
         c == '\\' || c == ']' || c == '|';
}

// With InPathSet, '{' (0x7B) becomes "%7B". The '%' sign is in none of the sets above, so escapes
// already in the input pass through and are not encoded twice.
void AppendEncoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c)) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Escaped dots count as dots, so "/a/%2E/b" is resolved just as "/a/./b" is.
bool IsSingleDotSegment(std::string_view s) {
  return s == "." || EqualsIgnoringAsciiCase(s, "%2e");
}
bool IsDoubleDotSegment(std::string_view s) {
  return s == ".." || EqualsIgnoringAsciiCase(s, ".%2e") || EqualsIgnoringAsciiCase(s, "%2e.") ||
         EqualsIgnoringAsciiCase(s, "%2e%2e");
}

bool IsWindowsDriveLetter(std::string_view s) {
  return s.size() == 2 && IsAsciiAlpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
// PathState rewrites '|' to ':' in the first segment of a file path, so ShortenPath only has to
// look for this form.
bool IsNormalizedWindowsDriveLetter(std::string_view s) {
  return IsWindowsDriveLetter(s) && s[1] == ':';
}

bool IsSpecialScheme(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" ||
         scheme == "ws" || scheme == "wss";
}

// The standard's input clean-up: no leading or trailing C0 control or
// space, and no tab or newline anywhere.
std::string CleanInput(std::string_view input) {
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Good for one Run, which moves the result out. Run steps past the current byte after each
// handler, so `--pointer_` in a handler means that the next state gets the same byte, and
// `++pointer_` skips one more.
class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> Run();

 private:
  int At(std::ptrdiff_t i) const {
    // The cast keeps bytes above 0x7F positive where char is signed; otherwise 0xFF would equal
    // kEof.
    return (i >= 0 && i < Size()) ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  std::ptrdiff_t Size() const { return static_cast<std::ptrdiff_t>(in_.size()); }
  // The code points after the current one.
  std::string_view Remaining() const {
    std::ptrdiff_t start = pointer_ + 1;
    return start < Size() ? std::string_view(in_).substr(start) : std::string_view();
  }
  bool Special() const { return IsSpecialScheme(url_.scheme); }
  void ShortenPath() {
    if (url_.scheme == "file" && url_.path.size() == 1 &&
        IsNormalizedWindowsDriveLetter(url_.path[0])) {
      return;
    }
    if (!url_.path.empty()) url_.path.pop_back();
  }

  Status Step(int c);
  Status SchemeState(int c);
  Status AuthorityState(int c);
  Status HostState(int c);
  Status PortState(int c);
  Status FileHostState(int c);
  void PathState(int c);

  std::string in_;
  std::ptrdiff_t pointer_ = 0;
  State state_ = State::kSchemeStart;
  // Text of the component being read. The path state stores it already encoded, while the query
  // state keeps raw bytes until the query ends.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, a ':' belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  // Set at the first ':' of the credentials and kept across further '@' signs, so later colons are
  // encoded into the password.
  bool password_token_seen_ = false;
  Url url_;
};

Result<Url> Parser::Run() {
  for (;;) {
    RETURN_IF_ERROR(Step(At(pointer_)));
    if (pointer_ >= Size()) break;
    ++pointer_;
  }
  return std::move(url_);
}

Status Parser::Step(int c) {
  switch (state_) {
    case State::kSchemeStart:
      if (IsAsciiAlpha(c)) {
        buffer_.push_back(AsciiLower(static_cast<char>(c)));
        state_ = State::kScheme;
        return Ok();
      }
      return Err("relative URL without a base");
    case State::kScheme:
      return SchemeState(c);
    case State::kSpecialAuthoritySlashes:
      if (c == '/' && Remaining().starts_with('/')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++pointer_;
      } else {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        --pointer_;
      }
      return Ok();
    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --pointer_;
      }
      return Ok();
    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return Ok();
    case State::kAuthority:
      return AuthorityState(c);
    case State::kHost:
      return HostState(c);
    case State::kPort:
      return PortState(c);
    case State::kFile:
      url_.scheme = "file";
      url_.host = "";
      if (c == '/' || c == '\\') {
        state_ = State::kFileSlash;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return Ok();
    case State::kFileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::kFileHost;
      } else {
        state_ = State::kPath;
        --pointer_;
      }
      return Ok();
    case State::kFileHost:
      return FileHostState(c);
    case State::kPathStart:
      if (Special()) {
        state_ = State::kPath;
        if (c != '/' && c != '\\') --pointer_;
      } else if (c == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      } else if (c != kEof) {
        state_ = State::kPath;
        if (c != '/') --pointer_;
      }
      return Ok();
    case State::kPath:
      PathState(c);
      return Ok();
    case State::kOpaquePath:
      if (c == '?') {
        url_.query = "";
        state_ = State::kQuery;
      } else if (c == '#') {
        url_.fragment = "";
        state_ = State::kFragment;
      } else if (c == ' ') {
        std::string_view rest = Remaining();
        // Only the space right before the query or fragment is encoded, which is enough to keep it
        // from ending the path. Spaces at the very end of the input are already gone.
        if (rest.starts_with('?') || rest.starts_with('#')) {
          url_.opaque_path += "%20";
        } else {
          url_.opaque_path += ' ';
        }
      } else if (c != kEof) {
        AppendEncoded(url_.opaque_path, static_cast<unsigned char>(c), InC0ControlSet);
      }
      return Ok();
    case State::kQuery:
      if (c == '#' || c == kEof) {
        // The buffered query is encoded only here, at its end; special schemes encode the
        // apostrophe as well.
        auto* set = Special() ? InSpecialQuerySet : InQuerySet;
        for (char b : buffer_) AppendEncoded(*url_.query, static_cast<unsigned char>(b), set);
        buffer_.clear();
        if (c == '#') {
          url_.fragment = "";
          state_ = State::kFragment;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return Ok();
    case State::kFragment:
      if (c != kEof) AppendEncoded(*url_.fragment, static_cast<unsigned char>(c), InFragmentSet);
      return Ok();
  }
  return Ok();
}

Status Parser::SchemeState(int c) {
  if (c != kEof && (IsAsciiAlpha(c) || IsAsciiDigit(c) || c == '+' || c == '-' || c == '.')) {
    buffer_.push_back(AsciiLower(static_cast<char>(c)));
    return Ok();
  }
  // The end of the input lands here too, so "http" without a colon is refused.
  if (c != ':') return Err("relative URL without a base");
  url_.scheme = std::move(buffer_);
  buffer_.clear();
  if (url_.scheme == "file") {
    state_ = State::kFile;
  } else if (Special()) {
    state_ = State::kSpecialAuthoritySlashes;
  } else if (Remaining().starts_with('/')) {
    state_ = State::kPathOrAuthority;
    ++pointer_;
  } else {
    url_.has_opaque_path = true;
    state_ = State::kOpaquePath;
  }
  return Ok();
}

Status Parser::AuthorityState(int c) {
  if (c == '@') {
    // A further '@' shows that the previous one was part of the credentials, so it is put back in
    // escaped form: "a@b@h" gives the user name "a%40b" and the host "h".
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      AppendEncoded(password_token_seen_ ? url_.password : url_.username,
                    static_cast<unsigned char>(b), InUserinfoSet);
    }
    buffer_.clear();
    return Ok();
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (Special() && c == '\\')) {
    if (at_sign_seen_ && buffer_.empty()) return Err("credentials without a host");
    pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::kHost;
    return Ok();
  }
  buffer_.push_back(static_cast<char>(c));
  return Ok();
}

Status Parser::HostState(int c) {
  if (c == ':' && !inside_brackets_) {
    if (buffer_.empty()) return Err("empty host");
    ASSIGN_OR_RETURN(url_.host, ParseUrlHost(buffer_, !Special()));
    buffer_.clear();
    state_ = State::kPort;
    return Ok();
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (Special() && c == '\\')) {
    --pointer_;
    if (Special() && buffer_.empty()) return Err("empty host");
    ASSIGN_OR_RETURN(url_.host, ParseUrlHost(buffer_, !Special()));
    buffer_.clear();
    state_ = State::kPathStart;
    return Ok();
  }
  if (c == '[') inside_brackets_ = true;
  if (c == ']') inside_brackets_ = false;
  buffer_.push_back(static_cast<char>(c));
  return Ok();
}

Status Parser::PortState(int c) {
  if (IsAsciiDigit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return Ok();
  }
  if (c == kEof || c == '/' || c == '?' || c == '#' || (Special() && c == '\\')) {
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (char d : buffer_) {
        port = port * 10 + static_cast<std::uint32_t>(d - '0');
        // Checked after each digit, so the 32-bit value cannot overflow however long the port is.
        // Leading zeros are accepted: "0080" is 80.
        if (port > 65535) return Err("invalid port number");
      }
      auto default_port = DefaultPort(url_.scheme);
      if (default_port && *default_port == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    state_ = State::kPathStart;
    --pointer_;
    return Ok();
  }
  return Err("invalid port number");
}

Status Parser::FileHostState(int c) {
  if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
    --pointer_;
    if (IsWindowsDriveLetter(buffer_)) {
      // The drive letter stays in the buffer and becomes the first segment.
      state_ = State::kPath;
    } else if (buffer_.empty()) {
      url_.host = "";
      state_ = State::kPathStart;
    } else {
      ASSIGN_OR_RETURN(std::string host, ParseUrlHost(buffer_, false));
      if (host == "localhost") host.clear();
      url_.host = std::move(host);
      buffer_.clear();
      state_ = State::kPathStart;
    }
    return Ok();
  }
  buffer_.push_back(static_cast<char>(c));
  return Ok();
}

void Parser::PathState(int c) {
  bool slash = c == '/' || (Special() && c == '\\');
  if (c == kEof || slash || c == '?' || c == '#') {
    // A dot segment at the end leaves an empty segment behind to keep the final slash: "/a/b/.."
    // becomes "/a/", while "/a/b/../c" becomes "/a/c".
    if (IsDoubleDotSegment(buffer_)) {
      ShortenPath();
      if (!slash) url_.path.emplace_back();
    } else if (IsSingleDotSegment(buffer_) && !slash) {
      url_.path.emplace_back();
    } else if (!IsSingleDotSegment(buffer_)) {
      if (url_.scheme == "file" && url_.path.empty() && IsWindowsDriveLetter(buffer_)) {
        buffer_[1] = ':';
      }
      url_.path.push_back(buffer_);
    }
    buffer_.clear();
    if (c == '?') {
      url_.query = "";
      state_ = State::kQuery;
    } else if (c == '#') {
      url_.fragment = "";
      state_ = State::kFragment;
    }
    return;
  }
  AppendEncoded(buffer_, static_cast<unsigned char>(c), InPathSet);
}

}  // namespace

std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool Url::IsSpecial() const { return IsSpecialScheme(scheme); }

std::string Url::Pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  // No segments give "", and a single empty one gives "/".
  for (const std::string& segment : path) out.append("/").append(segment);
  return out;
}

std::string Url::Href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
    // Without this, a path starting with an empty segment would print as "//" and be read back as
    // an authority. The segments "" and "p" print as "x:/.//p", which parses to the same path.
    out += "/.";
  }
  out += Pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view input) {
  // Checked up front because the parser works on single bytes and would percent-encode a broken
  // sequence without noticing.
  if (!IsValidUtf8(input)) return Err("input is not valid UTF-8");
  return Parser(CleanInput(input)).Run();
}

}  // namespace quenlow
