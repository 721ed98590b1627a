#pragma once
// Inside of a compiled expression: a flat array of nodes that refer to their
// children by index. Shared by the parser and the evaluator only.

#include <memory>
#include <string>
#include <vector>

#include "pkg/orvExpr/orvExpr.h"

namespace re2 {
class RE2;
}

namespace orvexpr {

enum class Op : uint8_t {
  Literal,     // lit
  Variable,    // name
  ListLit,     // args: items
  ObjectLit,   // args: key, value, key, value, ...
  Select,      // a.name
  Index,       // a[b]
  Call,        // fn(args)
  MethodCall,  // a(args), a being a selected record operation
  Neg,
  Not,
  BitNot,
  Coalesce,  // ??
  Or,
  And,
  Eq,
  Ne,
  Gt,
  Ge,
  Lt,
  Le,
  Match,     // =~
  NotMatch,  // !~
  In,
  BitXor,
  BitAnd,
  BitOr,
  Shl,
  Shr,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Cond,  // a ? b : c
};

struct Node {
  Op op = Op::Literal;
  int a = -1, b = -1, c = -1;
  std::vector<int> args;
  Value lit;         // literal value (owned)
  std::string name;  // variable or selected name, function name
  const Function* fn = nullptr;
  std::shared_ptr<const re2::RE2> re;  // pattern of =~ / !~ when it is a literal
};

// Looks up or compiles a pattern in the process-wide cache.
orvcore::Result<std::shared_ptr<const re2::RE2>> CompileRegex(std::string_view pattern);

}  // namespace orvexpr
