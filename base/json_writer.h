#pragma once
// Writes JSON text straight into a string, with the escaping and number forms of toJSON
// (base/json.h). Object and array scopes place the commas; key() places a member's name.
//
//   base::JSONWriter w(out);
//   {
//     auto o = w.object();
//     w.key("name").string(room.Name);
//     auto a = w.key("calls").array();
//     for (const auto& c : room.Calls) w.string(c);
//   }  // closes the array, then the object
//
// The writer keeps no buffer of its own and allocates nothing: it only appends to `out`.
// Scopes nest up to kMaxDepth levels (values written with value() or raw() may hold more).
#include <cassert>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.h"

namespace base {

class JSONWriter {
 public:
  static constexpr int kMaxDepth = 64;

  explicit JSONWriter(std::string& out) : out_(out) {}
  JSONWriter(const JSONWriter&) = delete;
  JSONWriter& operator=(const JSONWriter&) = delete;

  // Closes its object or array when it leaves scope.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { w_.close(close_); }

   private:
    friend class JSONWriter;
    Scope(JSONWriter& w, char close) : w_(w), close_(close) {}
    JSONWriter& w_;
    char close_;
  };

  // The name of the next member of the current object.
  JSONWriter& key(std::string_view name) {
    const bool more = comma();
    if (plain(name)) {
      out_.append(more ? ",\"" : "\"", more ? 2 : 1);
      out_.append(name);
      out_.append("\":", 2);
    } else {
      if (more) out_ += ',';
      appendQuotedJSON(out_, name);
      out_ += ':';
    }
    afterKey_ = true;
    return *this;
  }
  // A name written in the code: copied as it is, so it must need no escaping (checked in
  // debug builds). Comma, quotes, name and colon go in as one piece.
  template <size_t N>
  JSONWriter& key(const char (&name)[N]) {
    assert(plain(std::string_view(name, N - 1)));
    char piece[N + 3];
    size_t n = 0;
    if (comma()) piece[n++] = ',';
    piece[n++] = '"';
    std::memcpy(piece + n, name, N - 1);
    n += N - 1;
    piece[n++] = '"';
    piece[n++] = ':';
    out_.append(piece, n);
    afterKey_ = true;
    return *this;
  }

  Scope object() {
    open('{');
    return Scope(*this, '}');
  }
  Scope array() {
    open('[');
    return Scope(*this, ']');
  }

  JSONWriter& string(std::string_view text) {
    beforeValue();
    quoted(text);
    return *this;
  }
  JSONWriter& number(int64_t n) { return integer(n); }
  JSONWriter& number(uint64_t n) { return integer(n); }
  JSONWriter& number(int n) { return integer(n); }
  JSONWriter& number(double d) {
    beforeValue();
    appendJSONNumber(out_, d);
    return *this;
  }
  JSONWriter& boolean(bool b) { return raw(b ? std::string_view("true") : std::string_view("false")); }
  JSONWriter& null() { return raw("null"); }
  // Text that is already JSON (a cached part of an answer, a value kept as received).
  JSONWriter& raw(std::string_view json) {
    beforeValue();
    out_.append(json);
    return *this;
  }
  JSONWriter& value(const json::value& v) {
    beforeValue();
    appendJSON(out_, v);
    return *this;
  }

  std::string& out() { return out_; }

 private:
  // Marks the current scope as having a member; true when one came before (a comma is due).
  bool comma() {
    if (depth_ == 0) return false;
    const uint64_t bit = uint64_t{1} << (depth_ - 1);
    const bool more = (started_ & bit) != 0;
    started_ |= bit;
    return more;
  }
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (comma()) out_ += ',';
  }
  static bool plain(std::string_view text) {
    for (unsigned char c : text)
      if (kJSONSpecialBytes.is[c]) return false;
    return true;
  }
  // Text without such bytes is copied in one piece; other text goes to the full escaper.
  void quoted(std::string_view text) {
    if (!plain(text)) {
      appendQuotedJSON(out_, text);
      return;
    }
    out_ += '"';
    out_.append(text);
    out_ += '"';
  }
  template <typename Int>
  JSONWriter& integer(Int n) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
    return *this;
  }
  void open(char c) {
    if (depth_ >= kMaxDepth) std::abort();  // only our own code opens scopes
    beforeValue();
    out_ += c;
    ++depth_;
    started_ &= ~(uint64_t{1} << (depth_ - 1));
  }
  void close(char c) {
    --depth_;
    out_ += c;
  }

  std::string& out_;
  uint64_t started_ = 0;  // bit d-1: the scope at depth d has a member already
  int depth_ = 0;
  bool afterKey_ = false;
};

}  // namespace base
