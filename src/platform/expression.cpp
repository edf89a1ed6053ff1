/*
 * Parses and evaluates small formulas over integers, floats, texts and booleans. Lexer hands out
 * tokens one at a time, Parser turns them into a tree of Nodes by recursive descent, and Evaluator
 * walks that tree with the variables of one run. Parsing settles syntax only: unknown names, wrong
 * types and wrong argument counts come up during evaluation, and only in the parts that are
 * reached. Nesting and tree height are bounded while parsing because both evaluating and freeing
 * the tree recurse. Names are lower-cased on both sides, in the lexer and in the variable table,
 * so they match whatever their case.
 */
#include "platform/expression.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/format.h"

namespace kavo {
namespace {

// Parentheses, function calls and unary operators nested in one another.
constexpr int kMaxNesting = 200;
// Levels of the parsed tree, operator chains included.
constexpr int kMaxTreeHeight = 1000;

bool IsIdentStart(char c) { return IsAsciiAlpha(c) || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsAsciiDigit(c); }

// The word operators (and, or, not, div, shl...) have no kind of their own: they arrive as kIdent
// and the parser tells them apart by their text.
enum class Tok { kEnd, kInteger, kFloat, kText, kIdent, kOp, kLParen, kRParen, kComma };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // operator, identifier (lower-cased) or text literal
  // Set for kInteger only; a literal too large for it becomes a kFloat and its value is in number.
  int64_t integer = 0;
  double number = 0;
  size_t pos = 0;  // 1-based column, for messages
};

// The power of ten of the first significant digit of a number literal
// ("digits[.digits][e[+-]digits]"): 0 for 1.5, 2 for 250, -3 for 0.001e0.
int64_t DecimalMagnitude(std::string_view literal) {
  const size_t e = literal.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    // An exponent that ParseDecimal refuses is replaced by the extreme on its side, so that its
    // sign alone decides the result.
    if (!ParseDecimal(digits, exponent)) exponent = digits.starts_with('-') ? INT32_MIN : INT32_MAX;
    // An exponent that reads as a 64-bit number ("1e9223372036854775807")
    // is as far out of any double's range as INT32_MAX is; clamped, adding
    // the digits' position cannot overflow.
    exponent = std::clamp<int64_t>(exponent, INT32_MIN, INT32_MAX);
  }
  const std::string_view mantissa = literal.substr(0, e);
  // Without a point, find gives npos and min turns it into the mantissa's length, as if the point
  // stood after the last digit.
  const size_t point = std::min(mantissa.find('.'), mantissa.size());
  const size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros has no significant digit, whatever its exponent; the lowest value keeps it
  // from ever counting as too large.
  if (first == std::string_view::npos) return INT32_MIN;  // zero
  // For "250" point is 3 and first is 0, giving 2. For "0.001" point is 1 and first is 4, giving
  // -3: the point itself takes one place, so no extra 1 is subtracted on this side.
  const int64_t position = first < point ? static_cast<int64_t>(point - first - 1)
                                         : -static_cast<int64_t>(first - point);
  return position + exponent;
}

[[noreturn]] void SyntaxError(size_t pos, std::string_view what) {
  throw EExpressionError(FormatUtf8("Syntax error at position %: %", pos, what));
}

