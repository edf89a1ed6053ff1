/*
 * Checks the expression evaluator from its public interface: text goes in, and a typed value or an
 * EExpressionError comes out. The value tests are tables of expression and expected result, run
 * through EvaluateExpression and compared by type as well as by value. The error table runs the
 * same way but looks for a fragment of the message. Separate tests cover variables, where one
 * parsed Expression is evaluated again after a change, and the depth limit, where very long or
 * deeply nested input must raise an error rather than overflow the stack.
 */
#include "platform/expression.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace kavo {
namespace {

// These helpers fix which alternative of the variant an expected value holds. Variants of
// different alternatives never compare equal, so I(2) does not match F(2.0), and the row "6 / 3"
// also proves that "/" gives a float.
ExprValue I(int64_t v) { return v; }
ExprValue F(double v) { return v; }
ExprValue T(const char* v) { return std::string(v); }
ExprValue B(bool v) { return v; }

// Text is quoted so that '3' and 3 look different in a failure message. Floats print with six
// decimals, so two that differ by less than that can look the same there.
std::string Show(const ExprValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        // Text needs its own branch because std::to_string does not accept it. Without the boolean
        // branch, True would be promoted to an integer and print as 1.
        if constexpr (std::is_same_v<X, std::string>)
          return "'" + x + "'";
        else if constexpr (std::is_same_v<X, bool>)
          return x ? "True" : "False";
        else
          return std::to_string(x);
      },
      v);
}

