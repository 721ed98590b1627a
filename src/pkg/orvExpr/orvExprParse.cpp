// Tokenizer and parser: text to a flat node array.

#include <charconv>
#include <cmath>
#include <string>

#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvExpr/orvExprNode.h"

namespace orvexpr {

namespace {

// Evaluation recurses along the tree, so its height is bounded as well as
// the nesting of brackets: a long chain "1+1+...+1" is flat text but a deep
// tree.
constexpr int MaxTreeHeight = 1000;

// End is the default kind, so a fresh Token() already stands for the end of the text. Text covers
// all three literal forms, so the parser cannot tell 'a' from "a". Operators and brackets share
// Punct and differ only in their text, while the word operator in arrives as an Ident.
enum class Tok : uint8_t { End, Number, Text, Ident, Punct };

// The parser holds one of these at a time and each Next() overwrites it, so a text that is needed
// later must be moved out before the next advance(), as primary() does.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier, punctuation, or the text's value
  double number = 0;
  // Byte offset from 0, taken after blanks and comments are skipped; the parser's error messages
  // quote it.
  size_t pos = 0;
};

// Cuts the code point into groups of six bits behind a lead byte that gives the length. 0x20AC
// takes the third branch and becomes E2 82 AC. Surrogates and values above 0x10FFFF are not
// checked here, because escape() rejects them before calling.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Gives -1 for anything but a hex digit, so callers test the sign before they use the result.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Produces tokens on demand from a single position p_. It keeps only a view, so the text must
// outlive the lexer; Compile passes the copy stored in the program.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Reads the next token into t; false and err on a lexical error.
  bool Next(Token& t, std::string& err) {
    skipBlank();
    t = Token();
    t.pos = p_;
    // A comment left open is noticed by skipBlank, which cannot return an error itself. The
    // message stays in err_, so this call and all later ones fail instead of reporting a normal
    // end of text.
    if (!err_.empty()) {
      err = err_;
      return false;
    }
    // t is still the default token here, so the end is reported as Tok::End, again on each further
    // call.
    if (p_ >= s_.size()) return true;
    char c = s_[p_];
    // A sign is not part of a number: "1-2" gives three tokens, and the parser decides between
    // subtraction and negation. A dot starts a number only when a digit follows, so ".5" is a
    // number and ".name" is a selection.
    if (isDigit(c) || (c == '.' && p_ + 1 < s_.size() && isDigit(s_[p_ + 1]))) return number(t, err);
    if (isIdentStart(c)) {
      size_t b = p_;
      while (p_ < s_.size() && isIdentPart(s_[p_])) ++p_;
      t.kind = Tok::Ident;
      t.text.assign(s_.substr(b, p_ - b));
      return true;
    }
    if (c == '"') return quoted(t, err);
    if (c == '\'') return charLit(t, err);
    if (c == '`') {
      // Between backticks a backslash is an ordinary character and line breaks are allowed; only
      // carriage returns are dropped, so a text with CRLF line ends gives the same value as one
      // with LF.
      size_t e = s_.find('`', p_ + 1);
      if (e == std::string_view::npos) return fail(err, "literal not terminated");
      t.kind = Tok::Text;
      for (char ch : s_.substr(p_ + 1, e - p_ - 1))
        if (ch != '\r') t.text += ch;
      p_ = e + 1;
      return true;
    }
    static const char* const two[] = {"??", "||", "&&", "==", "!=", ">=", "<=", "=~", "!~", "<<", ">>", "**"};
    // The pairs must be tried before the single characters. Otherwise ">=" would split into ">"
    // and a stray "=", and "**" into two multiplications.
    for (const char* op : two) {
      if (s_.compare(p_, 2, op) == 0) {
        t.kind = Tok::Punct;
        t.text = op;
        p_ += 2;
        return true;
      }
    }
    // A "/" that gets this far is a division, since skipBlank has already consumed both comment
    // forms. A lone "=" is not in the set and ends in the error below.
    static const std::string_view one = "><^&|+-*/%!~?:.,()[]{}";
    if (one.find(c) != std::string_view::npos) {
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      ++p_;
      return true;
    }
    return fail(err, std::string("unexpected character ") + describe(c) + " at position " + std::to_string(p_));
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // Names are ASCII only; a byte of a multi-byte character outside a literal is reported as an
  // unexpected character.
  static bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
  static bool isIdentPart(char c) { return isIdentStart(c) || isDigit(c); }
  // Bytes outside printable ASCII are shown as hex, so half of a multi-byte character does not end
  // up raw in a message.
  static std::string describe(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
    char buf[8];
    snprintf(buf, sizeof buf, "0x%02x", u);
    return buf;
  }

  bool fail(std::string& err, std::string msg) {
    err = std::move(msg);
    return false;
  }

  // Runs only between tokens, so "//" inside a quoted text is left alone. It loops because blanks
  // and comments may alternate.
  void skipBlank() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p_;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
        size_t e = s_.find('\n', p_);
        p_ = e == std::string_view::npos ? s_.size() : e + 1;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
        size_t e = s_.find("*/", p_ + 2);
        if (e == std::string_view::npos) {
          err_ = "comment not terminated";
          p_ = s_.size();
          return;
        }
        p_ = e + 2;
      } else {
        return;
      }
    }
  }

  bool number(Token& t, std::string& err) {
    size_t b = p_;
    while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
    }
    // The exponent is consumed only if a digit follows the "e" and its optional sign. In "2e" or
    // "2e+" p_ stays on the "e", and the check after this block rejects the number.
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      size_t q = p_ + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && isDigit(s_[q])) {
        p_ = q;
        while (p_ < s_.size() && isDigit(s_[p_])) ++p_;
      }
    }
    // Stops a number from running into a name: "12ms" and "0x10" are errors instead of a number
    // followed by an identifier.
    if (p_ < s_.size() && isIdentStart(s_[p_]))
      return fail(err, "malformed number at position " + std::to_string(b));
    double v = 0;
    // from_chars ignores the locale, so the decimal separator is a dot everywhere. The end pointer
    // is compared as well, to make sure the whole scanned range was used.
    auto [ptr, ec] = std::from_chars(s_.data() + b, s_.data() + p_, v);
    if (ec == std::errc::result_out_of_range) {
      v = HUGE_VAL;  // an overlong literal is infinite, as its float reading
    } else if (ec != std::errc() || ptr != s_.data() + p_) {
      return fail(err, "malformed number at position " + std::to_string(b));
    }
    t.kind = Tok::Number;
    t.number = v;
    return true;
  }

  // One escape after the backslash at p_; appends its bytes.
  bool escape(std::string& out, char quote, std::string& err) {
    ++p_;  // backslash
    if (p_ >= s_.size()) return fail(err, "escape sequence not terminated");
    // p_ now stands behind the letter that names the escape; the cases below look ahead from there
    // and move on only by the digits they use.
    char c = s_[p_++];
    switch (c) {
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'v': out += '\v'; return true;
      case '\\': out += '\\'; return true;
      case 'x': {
        if (p_ + 2 > s_.size() || hexVal(s_[p_]) < 0 || hexVal(s_[p_ + 1]) < 0)
          return fail(err, "invalid escape sequence \\x");
        out += static_cast<char>(hexVal(s_[p_]) * 16 + hexVal(s_[p_ + 1]));
        p_ += 2;
        return true;
      }
      case 'u':
      case 'U': {
        // Exactly four or eight digits are required. Eight hex digits fill 32 bits, so cp cannot
        // overflow before the range check.
        size_t n = c == 'u' ? 4 : 8;
        if (p_ + n > s_.size()) return fail(err, "invalid escape sequence \\" + std::string(1, c));
        uint32_t cp = 0;
        for (size_t i = 0; i < n; ++i) {
          int h = hexVal(s_[p_ + i]);
          if (h < 0) return fail(err, "invalid escape sequence \\" + std::string(1, c));
          cp = cp * 16 + static_cast<uint32_t>(h);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
          return fail(err, "invalid escape sequence: not a Unicode code point");
        appendUtf8(out, cp);
        p_ += n;
        return true;
      }
      default:
        if (c >= '0' && c <= '7') {
          // Octal escapes have exactly three digits, the first of which is already in c. \101
          // gives 1, then 8, then 65, "A"; \400 would be 256 and fails the byte check.
          if (p_ + 2 > s_.size()) return fail(err, "invalid escape sequence (octal)");
          int v = c - '0';
          for (int i = 0; i < 2; ++i) {
            char d = s_[p_ + i];
            if (d < '0' || d > '7') return fail(err, "invalid escape sequence (octal)");
            v = v * 8 + (d - '0');
          }
          if (v > 255) return fail(err, "invalid escape sequence (octal)");
          out += static_cast<char>(v);
          p_ += 2;
          return true;
        }
        // Only the quote that encloses the literal may be escaped, so \' is an error between
        // double quotes and \" between single ones.
        if (c == quote) {
          out += c;
          return true;
        }
        return fail(err, std::string("invalid escape sequence \\") + describe(c).substr(0));
    }
  }

  // A line break must be written as \n here, since a raw one ends the scan with an error. On
  // failure t may hold part of the text, which the caller must ignore.
  bool quoted(Token& t, std::string& err) {
    ++p_;
    t.kind = Tok::Text;
    while (true) {
      if (p_ >= s_.size() || s_[p_] == '\n') return fail(err, "literal not terminated");
      char c = s_[p_];
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(t.text, '"', err)) return false;
      } else {
        t.text += c;
        ++p_;
      }
    }
  }

  // Holds exactly one character or escape, and yields a Text token instead of a number. Both ''
  // and 'ab' are errors.
  bool charLit(Token& t, std::string& err) {
    ++p_;
    t.kind = Tok::Text;
    if (p_ >= s_.size() || s_[p_] == '\n' || s_[p_] == '\'') return fail(err, "invalid char literal");
    if (s_[p_] == '\\') {
      if (!escape(t.text, '\'', err)) return false;
    } else {
      // One UTF-8 sequence.
      unsigned char u = static_cast<unsigned char>(s_[p_]);
      // The length comes from the top bits of the lead byte: 0xE2 >> 4 is 14, so three bytes are
      // taken. A byte that cannot lead a sequence, or one cut off by the end of the text, counts
      // as a single byte.
      size_t n = u < 0x80 ? 1 : (u >> 5) == 6 ? 2 : (u >> 4) == 14 ? 3 : (u >> 3) == 30 ? 4 : 1;
      if (p_ + n > s_.size()) n = 1;
      t.text.assign(s_.substr(p_, n));
      p_ += n;
    }
    if (p_ >= s_.size() || s_[p_] != '\'') return fail(err, "invalid char literal");
    ++p_;
    return true;
  }

  std::string_view s_;
  size_t p_ = 0;
  std::string err_;
};