// Reads the tokens of an expression one at a time: a parser that stops at
// the first error (or at the nesting bound) never reads, nor stores, the
// rest of a long text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Returns the next token, and kEnd again and again once the text is used up. Throws on a
  // character or literal that cannot start or finish a token.
  Token Next() {
    const std::string_view s = text_;
    size_t& i = pos_;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    Token t;
    t.pos = i + 1;
    if (i >= s.size()) return t;
    const char c = s[i];
    if (IsAsciiDigit(c)) {
      size_t start = i;
      while (i < s.size() && IsAsciiDigit(s[i])) ++i;
      bool is_float = false;
      // The point belongs to the number only when a digit follows. "1." therefore reads as the
      // integer 1, and the point then fails as an unexpected character.
      if (i + 1 < s.size() && s[i] == '.' && IsAsciiDigit(s[i + 1])) {
        is_float = true;
        for (++i; i < s.size() && IsAsciiDigit(s[i]);) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t exp = i + 1;
        if (exp < s.size() && (s[exp] == '+' || s[exp] == '-')) ++exp;
        // An "e" without digits after it is left in place: "2e" gives the integer 2 and then the
        // identifier "e", which the parser refuses.
        if (exp < s.size() && IsAsciiDigit(s[exp])) {
          is_float = true;
          for (i = exp; i < s.size() && IsAsciiDigit(s[i]);) ++i;
        }
      }
      const std::string literal(s.substr(start, i - start));
      // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would
      // turn a small integer into a float.
      errno = 0;
      if (!is_float) {
        t.integer = std::strtoll(literal.c_str(), nullptr, 10);
        // 9223372036854775807 is the last literal read as an integer; 9223372036854775808 goes on
        // to the float branch below. A leading minus is a separate token, so -9223372036854775808
        // is a float as well.
        if (errno == ERANGE) is_float = true;  // too large for an integer: a float
      }
      if (is_float) {
        // Read the same whatever the process's locale.
        const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), t.number);
        // from_chars gives the same error for too large and too small and stores no value, so the
        // digits have to tell which it was: 1e400 has magnitude 400 and is refused, 1e-400 has
        // -400 and becomes 0.
        if (ec == std::errc::result_out_of_range) {
          // Too small a number reads as 0, as it always did; too large a
          // one is refused.
          if (DecimalMagnitude(literal) > 0) SyntaxError(t.pos, "number out of range: " + literal);
          t.number = 0;
        }
        t.kind = Tok::kFloat;
      } else {
        t.kind = Tok::kInteger;
      }
    } else if (c == '\'') {
      t.kind = Tok::kText;
      ++i;
      while (true) {
        // The position reported is that of the opening quote, not the end of the text where the
        // scan ran out.
        if (i >= s.size()) SyntaxError(t.pos, "unterminated text");
        if (s[i] == '\'') {
          // A doubled quote stands for one quote inside the text: 'it''s' reads as it's. A single
          // one ends the literal.
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            t.text += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        t.text += s[i++];
      }
    } else if (IsIdentStart(c)) {
      size_t start = i;
      while (i < s.size() && IsIdentChar(s[i])) ++i;
      t.kind = Tok::kIdent;
      t.text = AsciiLowerText(s.substr(start, i - start));
    } else if (c == '(' || c == ')' || c == ',') {
      t.kind = c == '(' ? Tok::kLParen : (c == ')' ? Tok::kRParen : Tok::kComma);
      t.text = std::string(1, c);
      ++i;
    } else if (c == '<' || c == '>') {
      t.kind = Tok::kOp;
      t.text = std::string(1, c);
      ++i;
      // Joins "<=", ">=" and "<>" into one token. "><" stays two, since only "<" may be followed
      // by ">".
      if (i < s.size() && (s[i] == '=' || (c == '<' && s[i] == '>'))) t.text += s[i++];
    } else if (std::string_view("+-*/^=").find(c) != std::string_view::npos) {
      t.kind = Tok::kOp;
      t.text = std::string(1, c);
      ++i;
    } else {
      SyntaxError(t.pos, FormatUtf8("unexpected character \"%\"", std::string_view(&c, 1)));
    }
    return t;
  }

 private:
  // Not a copy: the text must outlive the lexer. Tokens and tree nodes own their strings, so the
  // finished tree no longer needs it.
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// One operation, name or constant of the parsed formula. A node owns its operands through args:
// one for kUnary, two for kBinary, any number for kCall, none for the other kinds. Evaluator
// indexes args relying on this.
struct Expression::Node {
  enum class Kind { kLiteral, kVariable, kUnary, kBinary, kCall };
  Kind kind = Kind::kLiteral;
  // Meaningful for kLiteral only.
  ExprValue value;
  std::string name;  // variable, operator or function (lower-cased)
  std::vector<std::unique_ptr<Node>> args;
  // Column of the token the node came from, kept so that errors during evaluation can point into
  // the text.
  size_t pos = 0;
  // Levels of nodes from this one down to its deepest leaf (1 for a leaf):
  // evaluating and freeing the tree recurse once per level.
  int height = 1;
};

