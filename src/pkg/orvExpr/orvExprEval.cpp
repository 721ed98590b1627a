// Evaluation of compiled expressions.

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "pkg/orvExpr/orvExpr.h"
#include "pkg/orvExpr/orvExprNode.h"
#include "pkg/orvMetric/orvMetric.h"

namespace orvexpr {

// Evaluates a compiled expression by walking its nodes, which refer to each other by index into
// one vector. Each public entry point makes a fresh evaluator, starts at the root node and hands
// back the outcome as a value, a bool or a number. Inside, a false return means that an error text
// has been stored, and a flag beside it tells a lookup that found nothing from other failures,
// which is what lets the coalescing operator recover. Operators that may skip an operand are
// finished inside the main switch; the strict ones evaluate both sides first and then go through
// one shared function.
bool ParseDecimalText(std::string_view s, double& out);

namespace {

// The reading operations of a record that an expression may call. Records
// are shared read-only once the router has forwarded them, so the changing
// operations are not offered.
enum MethodId : uint8_t {
  // The order must match methodNames: methodByName returns an array position, which callMethod
  // later switches on as one of these ids.
  mName,
  mTags,
  mMeta,
  mFields,
  mGetField,
  mGetMeta,
  mGetTag,
  mHasField,
  mHasMeta,
  mHasTag,
  mString,
  mTime,
  mCount,
};
constexpr std::string_view methodNames[mCount] = {"Name",    "Tags",    "Meta",     "Fields",  "GetField", "GetMeta",
                                                  "GetTag",  "HasField", "HasMeta", "HasTag",  "String",   "Time"};

// Gives the position of the name as the method id, or -1, which select reports as a missing
// operation.
int methodByName(std::string_view n) {
  for (int i = 0; i < mCount; ++i)
    if (methodNames[i] == n) return i;
  return -1;
}

// NaN and values beyond the range saturate instead of being undefined.
int64_t toInt64(double d) {
  // NaN would fail both range checks below and reach the cast, so it is sorted out first.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, the first value that does not fit, so equality has
  // to saturate too.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The numeric reading for arithmetic and mixed comparisons: a text that parses as a decimal counts
// as a number, so "12" - 2 gives 10. d is meaningful only when the result is true.
bool number(const Value& v, double& d) {
  if (v.AsFloat64(d)) return true;
  return v.kind() == Kind::String && ParseDecimalText(v.text(), d);
}

// Decides when Coalesce passes over its left side. NaN is not zero, and neither is a value that
// AsFloat64 refuses.
bool isZero(const Value& v) {
  double d;
  switch (v.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return !v.boolean();
    case Kind::String: return v.text().empty();
    case Kind::Time: return v.i64() == 0;
    default: return v.AsFloat64(d) && d == 0;
  }
}

// Used for error texts only; Sub and Neg share a spelling, and the message form tells them apart.
std::string_view opText(Op op) {
  switch (op) {
    case Op::Eq: return "==";
    case Op::Ne: return "!=";
    case Op::Gt: return ">";
    case Op::Ge: return ">=";
    case Op::Lt: return "<";
    case Op::Le: return "<=";
    case Op::Match: return "=~";
    case Op::NotMatch: return "!~";
    case Op::BitXor: return "^";
    case Op::BitAnd: return "&";
    case Op::BitOr: return "|";
    case Op::Shl: return "<<";
    case Op::Shr: return ">>";
    case Op::Add: return "+";
    case Op::Sub: return "-";
    case Op::Mul: return "*";
    case Op::Div: return "/";
    case Op::Mod: return "%";
    case Op::Pow: return "**";
    case Op::Neg: return "-";
    case Op::Not: return "!";
    case Op::BitNot: return "~";
    default: return "?";
  }
}

// The operator "in" of this system: texts by containment, plain integers in
// texts (by their digits) and in lists of plain integers; false otherwise.
bool inOp(const Value& a, const Value& b) {
  // An empty text is contained in every text, because find then returns position 0.
  if (a.kind() == Kind::String && b.kind() == Kind::String) return b.text().find(a.text()) != std::string_view::npos;
  // Arithmetic results are Float64, so a computed left side does not count as a plain integer
  // here.
  if (a.kind() != Kind::Int) return false;
  // The digits may match anywhere: 12 is found in "node112".
  if (b.kind() == Kind::String) return b.text().find(std::to_string(a.i64())) != std::string_view::npos;
  if (b.kind() == Kind::List) {
    // The whole list is checked before a match counts, so a mixed list gives false even when an
    // earlier element equals a.
    for (const auto& e : b.list()) {
      if (e.kind() != Kind::Int) return false;  // not a list of plain integers
    }
    for (const auto& e : b.list())
      if (e.i64() == a.i64()) return true;
  }
  return false;
}

// Holds the state of one evaluation. It keeps references to the nodes and variables, so both must
// outlive it.
class Evaluator {
 public:
  Evaluator(const std::vector<Node>& nodes, const Variables& vars) : nodes_(nodes), vars_(vars) {}

  // Evaluates node i into out. On false, err_ holds the reason and out must not be used. Cases
  // that break out of the switch continue with the strict operators at the end.
  bool Eval(int i, Value& out) {
    const Node& n = nodes_[i];
    switch (n.op) {
      case Op::Literal:
        // The view points into the node and is valid only as long as the program is; code that
        // keeps a value longer calls Owned.
        if (n.lit.kind() == Kind::String) out.SetView(n.lit.text());  // no reference count traffic
        else out = n.lit;
        return true;
      case Op::Variable:
        // An unknown name is reported as missing rather than as a plain failure, so Coalesce can
        // replace it.
        if (vars_.Lookup(n.name, out)) return true;
        return missingErr("unknown parameter " + n.name);
      case Op::ListLit: {
        ValueList items;
        items.reserve(n.args.size());
        for (int a : n.args) {
          Value v;
          if (!Eval(a, v)) return false;
          // An element may be a view into a node or a record, so it is made owned before the list
          // keeps it.
          items.push_back(v.Owned());
        }
        out = Value::List(std::move(items));
        return true;
      }
      case Op::ObjectLit: {
        ValueMap m;
        // Keys and values alternate in args: entry 0 uses positions 0 and 1, entry 1 uses 2 and 3.
        for (size_t k = 0; k + 1 < n.args.size(); k += 2) {
          Value key, v;
          if (!Eval(n.args[k], key)) return false;
          if (key.kind() != Kind::String) return fail("object key must be a string, not " + kindOf(key));
          if (!Eval(n.args[k + 1], v)) return false;
          m.set(key.text(), v.Owned());
        }
        out = Value::Map(std::move(m));
        return true;
      }
      case Op::Select: {
        Value a;
        if (!Eval(n.a, a)) return false;
        return select(a, n.name, out);
      }
      case Op::Index: {
        Value a, k;
        // The left side is evaluated first, so its error is the one reported when both would fail.
        if (!Eval(n.a, a) || !Eval(n.b, k)) return false;
        return index(a, k, out);
      }
      case Op::Call: {
        ValueList args;
        args.reserve(n.args.size());
        for (int a : n.args) {
          Value v;
          if (!Eval(a, v)) return false;
          args.push_back(std::move(v));
        }
        // A function may set a result and still return an error, as len does with 0; the local
        // keeps that value out of out.
        Value r;
        orvcore::Error e = (*n.fn)(std::span<const Value>(args), r);
        if (e) return fail(e.message());
        out = std::move(r);
        return true;
      }
      case Op::MethodCall: {
        Value callee;
        if (!Eval(n.a, callee)) return false;
        if (callee.kind() != Kind::Method) return fail("cannot call a value of kind " + kindOf(callee));
        Value args[2];
        // No operation takes more than one argument. This check has to precede the loop, which
        // writes into the fixed array.
        if (n.args.size() > 1) return fail(std::string(methodNames[callee.method()]) + ": too many arguments");
        for (size_t k = 0; k < n.args.size(); ++k)
          if (!Eval(n.args[k], args[k])) return false;
        return callMethod(callee, std::span<const Value>(args, n.args.size()), out);
      }
      case Op::Neg:
      case Op::BitNot: {
        Value a;
        if (!Eval(n.a, a)) return false;
        double d;
        if (!number(a, d)) return invalidUnary(n.op, a);
        // The complement goes through int64 and back: 5 gives -6, and 5.9 is cut to 5 first and
        // gives -6 as well.
        out = n.op == Op::Neg ? Value::Float64(-d) : Value::Float64(static_cast<double>(~toInt64(d)));
        return true;
      }
      case Op::Not: {
        Value a;
        if (!Eval(n.a, a)) return false;
        bool b;
        if (!boolOf(a, b)) return false;
        out = Value::Bool(!b);
        return true;
      }
      case Op::And:
      case Op::Or: {
        Value a;
        if (!Eval(n.a, a)) return false;
        bool b;
        if (!boolOf(a, b)) return false;
        // True in just two cases, a true left side of Or and a false left side of And. Then b is
        // already the answer and the right side is not evaluated, so an error in it stays unseen.
        if (b == (n.op == Op::Or)) {
          out.SetBool(b);
          return true;
        }
        Value c;
        if (!Eval(n.b, c) || !boolOf(c, b)) return false;
        out.SetBool(b);
        return true;
      }
      case Op::Coalesce: {
        Value a;
        if (!Eval(n.a, a)) {
          // Only a missing name, entry or index is replaced by the right side; a wrong kind of
          // operand still fails the expression. The lookup may lie deep in the left side: with x
          // unknown, x + 1 as a whole is replaced.
          if (!missing_) return false;
          missing_ = false;
          err_.clear();
          return Eval(n.b, out);
        }
        // A left side that exists but is null, false, empty or zero also yields to the right side.
        if (isZero(a)) return Eval(n.b, out);
        out = std::move(a);
        return true;
      }
      case Op::Eq:
      case Op::Ne: {
        // Hot in router conditions: a variable against a literal text.
        const Node& l = nodes_[n.a];
        const Node& r = nodes_[n.b];
        // Either side may be the literal, and only the other one is evaluated. Without a text
        // literal the case breaks to the strict path, where binary compares with Equal.
        const Node* lit = r.op == Op::Literal ? &r : l.op == Op::Literal ? &l : nullptr;
        if (!lit || lit->lit.kind() != Kind::String) break;
        Value v;
        if (!Eval(lit == &r ? n.a : n.b, v)) return false;
        bool eq = v.kind() == Kind::String ? v.text() == lit->lit.text() : Equal(v, lit->lit);
        out.SetBool(n.op == Op::Eq ? eq : !eq);
        return true;
      }
      case Op::Cond: {
        Value c;
        bool b;
        if (!Eval(n.a, c) || !boolOf(c, b)) return false;
        // Only the chosen branch is evaluated, so the other may name things that do not exist.
        return Eval(b ? n.b : n.c, out);
      }
      default: break;
    }
    // Strict binary operators: both sides are evaluated.
    Value a, b;
    if (!Eval(n.a, a) || !Eval(n.b, b)) return false;
    return binary(n, a, b, out);
  }

  const std::string& Error() const { return err_; }

 private:
  static std::string kindOf(const Value& v) { return std::string(KindName(v.kind())); }

  // Clearing missing_ keeps Coalesce from hiding a real error.
  bool fail(std::string m) {
    err_ = std::move(m);
    missing_ = false;
    return false;
  }
  // Records a lookup that found nothing, the one kind of failure that Coalesce recovers from.
  bool missingErr(std::string m) {
    err_ = std::move(m);
    missing_ = true;
    return false;
  }

  // Takes a Bool directly and leaves other kinds to ToBool, whose refusal becomes an error that
  // Coalesce does not recover from.
  bool boolOf(const Value& v, bool& b) {
    if (v.kind() == Kind::Bool) {
      b = v.boolean();
      return true;
    }
    auto [r, e] = ToBool(v);
    if (e) return fail(e.message());
    b = r;
    return true;
  }

  bool invalidUnary(Op op, const Value& a) {
    return fail("invalid operation: " + std::string(opText(op)) + " on " + kindOf(a) + " " + a.String());
  }
  bool invalid(Op op, const Value& a, const Value& b) {
    return fail("invalid operation: " + kindOf(a) + " " + std::string(opText(op)) + " " + kindOf(b));
  }

  // Serves both selection by name and indexing with a text, so the two agree on maps and records.
  bool select(const Value& a, std::string_view name, Value& out) {
    switch (a.kind()) {
      case Kind::Map: {
        const Value* v = a.map().find(name);
        if (!v) return missingErr("unknown parameter " + std::string(name));
        out = *v;
        return true;
      }
      case Kind::Record: {
        int m = methodByName(name);
        // callMethod dereferences the record without a test, so a null record has to be turned
        // away here.
        if (m < 0 || !a.record()) return missingErr("metric has no operation " + std::string(name));
        // Nothing is called yet: the value binds the record to the method id, and a MethodCall
        // node runs it later.
        out = Value::MethodOf(a.record(), static_cast<uint8_t>(m));
        return true;
      }
      default: return missingErr("cannot select " + std::string(name) + " of a value of kind " + kindOf(a));
    }
  }

  bool index(const Value& a, const Value& k, Value& out) {
    if (a.kind() == Kind::List) {
      double d;
      if (!k.AsFloat64(d)) return fail("list index must be a number, not " + kindOf(k));
      const auto& l = a.list();
      // The negated test also catches NaN. For a list of 3, index 2 passes, while -1, 1.5 and 3
      // are reported as missing; past this point the cast to size_t is exact.
      if (!(d >= 0) || d != std::floor(d) || d >= static_cast<double>(l.size()))
        return missingErr("list index " + k.String() + " out of range (length " + std::to_string(l.size()) + ")");
      out = l[static_cast<size_t>(d)];
      return true;
    }
    if (k.kind() == Kind::String && (a.kind() == Kind::Map || a.kind() == Kind::Record)) return select(a, k.text(), out);
    return missingErr("cannot index a value of kind " + kindOf(a) + " with " + kindOf(k));
  }

  // On success key is a view into the argument, so it must not be used after args is gone.
  bool textArg(std::span<const Value> args, uint8_t m, std::string_view& key) {
    if (args.size() != 1 || args[0].kind() != Kind::String)
      return fail(std::string(methodNames[m]) + " expects one string argument");
    key = args[0].text();
    return true;
  }

  bool callMethod(const Value& callee, std::span<const Value> args, Value& out) {
    const orvmetric::OrvMetric& r = *callee.record();
    uint8_t m = callee.method();
    std::string_view key;
    auto noArgs = [&]() {
      if (!args.empty()) return fail(std::string(methodNames[m]) + " expects no arguments");
      return true;
    };
    // Copies the texts into a new map, so the result does not depend on the record.
    auto texts = [](const orvcore::FlatMap<std::string>& src) {
      ValueMap mm;
      mm.reserve(src.size());
      for (const auto& [k, v] : src) mm.set(k, Value::Text(v));
      return Value::Map(std::move(mm));
    };
    switch (m) {
      case mName:
        if (!noArgs()) return false;
        // This is a view of the record's own name; Program::Eval makes the final result owned
        // before returning it.
        out = Value::TextView(r.Name());
        return true;
      case mTags:
        if (!noArgs()) return false;
        out = texts(r.Tags());
        return true;
      case mMeta:
        if (!noArgs()) return false;
        out = texts(r.Meta());
        return true;
      case mFields: {
        if (!noArgs()) return false;
        ValueMap mm;
        for (const auto& [k, v] : r.Fields()) mm.set(k, Value::FromField(v));
        out = Value::Map(std::move(mm));
        return true;
      }
      case mGetField: {
        if (!textArg(args, m, key)) return false;
        const auto* f = r.FindField(key);
        // The result is a pair of value and found flag, so an absent field, given as null and
        // false, can be told from one that is present.
        out = Value::List({f ? Value::FromField(*f) : Value(), Value::Bool(f != nullptr)});
        return true;
      }
      case mGetMeta:
      case mGetTag: {
        if (!textArg(args, m, key)) return false;
        const std::string* s = m == mGetMeta ? r.FindMeta(key) : r.FindTag(key);
        // An absent key gives an empty text; only the flag in second place tells it from a key
        // whose text is empty.
        out = Value::List({Value::Text(s ? *s : std::string()), Value::Bool(s != nullptr)});
        return true;
      }
      case mHasField:
      case mHasMeta:
      case mHasTag:
        if (!textArg(args, m, key)) return false;
        out = Value::Bool(m == mHasField ? r.HasField(key) : m == mHasMeta ? r.HasMeta(key) : r.HasTag(key));
        return true;
      case mString:
        if (!noArgs()) return false;
        out = Value::Text(r.String());
        return true;
      case mTime:
        if (!noArgs()) return false;
        out = Value::Time(r.Time());
        return true;
      default: return fail("unknown operation");
    }
  }

  // Handles Gt, Ge, Lt and Le. Two texts are ordered as texts even if both look like numbers, so
  // "10" < "9" is true, while "10" < 9 compares numbers and is false.
  bool compare(Op op, const Value& a, const Value& b, Value& out) {
    int c;
    double x, y;
    if (a.AsFloat64(x) && b.AsFloat64(y)) {
      // The doubles are compared directly instead of through a three-way result, so that every
      // ordering with NaN is false.
      bool r = op == Op::Gt ? x > y : op == Op::Ge ? x >= y : op == Op::Lt ? x < y : x <= y;
      out = Value::Bool(r);
      return true;
    }
    if (a.kind() == Kind::String && b.kind() == Kind::String) {
      c = a.text().compare(b.text());
    } else if (a.kind() == Kind::Time && b.kind() == Kind::Time) {
      // Compared rather than subtracted, since the difference of two int64 values can overflow.
      c = a.i64() < b.i64() ? -1 : a.i64() > b.i64() ? 1 : 0;
    } else if (number(a, x) && number(b, y)) {
      bool r = op == Op::Gt ? x > y : op == Op::Ge ? x >= y : op == Op::Lt ? x < y : x <= y;
      out = Value::Bool(r);
      return true;
    } else {
      return invalid(op, a, b);
    }
    bool r = op == Op::Gt ? c > 0 : op == Op::Ge ? c >= 0 : op == Op::Lt ? c < 0 : c <= 0;
    out = Value::Bool(r);
    return true;
  }

  // Both operands are already evaluated. Operators with rules of their own for kinds come first;
  // the rest need two numbers.
  bool binary(const Node& n, const Value& a, const Value& b, Value& out) {
    double x, y;
    switch (n.op) {
      case Op::Eq: out = Value::Bool(Equal(a, b)); return true;
      case Op::Ne: out = Value::Bool(!Equal(a, b)); return true;
      case Op::Gt:
      case Op::Ge:
      case Op::Lt:
      case Op::Le: return compare(n.op, a, b, out);
      case Op::Match:
      case Op::NotMatch: {
        if (a.kind() != Kind::String || b.kind() != Kind::String) return invalid(n.op, a, b);
        std::shared_ptr<const re2::RE2> re = n.re;
        // A pattern compiled beforehand is kept in the node; otherwise the text of b is compiled
        // anew on each evaluation.
        if (!re) {
          auto [r, e] = CompileRegex(b.text());
          if (e) return fail(e.message());
          re = std::move(r);
        }
        // The pattern may match anywhere in the text unless it carries its own anchors.
        bool m = re2::RE2::PartialMatch(re2::StringPiece(a.text().data(), a.text().size()), *re);
        out = Value::Bool(n.op == Op::Match ? m : !m);
        return true;
      }
      case Op::In: out = Value::Bool(inOp(a, b)); return true;
      case Op::Add:
        if (a.AsFloat64(x) && b.AsFloat64(y)) {
          out = Value::Float64(x + y);
          return true;
        }
        // A text on either side makes this a concatenation, which is why Add is handled before
        // texts are read as numbers: "1" + "2" gives "12", while "1" * "2" gives 2.
        if ((a.kind() == Kind::String && (b.kind() == Kind::String || b.IsNumber() || b.kind() == Kind::Bool)) ||
            (b.kind() == Kind::String && (a.IsNumber() || a.kind() == Kind::Bool))) {
          std::string s;
          a.AppendTo(s);
          b.AppendTo(s);
          out = Value::Text(std::move(s));
          return true;
        }
        return invalid(n.op, a, b);
      default: break;
    }
    if (!number(a, x) || !number(b, y)) return invalid(n.op, a, b);
    switch (n.op) {
      case Op::Sub: out = Value::Float64(x - y); return true;
      case Op::Mul: out = Value::Float64(x * y); return true;
      // Division by zero is no error; it gives an infinity or NaN under floating-point rules.
      case Op::Div: out = Value::Float64(x / y); return true;
      // The result takes the sign of x: -7 and 3 give -1.
      case Op::Mod: out = Value::Float64(std::fmod(x, y)); return true;
      case Op::Pow: out = Value::Float64(std::pow(x, y)); return true;
      default: break;
    }
    // Bit operators work on whole numbers cut toward zero, so 6.9 & 3 is 6 & 3, which is 2.
    int64_t i = toInt64(x), j = toInt64(y);
    uint64_t ui = static_cast<uint64_t>(i);
    int64_t r = 0;
    switch (n.op) {
      case Op::BitXor: r = i ^ j; break;
      case Op::BitAnd: r = i & j; break;
      case Op::BitOr: r = i | j; break;
      // Counts outside 0 to 63 would be undefined, so they are caught first. The shift runs on
      // unsigned bits, and those pushed past the top are dropped.
      case Op::Shl: r = (j < 0 || j > 63) ? 0 : static_cast<int64_t>(ui << j); break;
      // Keeps the sign: -8 >> 1 is -4. A count out of range gives what a full shift would leave,
      // -1 or 0.
      case Op::Shr: r = (j < 0 || j > 63) ? (i < 0 ? -1 : 0) : (i >> j); break;
      default: return fail("unknown operator");
    }
    // Results are numbers like those of the other operators, so magnitudes above 2^53 may be
    // rounded.
    out = Value::Float64(static_cast<double>(r));
    return true;
  }

  const std::vector<Node>& nodes_;
  const Variables& vars_;
  std::string err_;
  // Read only after a failed Eval; fail and missingErr each set it together with err_.
  bool missing_ = false;
};

}  // namespace

orvcore::Result<Value> Program::Eval(const Variables& vars) const {
  Evaluator e(nodes_, vars);
  Value out;
  if (!e.Eval(root_, out)) return {Value(), orvcore::Error(e.Error())};
  // The result may still be a view into the nodes or a record, so it is made owned before it
  // leaves.
  return {out.Owned(), {}};
}

orvcore::Result<bool> Program::EvalBool(const Variables& vars) const {
  Evaluator e(nodes_, vars);
  Value out;
  if (!e.Eval(root_, out)) return {false, orvcore::Error(e.Error())};
  // An error of the conversion travels in the same result, so callers have one place to check.
  return ToBool(out);
}

orvcore::Result<double> Program::EvalFloat64(const Variables& vars) const {
  Evaluator e(nodes_, vars);
  Value out;
  // The 0 here only fills the result; the error is what tells it from a computed 0.
  if (!e.Eval(root_, out)) return {0, orvcore::Error(e.Error())};
  return ToFloat64(out);
}

}  // namespace orvexpr