struct BinOp {
  Op op;
  int prec;
};

// Leaves out untouched when the token is no binary operator. A higher number binds tighter. All
// comparisons share 40 and the bit operators 60, so "a & b == c" groups as "(a & b) == c".
bool binaryOp(const Token& t, BinOp& out) {
  if (t.kind == Tok::Ident && t.text == "in") {
    out = {Op::In, 40};
    return true;
  }
  if (t.kind != Tok::Punct) return false;
  static const struct {
    const char* s;
    Op op;
    int prec;
  } table[] = {
      {"??", Op::Coalesce, 0}, {"||", Op::Or, 20},     {"&&", Op::And, 21},    {"==", Op::Eq, 40},
      {"!=", Op::Ne, 40},      {">", Op::Gt, 40},      {">=", Op::Ge, 40},     {"<", Op::Lt, 40},
      {"<=", Op::Le, 40},      {"=~", Op::Match, 40},  {"!~", Op::NotMatch, 40}, {"^", Op::BitXor, 60},
      {"&", Op::BitAnd, 60},   {"|", Op::BitOr, 60},   {"<<", Op::Shl, 90},    {">>", Op::Shr, 90},
      {"+", Op::Add, 120},     {"-", Op::Sub, 120},    {"*", Op::Mul, 150},    {"/", Op::Div, 150},
      {"%", Op::Mod, 150},     {"**", Op::Pow, 200},
  };
  for (const auto& e : table) {
    if (t.text == e.s) {
      out = {e.op, e.prec};
      return true;
    }
  }
  return false;
}