namespace {

using Node = Expression::Node;
using NodePtr = std::unique_ptr<Node>;

// Recursive descent with one token of lookahead. From loosest to tightest the levels are: or/xor,
// and, not, comparisons, + and -, the * group, unary sign, ^, operands. Each level calls the next
// tighter one for its operands, so precedence lies entirely in who calls whom.
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text), current_(lexer_.Next()) {}

  NodePtr ParseAll() {
    // Tested first so that a blank text gets its own message instead of a complaint about a
    // missing operand.
    if (Peek().kind == Tok::kEnd) throw EExpressionError("Empty expression");
    NodePtr root = ParseOr();
    // ParseOr stops at the first token it cannot use, so anything left over is an error: "1 2"
    // fails at the 2.
    if (Peek().kind != Tok::kEnd) SyntaxError(Peek().pos, FormatUtf8("unexpected \"%\"", Describe(Peek())));
    return root;
  }

 private:
  const Token& Peek() const { return current_; }
  // The following token is read before the current one is handed over. A lexical error therefore
  // surfaces one token early, before the parser has judged the token being taken. The result is
  // returned by value; the callers' const references keep it alive to the end of their scope.
  Token Next() { return std::exchange(current_, lexer_.Next()); }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "end of expression";
      case Tok::kInteger:
        return std::to_string(t.integer);
      case Tok::kFloat:
        return DoubleToText(t.number);
      case Tok::kText:
        return "'" + t.text + "'";
      default:
        return t.text;
    }
  }

  bool IsWord(std::string_view word) const { return Peek().kind == Tok::kIdent && Peek().text == word; }
  bool IsOp(std::string_view op) const { return Peek().kind == Tok::kOp && Peek().text == op; }

  static NodePtr MakeBinary(const Token& op, NodePtr left, NodePtr right) {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kBinary;
    node->name = op.text;
    node->pos = op.pos;
    node->args.push_back(std::move(left));
    node->args.push_back(std::move(right));
    SetHeight(*node);
    return node;
  }

  static NodePtr MakeUnary(const Token& op, NodePtr operand) {
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kUnary;
    node->name = op.text;
    node->pos = op.pos;
    node->args.push_back(std::move(operand));
    SetHeight(*node);
    return node;
  }

  // A chain of operators ("1+1+...+1") builds its tree in a loop, one level
  // per operator: bounded here, as the parser's own recursion is by Depth.
  static void SetHeight(Node& node) {
    // Operands are complete by now, so one look at each is enough: in "1+1+1" the inner sum has
    // height 2 and the outer one 3. A chain of 999 operators reaches 1000 and passes, one more is
    // refused.
    for (const NodePtr& arg : node.args) node.height = std::max(node.height, arg->height + 1);
    if (node.height > kMaxTreeHeight) SyntaxError(node.pos, "expression nested too deeply");
  }

  // Counts one level of parser recursion for as long as it is in scope. Every path on which the
  // parser can call itself again has to hold one, or a long run of "(" or "-" could exhaust the
  // stack.
  struct Depth {
    explicit Depth(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxNesting) SyntaxError(parser.Peek().pos, "expression nested too deeply");
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  NodePtr ParseOr() {
    // Parentheses and function arguments come back in through this method, so this one guard
    // bounds both. The outermost expression already counts as one level.
    Depth depth(*this);
    NodePtr left = ParseAnd();
    while (IsWord("or") || IsWord("xor")) {
      const Token& op = Next();
      // Making the tree so far the left operand gives left associativity: a or b xor c is (a or b)
      // xor c.
      left = MakeBinary(op, std::move(left), ParseAnd());
    }
    return left;
  }

  NodePtr ParseAnd() {
    NodePtr left = ParseNot();
    while (IsWord("and")) {
      const Token& op = Next();
      left = MakeBinary(op, std::move(left), ParseNot());
    }
    return left;
  }

  // "not" binds looser than comparisons, unlike the unary signs: not a = b means not (a = b). For
  // the same reason it cannot stand as an operand further down, and "1 + not x" is refused by
  // ParsePrimary.
  NodePtr ParseNot() {
    if (IsWord("not")) {
      Depth depth(*this);
      const Token& op = Next();
      return MakeUnary(op, ParseNot());
    }
    return ParseComparison();
  }

  NodePtr ParseComparison() {
    NodePtr left = ParseAdditive();
    // Chains parse from the left, but 1 < 2 < 3 then compares a boolean with an integer and fails
    // when evaluated.
    while (IsOp("=") || IsOp("<>") || IsOp("<") || IsOp("<=") || IsOp(">") || IsOp(">=")) {
      const Token& op = Next();
      left = MakeBinary(op, std::move(left), ParseAdditive());
    }
    return left;
  }

  NodePtr ParseAdditive() {
    NodePtr left = ParseMultiplicative();
    while (IsOp("+") || IsOp("-")) {
      const Token& op = Next();
      left = MakeBinary(op, std::move(left), ParseMultiplicative());
    }
    return left;
  }

  NodePtr ParseMultiplicative() {
    NodePtr left = ParseUnary();
    while (IsOp("*") || IsOp("/") || IsWord("div") || IsWord("mod") || IsWord("shl") || IsWord("shr")) {
      const Token& op = Next();
      left = MakeBinary(op, std::move(left), ParseUnary());
    }
    return left;
  }

  NodePtr ParseUnary() {
    if (IsOp("-") || IsOp("+")) {
      Depth depth(*this);
      const Token& op = Next();
      // The sign applies to the whole power: -2^2 is -(2^2), that is -4.
      return MakeUnary(op, ParseUnary());
    }
    return ParsePower();
  }

  NodePtr ParsePower() {
    NodePtr base = ParsePrimary();
    if (IsOp("^")) {
      Depth depth(*this);
      const Token& op = Next();
      // Taking the exponent through ParseUnary allows a sign in it (2^-1) and makes the operator
      // right associative: 2^3^2 is 2^(3^2), or 512.
      return MakeBinary(op, std::move(base), ParseUnary());
    }
    return base;
  }

  NodePtr ParsePrimary() {
    const Token& t = Next();
    auto node = std::make_unique<Node>();
    node->pos = t.pos;
    switch (t.kind) {
      case Tok::kInteger:
        node->value = t.integer;
        return node;
      case Tok::kFloat:
        node->value = t.number;
        return node;
      case Tok::kText:
        node->value = t.text;
        return node;
      case Tok::kLParen: {
        // The inner node is returned as it is, so parentheses cost parser depth but add no level
        // to the tree.
        NodePtr inner = ParseOr();
        if (Peek().kind != Tok::kRParen)
          SyntaxError(Peek().pos, FormatUtf8("\")\" expected instead of \"%\"", Describe(Peek())));
        Next();
        return inner;
      }
      case Tok::kIdent:
        // Decided before names are looked at, so a variable called "true" or "false" can never be
        // reached.
        if (t.text == "true" || t.text == "false") {
          node->value = t.text == "true";
          return node;
        }
        if (t.text == "and" || t.text == "or" || t.text == "xor" || t.text == "not" || t.text == "div" ||
            t.text == "mod" || t.text == "shl" || t.text == "shr")
          SyntaxError(t.pos, FormatUtf8("operand expected instead of \"%\"", t.text));
        node->name = t.text;
        // Only the parenthesis separates a call from a variable: pi() is the function, while a
        // bare pi is looked up among the variables.
        if (Peek().kind != Tok::kLParen) {
          node->kind = Node::Kind::kVariable;
          return node;
        }
        node->kind = Node::Kind::kCall;
        Next();
        if (Peek().kind != Tok::kRParen) {
          while (true) {
            // After a comma another argument is required, so "f(1,)" fails in ParsePrimary with
            // the ")" as the unexpected operand.
            node->args.push_back(ParseOr());
            if (Peek().kind == Tok::kComma) {
              Next();
              continue;
            }
            if (Peek().kind != Tok::kRParen)
              SyntaxError(Peek().pos, FormatUtf8("\",\" or \")\" expected instead of \"%\"", Describe(Peek())));
            break;
          }
        }
        // Both ways here, with and without arguments, leave the ")" as the current token.
        Next();
        SetHeight(*node);
        return node;
      default:
        SyntaxError(t.pos, FormatUtf8("operand expected instead of \"%\"", Describe(t)));
    }
  }

  // Must stay declared before current_: members are initialised in this order, and the constructor
  // reads the first token from the lexer.
  Lexer lexer_;
  Token current_;
  int depth_ = 0;
};