// Many rows give another result if precedence shifts: "1 shl 4 + 1" is 16 + 1 = 17, where a looser
// shl would give 1 shl 5 = 32.
TEST(Expression, ValuesOperatorsAndPrecedence) {
  struct Case {
    const char* text;
    ExprValue want;
  } cases[] = {
      {"1+2", I(3)},
      {"1 + 2 * 3", I(7)},
      {"(1 + 2) * 3", I(9)},
      {"7 / 2", F(3.5)},
      {"6 / 3", F(2.0)},
      {"7 div 2", I(3)},
      {"-7 div 2", I(-3)},
      {"-7 mod 3", I(-1)},
      {"1 + 2.5", F(3.5)},
      {"2 ^ 10", F(1024.0)},
      {"2 ^ 3 ^ 2", F(512.0)},
      {"-2 ^ 2", F(-4.0)},
      {"2 ^ -1", F(0.5)},
      {"- - 3", I(3)},
      {"1 shl 4 + 1", I(17)},
      {"256 shr 4", I(16)},
      {"1.5e3", F(1500.0)},
      {"99999999999999999999", F(1e20)},
      {"'it''s' + ' ' + 'ok'", T("it's ok")},
      {"'abc' < 'abd'", B(true)},
      {"1 = 1.0", B(true)},
      {"2 <> 3", B(true)},
      {"3 >= 3 and 2 < 1", B(false)},
      {"1 < 2 or 1 / 1 = 1", B(true)},
      {"not 1 = 2", B(true)},
      {"not False and True", B(true)},
      {"True xor True", B(false)},
      {"False < True", B(true)},
      {"6 and 3", I(2)},
      {"6 or 3", I(7)},
      {"6 xor 3", I(5)},
      {"not 0", I(-1)},
      {"TRUE", B(true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExprValue got = EvaluateExpression(c.text);
    // Floats are compared exactly, without a tolerance, so a new row needs a result that comes out
    // bit for bit.
    EXPECT_EQ(got, c.want) << Show(got);
  }
}

// The copy rows pin down how a start before 1 uses up the count: start -1 with count 4 covers
// positions -1 to 2, of which only 1 and 2 exist, giving "he". The first iif row would fail with a
// division by zero if both branches were evaluated.
TEST(Expression, Functions) {
  struct Case {
    const char* text;
    ExprValue want;
  } cases[] = {
      {"abs(-3)", I(3)},
      {"abs(-2.5)", F(2.5)},
      {"sqr(4)", I(16)},
      {"min(3, 1.5)", F(1.5)},
      {"max(3, 4)", I(4)},
      {"sqrt(16)", F(4.0)},
      {"ln(exp(2))", F(2.0)},
      {"log(1000)", F(3.0)},
      {"frac(2.75)", F(0.75)},
      {"int(-2.75)", F(-2.0)},
      {"round(2.5)", I(3)},
      {"round(-2.5)", I(-3)},
      {"trunc(-2.7)", I(-2)},
      {"power(2, 0.5) * power(2, 0.5)", F(std::pow(2, 0.5) * std::pow(2, 0.5))},
      {"pi()", F(std::numbers::pi)},
      {"Length('héllo')", I(5)},
      {"copy('héllo', 2, 3)", T("éll")},
      {"copy('hello', 0, 2)", T("h")},
      {"copy('hello', 4, 10)", T("lo")},
      {"copy('hello', 9, 1)", T("")},
      {"copy('hello', -1, 4)", T("he")},
      // Found by hand next to the fuzzer: 1 - start overflowed.
      {"copy('hello', -9223372036854775807, 9223372036854775807)", T("")},
      {"pos('l', 'héllo')", I(3)},
      {"pos('z', 'hello')", I(0)},
      {"uppercase('abc é')", T("ABC é")},
      {"lowercase('ABC')", T("abc")},
      {"trim('  a b  ') + '|' + trimleft(' x ') + '|' + trimright(' y ')", T("a b|x | y")},
      {"stringreplace('a-b-c', '-', '+')", T("a+b+c")},
      {"comparetext('ABC', 'abc')", I(0)},
      {"comparetext('a', 'B')", I(-1)},
      {"iif(1 < 2, 'yes', 1 div 0)", T("yes")},
      {"iif(False, 1, 2)", I(2)},
      {"inttostr(42) + floattostr(0.5) + booltostr(True)", T("420.5True")},
      {"strtoint('-12') + 1", I(-11)},
      {"strtointdef('x', 7)", I(7)},
      {"strtofloat('2.5')", F(2.5)},
      {"strtofloatdef('', 1)", F(1.0)},
      {"strtobool('Yes')", B(true)},
      {"strtobooldef('maybe', False)", B(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExprValue got = EvaluateExpression(c.text);
    EXPECT_EQ(got, c.want) << Show(got);
  }
}

TEST(Expression, Variables) {
  ExpressionVariables vars;
  vars.Set("a", I(21));
  vars.Set("Name", T("kavo"));
  vars.Set("ratio", F(0.5));
  vars.Set("on", B(true));
  // Parsed once and evaluated twice, so the second result, 5 * 2 = 10, shows that variables are
  // looked up at evaluation and not fixed when parsing.
  Expression e("a * 2");
  EXPECT_EQ(e.Evaluate(vars), I(42));
  vars.Set("A", I(5));  // names ignore case: replaces a
  EXPECT_EQ(e.Evaluate(vars), I(10));
  EXPECT_EQ(EvaluateExpression("NAME + '-' + inttostr(a)", vars), T("kavo-5"));
  EXPECT_EQ(EvaluateExpression("iif(on, ratio * a, 0)", vars), F(2.5));
}

// Positions in messages count from 1: "1 +" has three characters, so the missing operand is
// reported at 4.
TEST(Expression, Errors) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {"", "Empty expression"},
      {"1 +", "Syntax error at position 4: operand expected instead of \"end of expression\""},
      {"(1 + 2", "\")\" expected"},
      {"1 2", "unexpected \"2\""},
      {"'open", "unterminated text"},
      {"1 # 2", "unexpected character \"#\""},
      {"and 1", "operand expected instead of \"and\""},
      {"max(1 2)", "\",\" or \")\" expected"},
      {"unknown + 1", "Unknown identifier \"unknown\" at position 1"},
      {"nosuch(1)", "Unknown function \"nosuch\""},
      {"sqrt(1, 2)", "Function sqrt expects 1 argument(s), got 2"},
      {"1 / 0", "Division by zero at position 3"},
      {"1 div 0", "Division by zero"},
      {"1.5 div 2", "cannot be applied to float and integer"},
      {"'a' + 1", "Operator \"+\" at position 5 cannot be applied to text and integer"},
      {"'a' < 1", "cannot be applied to text and integer"},
      {"True + 1", "cannot be applied to boolean and integer"},
      {"-'a'", "cannot be applied to text"},
      {"9223372036854775807 + 1", "Integer overflow"},
      {"sqr(4000000000)", "Integer overflow"},
      {"round(1e300)", "Integer overflow"},
      {"1 shl 64", "Shift count 64 out of range"},
      {"1e9999", "number out of range"},
      {"103e9223372036854775807", "number out of range"},
      {"sqrt(-1)", "Invalid floating point operation"},
      {"ln(0)", "Invalid floating point operation"},
      {"length(5)", "Argument 1 of length must be a text, not integer"},
      {"iif(1, 2, 3)", "Argument 1 of iif must be a boolean"},
      {"strtoint('1x')", "\"1x\" is not a valid integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      EvaluateExpression(c.text);
      // Reached only when evaluation returned normally. It records a failure without leaving the
      // loop, so the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const EExpressionError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message_part));
    }
  }
  // Deep nesting is refused instead of exhausting the stack.
  std::string nested(10000, '(');
  // The parentheses balance, so the text is valid syntax and only its depth can be the reason for
  // the error.
  nested.push_back('1');
  nested.append(10000, ')');
  EXPECT_THROW(EvaluateExpression(nested), EExpressionError);
  std::string negated(10000, '-');
  negated.push_back('1');
  EXPECT_THROW(EvaluateExpression(negated), EExpressionError);
}

// A chain of operators parses in a loop but makes a tree as deep as it is
// long, which evaluating and freeing walk by recursion: long chains are
// refused the same way.
TEST(Expression, LongOperatorChains) {
  // Joins `terms` copies of `term` with one operator fewer: chain(3, "+", "1") gives "1+1+1".
  auto chain = [](size_t terms, std::string_view op, std::string_view term) {
    std::string text(term);
    for (size_t i = 1; i < terms; ++i) text.append(op).append(term);
    return text;
  };
  // Guards the other side of the limit: chains of 900 terms must still evaluate, so lowering the
  // limit too far fails here.
  EXPECT_EQ(EvaluateExpression(chain(900, "+", "1")), I(900));
  EXPECT_EQ(EvaluateExpression(chain(900, " or ", "False")), B(false));
  // "^" nests to the right and the others to the left, so both shapes of tree are covered. The "="
  // chain would fail on types if evaluated, since (1 = 1) = 1 compares a boolean with an integer;
  // expecting the depth message shows that the depth check comes first.
  const struct {
    std::string_view op;
    std::string_view term;
  } cases[] = {{"+", "1"}, {"*", "1"}, {" and ", "True"}, {"^", "1"}, {"-", "-1"}, {"=", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    try {
      EvaluateExpression(chain(1000000, c.op, c.term));
      ADD_FAILURE() << "no error";
    } catch (const EExpressionError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("nested too deeply"));
    }
  }
}

}  // namespace
}  // namespace kavo