// Recursive descent in the order expr, binary, unary, postfix, primary. Each method starts on the
// first token of its part, leaves tok_ on the first token after it, and returns a node index or
// -1. After -1 the caller must return at once; the reason is in err_.
class Parser {
 public:
  Parser(std::string_view text, const Language& lang, std::vector<Node>& nodes)
      : lex_(text), lang_(lang), nodes_(nodes) {}

  bool Parse(int& root, std::string& err) {
    if (!advance()) {
      err = err_;
      return false;
    }
    if (tok_.kind == Tok::End) {
      err = "unexpected end of expression";
      return false;
    }
    root = expr();
    // Anything left after a whole expression is an error: "1 2" reports an unexpected number at
    // position 2.
    if (root >= 0 && tok_.kind != Tok::End) root = fail("unexpected " + describe(tok_));
    if (root < 0) {
      err = err_;
      return false;
    }
    return true;
  }

 private:
  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of expression";
      case Tok::Number: return "number at position " + std::to_string(t.pos);
      case Tok::Text: return "text at position " + std::to_string(t.pos);
      case Tok::Ident: return "identifier " + t.text + " at position " + std::to_string(t.pos);
      case Tok::Punct: return "\"" + t.text + "\" at position " + std::to_string(t.pos);
    }
    return "token";
  }

  // Keeps the first message, which is closest to the cause; errors raised while unwinding do not
  // replace it. Returns -1 so that callers can return the call itself.
  int fail(std::string msg) {
    if (err_.empty()) err_ = std::move(msg);
    return -1;
  }

  bool advance() {
    std::string e;
    if (!lex_.Next(tok_, e)) {
      if (err_.empty()) err_ = e;
      return false;
    }
    return true;
  }

  bool isPunct(const char* p) const { return tok_.kind == Tok::Punct && tok_.text == p; }

  bool expect(const char* p) {
    if (!isPunct(p)) {
      fail(std::string("expected \"") + p + "\" but found " + describe(tok_));
      return false;
    }
    return advance();
  }

  // Children are added before their parent, so their indices are lower and their heights are
  // known. A leaf has height 1, "1+1" has 2 and "1+1+1" has 3; a sum of 1001 ones is the first to
  // be refused.
  int add(Node n) {
    int h = 0;
    for (int c : {n.a, n.b, n.c})
      if (c >= 0) h = std::max(h, heights_[c]);
    for (int c : n.args) h = std::max(h, heights_[c]);
    if (h + 1 > MaxTreeHeight) return fail("expression too deeply nested");
    nodes_.push_back(std::move(n));
    // Must grow together with nodes_, because both are read with the same index. This is also why
    // the node array has to be empty when parsing starts.
    heights_.push_back(h + 1);
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Bounds the parser's own recursion. The constructor counts up even when the limit is passed, so
  // the destructor may count down unconditionally. One pair of brackets costs three levels, as
  // expr, binary and unary each hold a guard.
  struct DepthGuard {
    Parser& p;
    bool ok;
    explicit DepthGuard(Parser& pp) : p(pp), ok(++pp.depth_ <= MaxDepth) {
      if (!ok) p.fail("expression too deeply nested");
    }
    ~DepthGuard() { --p.depth_; }
  };

  int expr() {
    DepthGuard g(*this);
    if (!g.ok) return -1;
    int c = binary(0);
    if (c < 0) return -1;
    if (!isPunct("?")) return c;
    if (!advance()) return -1;
    int a = expr();
    if (a < 0 || !expect(":")) return -1;
    // Parsing the last branch with expr() makes chains group to the right: "a ? b : c ? d : e" is
    // "a ? b : (c ? d : e)".
    int b = expr();
    if (b < 0) return -1;
    Node n;
    n.op = Op::Cond;
    n.a = c;
    n.b = a;
    n.c = b;
    return add(std::move(n));
  }

  // Precedence climbing: takes operators of at least minPrec and folds them into lhs from left to
  // right. A weaker operator is left in tok_ for the caller's loop.
  int binary(int minPrec) {
    DepthGuard g(*this);
    if (!g.ok) return -1;
    int lhs = unary();
    while (lhs >= 0) {
      BinOp op;
      if (!binaryOp(tok_, op) || op.prec < minPrec) break;
      if (!advance()) return -1;
      // Asking for one level more on the right makes equal operators group to the left: in "1-2-3"
      // the inner call stops at the second "-", giving "(1-2)-3". "**" asks for its own level and
      // groups to the right, so "2**3**2" is "2**(3**2)".
      int rhs = binary(op.op == Op::Pow ? op.prec : op.prec + 1);
      if (rhs < 0) return -1;
      Node n;
      n.op = op.op;
      n.a = lhs;
      n.b = rhs;
      // A literal pattern is compiled once here, and a bad one fails the whole compilation. Any
      // other right side, even "a" + "b", is an Add or similar node and gets no stored pattern.
      if ((op.op == Op::Match || op.op == Op::NotMatch) && nodes_[rhs].op == Op::Literal &&
          nodes_[rhs].lit.kind() == Kind::String) {
        auto [re, err] = CompileRegex(nodes_[rhs].lit.text());
        if (err) return fail(err.message());
        n.re = std::move(re);
      }
      lhs = add(std::move(n));
    }
    return lhs;
  }

  int unary() {
    DepthGuard g(*this);
    if (!g.ok) return -1;
    Op op;
    if (isPunct("-")) op = Op::Neg;
    else if (isPunct("!")) op = Op::Not;
    else if (isPunct("~")) op = Op::BitNot;
    else return postfix();
    if (!advance()) return -1;
    // Calls itself, so "!!a" and "-~a" work. Operands are read here before binary() sees an
    // operator, hence "-2**2" is "(-2)**2".
    int a = unary();
    if (a < 0) return -1;
    Node n;
    n.op = op;
    n.a = a;
    return add(std::move(n));
  }

  // Arguments after "(" up to and including ")".
  bool args(std::vector<int>& out, const char* close) {
    // Accepts the empty list, as in "f()" or "[]". A trailing comma is an error, because expr() is
    // then called on the closing bracket.
    if (isPunct(close)) return advance();
    while (true) {
      int e = expr();
      if (e < 0) return false;
      out.push_back(e);
      if (isPunct(",")) {
        if (!advance()) return false;
        continue;
      }
      return expect(close);
    }
  }

  int postfix() {
    int a = primary();
    while (a >= 0) {
      if (isPunct(".")) {
        if (!advance()) return -1;
        // Only the token kind is checked, so words such as in or true are valid after a dot though
        // they are reserved elsewhere.
        if (tok_.kind != Tok::Ident) return fail("expected a name after \".\" but found " + describe(tok_));
        Node n;
        n.op = Op::Select;
        n.a = a;
        n.name = tok_.text;
        if (!advance()) return -1;
        a = add(std::move(n));
      } else if (isPunct("[")) {
        if (!advance()) return -1;
        int i = expr();
        if (i < 0 || !expect("]")) return -1;
        Node n;
        n.op = Op::Index;
        n.a = a;
        n.b = i;
        a = add(std::move(n));
      } else if (isPunct("(")) {
        // A plain name followed by "(" was already taken as a function call by primary(), so this
        // applies to other operands, such as the selection in "a.b(1)".
        if (!advance()) return -1;
        Node n;
        n.op = Op::MethodCall;
        n.a = a;
        if (!args(n.args, ")")) return -1;
        a = add(std::move(n));
      } else {
        break;
      }
    }
    return a;
  }

  int primary() {
    Node n;
    switch (tok_.kind) {
      case Tok::End: return fail("unexpected end of expression");
      case Tok::Number:
        n.lit = Value::Float64(tok_.number);
        if (!advance()) return -1;
        return add(std::move(n));
      case Tok::Text:
        n.lit = Value::Text(std::move(tok_.text));
        if (!advance()) return -1;
        return add(std::move(n));
      case Tok::Ident: {
        // The name must be taken before advance() overwrites tok_; the token after it decides
        // between a function call and a variable.
        std::string name = std::move(tok_.text);
        if (!advance()) return -1;
        if (name == "true" || name == "false") {
          n.lit = Value::Bool(name == "true");
          return add(std::move(n));
        }
        if (name == "in") return fail("unexpected operator in");
        if (isPunct("(")) {
          // Functions are resolved now, so an unknown one fails at compile time. The node keeps a
          // pointer into the language, which therefore has to outlive the program. Variable names
          // are not checked here.
          n.fn = lang_.Find(name);
          if (!n.fn) return fail("unknown function " + name);
          if (!advance()) return -1;
          n.op = Op::Call;
          n.name = std::move(name);
          if (!args(n.args, ")")) return -1;
          return add(std::move(n));
        }
        n.op = Op::Variable;
        n.name = std::move(name);
        return add(std::move(n));
      }
      case Tok::Punct:
        if (isPunct("(")) {
          if (!advance()) return -1;
          int e = expr();
          if (e < 0 || !expect(")")) return -1;
          // Brackets leave no node of their own; the grouping is already in the tree.
          return e;
        }
        if (isPunct("[")) {
          if (!advance()) return -1;
          n.op = Op::ListLit;
          if (!args(n.args, "]")) return -1;
          return add(std::move(n));
        }
        if (isPunct("{")) {
          if (!advance()) return -1;
          n.op = Op::ObjectLit;
          if (isPunct("}")) {
            if (!advance()) return -1;
            return add(std::move(n));
          }
          while (true) {
            // Keys are full expressions, so a bare word is read as a variable and a fixed key
            // needs quotes. Key and value are stored as neighbours in args.
            int k = expr();
            if (k < 0 || !expect(":")) return -1;
            int v = expr();
            if (v < 0) return -1;
            n.args.push_back(k);
            n.args.push_back(v);
            if (isPunct(",")) {
              if (!advance()) return -1;
              continue;
            }
            if (!expect("}")) return -1;
            return add(std::move(n));
          }
        }
        return fail("unexpected " + describe(tok_));
    }
    return fail("unexpected " + describe(tok_));
  }

  Lexer lex_;
  const Language& lang_;
  std::vector<Node>& nodes_;
  std::vector<int> heights_;
  Token tok_;
  std::string err_;
  int depth_ = 0;
};

}  // namespace

Program::~Program() = default;

orvcore::Result<ProgramPtr> Compile(std::string_view text, const Language& lang) {
  if (text.size() > MaxTextLength)
    return {nullptr, orvcore::Error("expression longer than " + std::to_string(MaxTextLength) + " bytes")};
  std::shared_ptr<Program> p(new Program());
  p->text_.assign(text);
  // The parser writes straight into the program's node array. On failure p is dropped with
  // whatever was added, so callers never see a partial program.
  Parser parser(p->text_, lang, p->nodes_);
  std::string err;
  if (!parser.Parse(p->root_, err)) return {nullptr, orvcore::Error(std::move(err))};
  return {std::move(p), {}};
}

}  // namespace orvexpr