// ---------------------------------------------------------------------------
// Evaluation

bool IsNumber(const ExprValue& v) { return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v); }
bool IsInt(const ExprValue& v) { return std::holds_alternative<int64_t>(v); }
// The value must be a number; std::get throws on a text or boolean. Integers beyond 2^53 may lose
// their last digits here.
double AsDouble(const ExprValue& v) {
  return IsInt(v) ? static_cast<double>(std::get<int64_t>(v)) : std::get<double>(v);
}

[[noreturn]] void TypeError(const Node& node, const ExprValue& a, const ExprValue& b) {
  throw EExpressionError(FormatUtf8("Operator \"%\" at position % cannot be applied to % and %", node.name, node.pos,
                                    ExprTypeName(a), ExprTypeName(b)));
}

[[noreturn]] void Overflow(const Node& node) {
  throw EExpressionError(FormatUtf8("Integer overflow in \"%\" at position %", node.name, node.pos));
}

// Turns infinities and NaN into an error, so that 1e308 * 10 or sqrt(-1) does not carry on through
// the rest of the formula.
double Finite(double v, const Node& node) {
  if (!std::isfinite(v))
    throw EExpressionError(FormatUtf8("Invalid floating point operation in \"%\" at position %", node.name, node.pos));
  return v;
}

// UTF-8 characters: byte offset of character `index` (0-based), clamped.
size_t CharOffset(const std::string& s, int64_t index) {
  // Steps over one lead byte and then its continuation bytes (10xxxxxx) per character. For "héllo"
  // and index 2 the result is 3, as the é takes two bytes. A negative index gives 0, one past the
  // end gives the size.
  size_t pos = 0;
  while (index > 0 && pos < s.size()) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    --index;
  }
  return pos;
}

