#pragma once
// The expression evaluator behind the EVALUATE template helper: one
// expression text, optional named variables, one typed result.
//
// Values: integer (64-bit), float (double), text and boolean. Integer
// arithmetic stays integer ("1+2" is the integer 3); a float on either side
// makes a float.
//
// Literals: 12, 1.5, 2e3, 'text' (a quote inside is written ''), True,
// False. Identifiers (variables, functions and keywords) ignore ASCII case.
//
// Operators, loosest first (all left-associative except "^"):
//   or  xor                 booleans, or integers bit by bit
//   and                     booleans, or integers bit by bit
//   not                     boolean negation, or integer bit complement
//   =  <>  <  <=  >  >=     numbers by value, texts by bytes, booleans
//                           (False < True); anything else is an error
//   +  -                    numbers; "+" also joins two texts
//   *  /  div  mod  shl shr "/" always gives a float; div, mod, shl and
//                           shr take integers (mod keeps the dividend's sign)
//   ^                       power, a float (right-associative: 2^3^2 = 2^9)
//   unary -  +              so -2^2 is -(2^2)
//
// Functions:
//   numbers:    abs(x) sqr(x) min(a,b) max(a,b) (integers stay integers);
//               sqrt exp ln log (base 10) sin cos tan arctan frac int
//               power(x,y) pi() give floats; round (half away from zero)
//               and trunc give integers
//   texts:      length(s) copy(s,start,count) pos(sub,s) (positions and
//               lengths count UTF-8 characters, positions from 1, 0 = not
//               found), lowercase uppercase (ASCII letters), trim trimleft
//               trimright, stringreplace(s,old,new) (every occurrence),
//               comparetext(a,b) (-1, 0 or 1, ASCII case ignored)
//   choice:     iif(condition,a,b) (only the chosen branch is evaluated)
//   conversion: inttostr strtoint strtointdef(s,default) floattostr
//               strtofloat strtofloatdef(s,default) booltostr ("True" or
//               "False") strtobool strtobooldef(s,default) (true, false,
//               yes, no, 1, 0 in any case)
//
// Errors (EExpressionError, with a message saying what and where): syntax
// errors, unknown identifiers or functions, a wrong number of arguments,
// operands of the wrong type, division by zero, integer overflow, and
// mathematical results that are not finite numbers (sqrt(-1), ln(0)).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/errors.h"

namespace kavo {

KAVO_EXCEPTION(EExpressionError, Exception);

using ExprValue = std::variant<int64_t, double, std::string, bool>;

// "integer", "float", "text" or "boolean".
const char* ExprTypeName(const ExprValue& value);

// Variables by name; names are matched ignoring ASCII case.
class ExpressionVariables {
 public:
  void Set(std::string_view name, ExprValue value);
  const ExprValue* Find(std::string_view name) const;

 private:
  std::map<std::string, ExprValue> values_;  // keyed by the lower-cased name
};

class Expression {
 public:
  struct Node;

  // Parses `text`; raises EExpressionError on a syntax error.
  explicit Expression(std::string_view text);
  ~Expression();
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  // Evaluates against `variables`; raises EExpressionError.
  ExprValue Evaluate(const ExpressionVariables& variables = {}) const;

 private:
  std::unique_ptr<Node> root_;
};

// Parses and evaluates in one call.
ExprValue EvaluateExpression(std::string_view text, const ExpressionVariables& variables = {});

}  // namespace kavo
