/*
 * Turns the text of a .npy header, a Python dict literal, into a shape, a storage order and an
 * element type. The text is first checked for NUL bytes, then a Parser walks it once from left to
 * right, its methods sharing the cursor pos_. header() drives the walk, reading keys with string()
 * and values with value(), and keeps the descr as plain text until the dict has closed; only then
 * does dtype() turn it into kind, width and byte order. Whatever breaks the expected form ends in
 * a FileError, so a header that is returned had all three keys.
 */
#include "formats/npy/npy_header.h"

#include <bit>
#include <cctype>
#include <string>

#include "formats/phase_map.h"

namespace keltrix::formats {

namespace {

// A value of the dict: a string, True/False, or a tuple of whole numbers.
struct Value {
  enum Kind { text, boolean, tuple, other } kind = other;
  std::string string;
  bool truth = false;
  std::vector<std::int64_t> numbers;
};

// Holds a view of the text, not a copy, so the text must outlive the parser. pos_ never passes the
// end of the text, which word() relies on, as substr throws beyond it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  NpyHeader header() {
    skipSpace();
    if (!take('{')) fail("it does not start with '{'");
    bool haveDescr = false, haveOrder = false, haveShape = false;
    std::string descr;
    NpyHeader h;
    skipSpace();
    while (!take('}')) {
      const std::string key = string("a key");
      skipSpace();
      if (!take(':')) fail("no ':' after '" + key + "'");
      skipSpace();
      const Value v = value();
      if (key == "descr") {
        // A repeated key is refused, where a Python dict literal would keep the last one.
        if (haveDescr) fail("'descr' twice");
        if (v.kind != Value::text) {
          fail(v.kind == Value::tuple || v.kind == Value::other
                   ? "a structured dtype; float32 or float64 is expected"
                   : "'descr' is not a string");
        }
        haveDescr = true;
        descr = v.string;
      } else if (key == "fortran_order") {
        if (haveOrder) fail("'fortran_order' twice");
        if (v.kind != Value::boolean) fail("'fortran_order' is not True or False");
        haveOrder = true;
        h.fortran = v.truth;
      } else if (key == "shape") {
        if (haveShape) fail("'shape' twice");
        if (v.kind != Value::tuple) fail("'shape' is not a tuple of whole numbers");
        haveShape = true;
        h.shape = v.numbers;
      } else {
        fail("an unknown key '" + key + "'");
      }
      skipSpace();
      // After a comma the closing brace may follow at once, as in "'shape': (3, 4), }"; without a
      // comma nothing but the brace may.
      if (take(',')) {
        skipSpace();
      } else if (peek() != '}') {
        fail("no ',' or '}' after the value of '" + key + "'");
      }
    }
    skipSpace();
    if (pos_ != s_.size()) fail("something follows the closing '}'");
    if (!haveDescr) fail("no 'descr'");
    if (!haveOrder) fail("no 'fortran_order'");
    if (!haveShape) fail("no 'shape'");
    // Done last, so that a fault in the dict's form is reported before an unsupported dtype,
    // whatever order the keys came in.
    dtype(descr, h);
    return h;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw FileError("malformed .npy header: " + what);
  }
  // The end of the text reads as NUL, so callers can compare without a bounds check of their own.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool atEnd() const { return pos_ >= s_.size(); }
  bool take(char c) {
    if (atEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  void skipSpace() {
    while (!atEnd() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Takes a string in either of Python's quotes, closed by the one that opened it. Backslashes are
  // refused, so there are no escapes to decode, and what comes back is at most 64 printable ASCII
  // characters, fit to be quoted in an error message.
  std::string string(const char* what) {
    const char quote = peek();
    if (quote != '\'' && quote != '"') fail(std::string("expected ") + what + " in quotes");
    ++pos_;
    std::string out;
    while (!atEnd() && s_[pos_] != quote) {
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '\\' || c == '\n' || c < 0x20 || c >= 0x7F) fail("an unexpected character in a string");
      if (out.size() >= 64) fail("a string too long for a key or a dtype");
      out.push_back(static_cast<char>(c));
      ++pos_;
    }
    if (!take(quote)) fail("a string that does not end");
    return out;
  }

  // Matches whole words alone: "True," is taken, while "Truest" is not and leaves pos_ where it
  // was.
  bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    const std::size_t after = pos_ + w.size();
    if (after < s_.size()) {
      const char c = s_[after];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return false;
    }
    pos_ = after;
    return true;
  }

  std::int64_t number() {
    if (peek() == '-' || peek() == '+') fail("a negative or signed dimension");
    if (peek() < '0' || peek() > '9') fail("a dimension that is not a whole number");
    // A lone 0 passes, as an empty array has such a dimension; 07 does not.
    if (peek() == '0' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') {
      fail("a dimension with a leading zero");
    }
    std::int64_t v = 0;
    while (peek() >= '0' && peek() <= '9') {
      // Checked before multiplying, since signed overflow is undefined: up to this bound v * 10 +
      // 9 still fits. The largest dimension taken is thus 9223372036854775799.
      if (v > (INT64_MAX - 9) / 10) fail("a dimension out of range");
      v = v * 10 + (peek() - '0');
      ++pos_;
    }
    const char c = peek();
    // Catches 2.5, 1e3, 1_000 and 0x10, whose leading digits were taken above, so that the message
    // speaks of the number and not of a missing comma.
    if (c == '.' || c == 'e' || c == 'E' || c == '_' || c == 'j' || c == 'J' || c == 'x' || c == 'X' ||
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      fail("a dimension that is not a whole number");
    }
    return v;
  }

  Value value() {
    Value v;
    const char c = peek();
    if (c == '\'' || c == '"') {
      v.kind = Value::text;
      v.string = string("a string");
    } else if (word("True")) {
      v.kind = Value::boolean;
      v.truth = true;
    } else if (word("False")) {
      // truth keeps its default, false.
      v.kind = Value::boolean;
    } else if (c == '(') {
      ++pos_;
      v.kind = Value::tuple;
      skipSpace();
      // "()" leaves numbers empty and is accepted here, as the shape of a zero-dimensional array.
      while (!take(')')) {
        if (peek() == '(' || peek() == '[') fail("a nested tuple in 'shape'");
        if (v.numbers.size() >= 64) fail("too many dimensions");
        v.numbers.push_back(number());
        skipSpace();
        if (take(',')) {
          skipSpace();
        } else if (peek() != ')') {
          fail(atEnd() ? "a tuple that does not end" : "no ',' between dimensions");
        } else if (v.numbers.size() == 1) {
          // In Python (5) is just the number 5. "(5,)" does not get here, because its comma is
          // taken first.
          fail("'(n)' is not a tuple; a one-dimensional shape is written '(n,)'");
        }
      }
    } else if (c == '[') {
      v.kind = Value::other;  // a list: a structured dtype, or a shape NumPy never writes
      fail("a list where NumPy writes a string or a tuple (a structured dtype?); "
           "float32 or float64 is expected");
    } else {
      fail("a value that is not a string, True, False or a tuple");
    }
    return v;
  }

  static std::string kindInWords(char kind, int bits) {
    const std::string b = std::to_string(bits) + "-bit ";
    switch (kind) {
      case 'b': return "booleans";
      case '?': return "booleans";
      case 'i': return b + "signed integers";
      case 'u': return b + "unsigned integers";
      case 'f': return b + "floats";
      case 'c': return std::to_string(bits) + "-bit complex numbers";
      case 'U': return "Unicode strings";
      case 'S': case 'a': return "byte strings";
      case 'O': return "Python objects";
      case 'V': return "raw bytes";
      case 'M': return "dates and times";
      case 'm': return "time spans";
      default: return "an unknown kind";
    }
  }

  // NumPy reads the descr as numpy.dtype(descr): a byte order ('<', '>',
  // '=' this machine's, '|' not applicable, which is this machine's too, or
  // none), then a kind and a size in bytes ("f4") or a one-letter code
  // ("f", "?"); or, without a byte order, a name ("float32").
  void dtype(const std::string& descr, NpyHeader& h) const {
    char order = '=';
    std::string rest = descr;
    if (!rest.empty() && (rest[0] == '<' || rest[0] == '>' || rest[0] == '|' || rest[0] == '=')) {
      order = rest[0];
      rest.erase(0, 1);
    }
    char kind = '\0';
    int size = 0;
    // At most six digits follow the letter, so size stays within 999999 and cannot overflow.
    bool sized = rest.size() >= 2 && rest.size() <= 7 && std::isalpha(static_cast<unsigned char>(rest[0]));
    for (std::size_t k = 1; sized && k < rest.size(); ++k) {
      // A name such as "int8" stops at its 'n' with a meaningless size; the table of names then
      // sets it afresh, or sized stays false and size has no effect.
      if (rest[k] < '0' || rest[k] > '9') sized = false;
      size = size * 10 + (rest[k] - '0');
    }
    if (sized) {
      kind = rest[0];
    } else if (rest.size() == 1) {
      static constexpr struct { char code, kind; int size; } kCodes[] = {
          {'?', 'b', 1}, {'b', 'i', 1}, {'B', 'u', 1}, {'h', 'i', 2}, {'H', 'u', 2}, {'i', 'i', 4},
          {'I', 'u', 4}, {'q', 'i', 8}, {'Q', 'u', 8}, {'e', 'f', 2}, {'f', 'f', 4}, {'d', 'f', 8}};
      kind = rest[0];  // a kind without a size, for the words
      // A code is not a kind: "b" alone is a signed byte, while "b1" is a boolean, so a match
      // replaces the kind as well as the size.
      for (const auto& c : kCodes) {
        if (c.code == rest[0]) {
          kind = c.kind;
          size = c.size;
          sized = true;
        }
      }
    } else if (rest.size() == descr.size()) {
      static constexpr struct { const char* name; char kind; int size; } kNames[] = {
          {"bool", 'b', 1},    {"int8", 'i', 1},    {"uint8", 'u', 1},   {"int16", 'i', 2},  {"uint16", 'u', 2},
          {"int32", 'i', 4},   {"uint32", 'u', 4},  {"int64", 'i', 8},   {"uint64", 'u', 8}, {"float32", 'f', 4},
          {"single", 'f', 4},  {"float64", 'f', 8}, {"double", 'f', 8},  {"float", 'f', 8},  {"float16", 'f', 2},
          {"half", 'f', 2}};
      for (const auto& n : kNames) {
        if (rest == n.name) {
          kind = n.kind;
          size = n.size;
          sized = true;
        }
      }
    }
    // Kind and size are judged together: "f16" is well formed and gets its size above, but falls
    // through to the error, described there as 128-bit floats.
    const bool floats = kind == 'f' && (size == 2 || size == 4 || size == 8);
    const bool booleans = kind == 'b' && size == 1;
    const bool integers = (kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8);
    std::string words = "dtype '" + descr + "'";
    if (sized || rest.size() == 1) words += " (" + kindInWords(kind, size * 8) + ")";
    if (sized && (floats || booleans || integers)) {
      h.kind = kind;
      h.dtype = words;
      h.width = size;
      const bool nativeBig = std::endian::native == std::endian::big;
      // A single byte has no order, so the flag stays false for it. For wider values '=', '|' and
      // no prefix follow this machine: ">f4" is big-endian everywhere, "f4" only where the machine
      // is.
      h.bigEndian = size > 1 && (order == '>' || (order != '<' && nativeBig));
      return;
    }
    throw FileError("wrong " + words + "; float16, float32 or float64 is expected (and for a mask or a quality map "
                    "booleans and integers too)");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

NpyHeader parseNpyHeader(std::string_view text) {
  // A NUL in the text would look like its end to peek(), so it is refused before parsing starts.
  for (char c : text) {
    if (c == '\0') throw FileError("malformed .npy header: it holds a NUL byte");
  }
  return Parser(text).header();
}

}  // namespace keltrix::formats