int64_t CharCount(std::string_view s) {
  int64_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// std::string::compare promises only the sign of its result; this reduces it to -1, 0 or 1, which
// comparetext hands to the user.
int Sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// Computes a tree's value bottom up, without changing the tree. It keeps a reference to the
// variables, which must outlive it. The recursion goes as deep as the tree, which the parser has
// limited.
class Evaluator {
 public:
  explicit Evaluator(const ExpressionVariables& variables) : variables_(variables) {}

  ExprValue Eval(const Node& node) {
    switch (node.kind) {
      case Node::Kind::kLiteral:
        return node.value;
      case Node::Kind::kVariable: {
        const ExprValue* v = variables_.Find(node.name);
        if (!v) throw EExpressionError(FormatUtf8("Unknown identifier \"%\" at position %", node.name, node.pos));
        return *v;
      }
      case Node::Kind::kUnary:
        return Unary(node, Eval(*node.args[0]));
      case Node::Kind::kBinary:
        // Both operands are always evaluated, for "and" and "or" too, so x <> 0 and 1 / x > 2
        // still fails for x = 0. Use iif where one side must be skipped. C++ leaves the order of
        // the two calls open, so when both fail either error may be reported.
        return Binary(node, Eval(*node.args[0]), Eval(*node.args[1]));
      case Node::Kind::kCall:
        return Call(node);
    }
    return {};
  }

 private:
  ExprValue Unary(const Node& node, const ExprValue& v) {
    if (node.name == "not") {
      if (auto* b = std::get_if<bool>(&v)) return !*b;
      // On integers "not" flips the bits: not 0 is -1.
      if (auto* i = std::get_if<int64_t>(&v)) return ~*i;
    } else if (node.name == "+") {
      if (IsNumber(v)) return v;
    } else {
      if (auto* i = std::get_if<int64_t>(&v)) {
        // The lowest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour.
        if (*i == std::numeric_limits<int64_t>::min()) Overflow(node);
        return -*i;
      }
      if (auto* d = std::get_if<double>(&v)) return -*d;
    }
    throw EExpressionError(
        FormatUtf8("Operator \"%\" at position % cannot be applied to %", node.name, node.pos, ExprTypeName(v)));
  }

  ExprValue Binary(const Node& node, const ExprValue& a, const ExprValue& b) {
    const std::string& op = node.name;
    if (op == "and" || op == "or" || op == "xor") {
      if (std::holds_alternative<bool>(a) && std::holds_alternative<bool>(b)) {
        const bool x = std::get<bool>(a), y = std::get<bool>(b);
        return op == "and" ? (x && y) : op == "or" ? (x || y) : (x != y);
      }
      // Two integers are combined bit by bit: 6 and 3 is 2. A boolean paired with an integer is a
      // type error.
      if (IsInt(a) && IsInt(b)) {
        const int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
        return op == "and" ? (x & y) : op == "or" ? (x | y) : (x ^ y);
      }
      TypeError(node, a, b);
    }
    if (op == "=" || op == "<>" || op == "<" || op == "<=" || op == ">" || op == ">=") {
      const int c = CompareValues(node, a, b);
      if (op == "=") return c == 0;
      if (op == "<>") return c != 0;
      if (op == "<") return c < 0;
      if (op == "<=") return c <= 0;
      if (op == ">") return c > 0;
      return c >= 0;
    }
    // "+" joins texts only with texts; a text and a number end in the type error below, with no
    // conversion.
    if (op == "+" && std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b))
      return std::get<std::string>(a) + std::get<std::string>(b);
    if (!IsNumber(a) || !IsNumber(b)) TypeError(node, a, b);
    // "/" gives a float even for two integers: 6 / 2 is 3.0, which div or copy then refuses as an
    // integer.
    if (op == "/") {
      if (AsDouble(b) == 0) throw EExpressionError(FormatUtf8("Division by zero at position %", node.pos));
      return Finite(AsDouble(a) / AsDouble(b), node);
    }
    if (op == "^") return Finite(std::pow(AsDouble(a), AsDouble(b)), node);
    if (op == "div" || op == "mod" || op == "shl" || op == "shr") {
      if (!IsInt(a) || !IsInt(b)) TypeError(node, a, b);
      const int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
      if (op == "shl" || op == "shr") {
        // C++ leaves shifts of a 64-bit value by a negative count or by more than 63 undefined.
        if (y < 0 || y > 63)
          throw EExpressionError(FormatUtf8("Shift count % out of range at position %", y, node.pos));
        // Shifting as unsigned makes shr fill with zeros instead of copies of the sign: -1 shr 63
        // is 1.
        return op == "shl" ? static_cast<int64_t>(static_cast<uint64_t>(x) << y)
                           : static_cast<int64_t>(static_cast<uint64_t>(x) >> y);
      }
      if (y == 0) throw EExpressionError(FormatUtf8("Division by zero at position %", node.pos));
      // The quotient would be 2^63, one more than int64_t holds, and C++ leaves both / and %
      // undefined for this pair. The remainder is still 0, so only div fails.
      if (x == std::numeric_limits<int64_t>::min() && y == -1) {
        if (op == "mod") return int64_t{0};
        Overflow(node);
      }
      // Truncates toward zero, and the remainder takes the sign of x: -7 div 2 is -3 and -7 mod 2
      // is -1.
      return op == "div" ? x / y : x % y;
    }
    if (IsInt(a) && IsInt(b)) {
      const int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
      int64_t r = 0;
      bool overflow = op == "+"   ? __builtin_add_overflow(x, y, &r)
                      : op == "-" ? __builtin_sub_overflow(x, y, &r)
                                  : __builtin_mul_overflow(x, y, &r);
      // Integer arithmetic that does not fit is an error; it neither wraps around nor turns into a
      // float.
      if (overflow) Overflow(node);
      return r;
    }
    const double x = AsDouble(a), y = AsDouble(b);
    return Finite(op == "+" ? x + y : op == "-" ? x - y : x * y, node);
  }

  int CompareValues(const Node& node, const ExprValue& a, const ExprValue& b) {
    // Two integers are compared as such, since large neighbours can become equal as doubles. The
    // mixed case below does go through double, so 9007199254740993 = 9007199254740992.0 is true.
    if (IsInt(a) && IsInt(b))
      return Sign(std::get<int64_t>(a) < std::get<int64_t>(b) ? -1 : std::get<int64_t>(a) > std::get<int64_t>(b));
    if (IsNumber(a) && IsNumber(b)) {
      const double x = AsDouble(a), y = AsDouble(b);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    if (std::holds_alternative<std::string>(a) && std::holds_alternative<std::string>(b))
      return Sign(std::get<std::string>(a).compare(std::get<std::string>(b)));
    if (std::holds_alternative<bool>(a) && std::holds_alternative<bool>(b))
      return static_cast<int>(std::get<bool>(a)) - static_cast<int>(std::get<bool>(b));
    TypeError(node, a, b);
  }

  // ---- functions

  void Arity(const Node& node, size_t n) {
    // Has to come before any Arg call, as those index args without a check of their own.
    if (node.args.size() != n)
      throw EExpressionError(FormatUtf8("Function % expects % argument(s), got % (at position %)", node.name, n,
                                        node.args.size(), node.pos));
  }

  [[noreturn]] void ArgType(const Node& node, size_t index, const char* expected, const ExprValue& got) {
    throw EExpressionError(FormatUtf8("Argument % of % must be %, not % (at position %)", index + 1, node.name,
                                      expected, ExprTypeName(got), node.pos));
  }

  ExprValue Arg(const Node& node, size_t index) { return Eval(*node.args[index]); }

  // Takes integers as well and widens them. IntArg is stricter: it refuses a float even when it is
  // whole, such as 2.0.
  double NumberArg(const Node& node, size_t index) {
    ExprValue v = Arg(node, index);
    if (!IsNumber(v)) ArgType(node, index, "a number", v);
    return AsDouble(v);
  }

  int64_t IntArg(const Node& node, size_t index) {
    ExprValue v = Arg(node, index);
    if (!IsInt(v)) ArgType(node, index, "an integer", v);
    return std::get<int64_t>(v);
  }

  std::string TextArg(const Node& node, size_t index) {
    ExprValue v = Arg(node, index);
    if (!std::holds_alternative<std::string>(v)) ArgType(node, index, "a text", v);
    return std::get<std::string>(std::move(v));
  }

  bool BoolArg(const Node& node, size_t index) {
    ExprValue v = Arg(node, index);
    if (!std::holds_alternative<bool>(v)) ArgType(node, index, "a boolean", v);
    return std::get<bool>(v);
  }

  int64_t ToInteger(const Node& node, double v) {
    // The upper bound is 2^63 itself, the first double too large, hence >=; -2^63 still fits,
    // hence a plain < on that side. Converting a value outside these limits would be undefined.
    if (!std::isfinite(v) || v >= 9223372036854775808.0 || v < -9223372036854775808.0) Overflow(node);
    return static_cast<int64_t>(v);
  }

  static std::optional<int64_t> ParseInt(const std::string& s) {
    // strtoll would stop at once on an empty text with *end at the terminator, and the test below
    // would accept it as 0.
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be used up: "42x" and "42 " are refused, while leading blanks pass
    // because strtoll skips them.
    if (errno != 0 || *end != '\0') return std::nullopt;
    return v;
  }

  static std::optional<double> ParseFloat(const std::string& s) {
    // Whatever the process's locale: "2.5" is two and a half.
    double v = 0;
    if (!ParseDecimal(std::string_view(s), v) || !std::isfinite(v)) return std::nullopt;
    return v;
  }

  static std::optional<bool> ParseBool(const std::string& s) {
    const std::string l = AsciiLowerText(s);
    if (l == "true" || l == "yes" || l == "1") return true;
    if (l == "false" || l == "no" || l == "0") return false;
    return std::nullopt;
  }

  // Finds the function by its name, checks the argument count, then evaluates the arguments itself
  // instead of receiving their values. That is what lets iif and the ...def functions leave an
  // argument unevaluated.
  ExprValue Call(const Node& node) {
    const std::string& f = node.name;
    // Numbers
    if (f == "abs" || f == "sqr") {
      Arity(node, 1);
      ExprValue v = Arg(node, 0);
      if (auto* i = std::get_if<int64_t>(&v)) {
        int64_t r;
        if (f == "abs") {
          if (*i == std::numeric_limits<int64_t>::min()) Overflow(node);
          return *i < 0 ? -*i : *i;
        }
        if (__builtin_mul_overflow(*i, *i, &r)) Overflow(node);
        return r;
      }
      if (auto* d = std::get_if<double>(&v)) return f == "abs" ? std::fabs(*d) : Finite(*d * *d, node);
      ArgType(node, 0, "a number", v);
    }
    if (f == "min" || f == "max") {
      Arity(node, 2);
      ExprValue a = Arg(node, 0), b = Arg(node, 1);
      if (!IsNumber(a)) ArgType(node, 0, "a number", a);
      if (!IsNumber(b)) ArgType(node, 1, "a number", b);
      if (IsInt(a) && IsInt(b)) {
        const int64_t x = std::get<int64_t>(a), y = std::get<int64_t>(b);
        return f == "min" ? std::min(x, y) : std::max(x, y);
      }
      return f == "min" ? std::min(AsDouble(a), AsDouble(b)) : std::max(AsDouble(a), AsDouble(b));
    }
    // Functions of one number whose result is a float, including int: int(2.7) is 2.0, whereas
    // trunc(2.7) is the integer 2. ln is the natural logarithm, log the one to base ten.
    static const std::map<std::string, double (*)(double), std::less<>> kMath = {
        {"sqrt", [](double x) { return std::sqrt(x); }},      {"exp", [](double x) { return std::exp(x); }},
        {"ln", [](double x) { return std::log(x); }},         {"log", [](double x) { return std::log10(x); }},
        {"sin", [](double x) { return std::sin(x); }},        {"cos", [](double x) { return std::cos(x); }},
        {"tan", [](double x) { return std::tan(x); }},        {"arctan", [](double x) { return std::atan(x); }},
        {"frac", [](double x) { return x - std::trunc(x); }}, {"int", [](double x) { return std::trunc(x); }},
    };
    if (auto it = kMath.find(f); it != kMath.end()) {
      Arity(node, 1);
      return Finite(it->second(NumberArg(node, 0)), node);
    }
    if (f == "round" || f == "trunc") {
      Arity(node, 1);
      ExprValue v = Arg(node, 0);
      // Integers are returned untouched, because a detour through double would change large ones.
      if (IsInt(v)) return v;
      if (!IsNumber(v)) ArgType(node, 0, "a number", v);
      const double d = std::get<double>(v);
      // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3.
      return ToInteger(node, f == "round" ? std::round(d) : std::trunc(d));
    }
    if (f == "power") {
      Arity(node, 2);
      const double x = NumberArg(node, 0);
      return Finite(std::pow(x, NumberArg(node, 1)), node);
    }
    if (f == "pi") {
      Arity(node, 0);
      return std::numbers::pi;
    }
    // Texts
    if (f == "length") {
      Arity(node, 1);
      return CharCount(TextArg(node, 0));
    }
    if (f == "copy") {
      Arity(node, 3);
      const std::string s = TextArg(node, 0);
      const int64_t start = IntArg(node, 1), count = IntArg(node, 2);
      if (count <= 0) return std::string();
      // Positions count characters from 1; a start before the text is read from the first
      // character, with count adjusted below.
      const size_t from = CharOffset(s, std::max<int64_t>(start, 1) - 1);
      // Characters asked for before the first one use up `count` too:
      // count - (1 - start), written so that no step overflows.
      int64_t wanted = count;
      if (start < 1) {
        // copy('hello', 0, 3) has 2 characters left and gives "he"; with start -2 nothing is left.
        // The sum cannot overflow, since count is positive here and start is not.
        if (count + start <= 1) return std::string();
        wanted = count + start - 1;
      }
      const size_t to = from + CharOffset(s.substr(from), wanted);
      return s.substr(from, to - from);
    }
    if (f == "pos") {
      Arity(node, 2);
      const std::string sub = TextArg(node, 0), s = TextArg(node, 1);
      if (sub.empty()) return int64_t{0};
      const size_t at = s.find(sub);
      // The byte offset is converted to a character position: 'l' in 'héllo' is found at byte 3,
      // after two characters, so the result is 3. 0 means not found.
      return at == std::string::npos ? int64_t{0} : CharCount(std::string_view(s).substr(0, at)) + 1;
    }
    if (f == "lowercase" || f == "uppercase") {
      Arity(node, 1);
      std::string s = TextArg(node, 0);
      for (char& c : s) c = f == "lowercase" ? AsciiLower(c) : AsciiUpper(c);
      return s;
    }
    if (f == "trim" || f == "trimleft" || f == "trimright") {
      Arity(node, 1);
      std::string s = TextArg(node, 0);
      // Control characters count as blanks too. The cast matters where char is signed: the bytes
      // of non-ASCII characters would be negative and be trimmed away.
      auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
      size_t b = 0, e = s.size();
      if (f != "trimright")
        while (b < e && blank(s[b])) ++b;
      if (f != "trimleft")
        while (e > b && blank(s[e - 1])) --e;
      return s.substr(b, e - b);
    }
    if (f == "stringreplace") {
      Arity(node, 3);
      const std::string s = TextArg(node, 0), from = TextArg(node, 1), to = TextArg(node, 2);
      // An empty search text matches everywhere without moving pos forward, so the loop below
      // would never end.
      if (from.empty()) return s;
      std::string out;
      size_t pos = 0, at;
      while ((at = s.find(from, pos)) != std::string::npos) {
        out.append(s, pos, at - pos);
        out += to;
        // Continues after the match in the source, so inserted text is not searched again and
        // matches do not overlap: replacing 'aa' by 'b' in 'aaa' gives 'ba'.
        pos = at + from.size();
      }
      out.append(s, pos);
      return out;
    }
    if (f == "comparetext") {
      Arity(node, 2);
      const std::string a = AsciiLowerText(TextArg(node, 0)), b = AsciiLowerText(TextArg(node, 1));
      return static_cast<int64_t>(Sign(a.compare(b)));
    }
    // Choice
    if (f == "iif") {
      Arity(node, 3);
      // Only the chosen branch is evaluated, so iif(x = 0, 0, 10 / x) works for x = 0. An unknown
      // name or a type error in the other branch goes unnoticed, and the two branches may have
      // different types.
      return BoolArg(node, 0) ? Arg(node, 1) : Arg(node, 2);
    }
    // Conversions
    if (f == "inttostr") {
      Arity(node, 1);
      return std::to_string(IntArg(node, 0));
    }
    if (f == "floattostr") {
      Arity(node, 1);
      return DoubleToText(NumberArg(node, 0));
    }
    if (f == "booltostr") {
      Arity(node, 1);
      return std::string(BoolArg(node, 0) ? "True" : "False");
    }
    if (f == "strtoint" || f == "strtointdef") {
      Arity(node, f == "strtoint" ? 1 : 2);
      const std::string s = TextArg(node, 0);
      if (auto v = ParseInt(s)) return *v;
      // The default is evaluated only when the text does not parse, so a default of the wrong type
      // shows up only then. The float and boolean versions work the same way.
      if (f == "strtointdef") return IntArg(node, 1);
      throw EExpressionError(FormatUtf8("\"%\" is not a valid integer (strtoint at position %)", s, node.pos));
    }
    if (f == "strtofloat" || f == "strtofloatdef") {
      Arity(node, f == "strtofloat" ? 1 : 2);
      const std::string s = TextArg(node, 0);
      if (auto v = ParseFloat(s)) return *v;
      if (f == "strtofloatdef") return NumberArg(node, 1);
      throw EExpressionError(FormatUtf8("\"%\" is not a valid number (strtofloat at position %)", s, node.pos));
    }
    if (f == "strtobool" || f == "strtobooldef") {
      Arity(node, f == "strtobool" ? 1 : 2);
      const std::string s = TextArg(node, 0);
      if (auto v = ParseBool(s)) return *v;
      if (f == "strtobooldef") return BoolArg(node, 1);
      throw EExpressionError(FormatUtf8("\"%\" is not a valid boolean (strtobool at position %)", s, node.pos));
    }
    throw EExpressionError(FormatUtf8("Unknown function \"%\" at position %", f, node.pos));
  }

  const ExpressionVariables& variables_;
};

}  // namespace

const char* ExprTypeName(const ExprValue& value) {
  // The cases follow the order of the alternatives in ExprValue: reordering or extending that
  // variant means changing this switch too.
  switch (value.index()) {
    case 0:
      return "integer";
    case 1:
      return "float";
    case 2:
      return "text";
    default:
      return "boolean";
  }
}

// Setting a name again, in any case, replaces its value.
void ExpressionVariables::Set(std::string_view name, ExprValue value) { values_[AsciiLowerText(name)] = std::move(value); }

// Returns a pointer to the stored value, not a copy, or null for an unknown name, which the
// evaluator reports with its position.
const ExprValue* ExpressionVariables::Find(std::string_view name) const {
  auto it = values_.find(AsciiLowerText(name));
  return it == values_.end() ? nullptr : &it->second;
}

// Throws on a syntax error, so an Expression that was constructed has a complete tree.
Expression::Expression(std::string_view text) : root_(Parser(text).ParseAll()) {}
// Defaulted here and not in the class, because freeing the tree needs the full definition of Node.
Expression::~Expression() = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

// Leaves the tree unchanged, so one Expression can be evaluated many times with different
// variables. It must still own its tree: one that has been moved from must not be evaluated.
ExprValue Expression::Evaluate(const ExpressionVariables& variables) const { return Evaluator(variables).Eval(*root_); }

// Parses the text anew on every call; to evaluate the same formula repeatedly, keep an Expression.
ExprValue EvaluateExpression(std::string_view text, const ExpressionVariables& variables) {
  return Expression(text).Evaluate(variables);
}

}  // namespace kavo
