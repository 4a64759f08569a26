// Tokenizer and recursive-descent parser. Every recursive step goes through
// a nesting counter and every built node through a height check, so text
// nested or chained 100,000 deep ends in a parse error, never a stack
// overflow in the parser, the evaluator or the tree's destructor. Runs of
// `&&`, `||`, `+`/`-`, `*` and of attribute steps are the exception: each
// run is one node however long, so any length parses.
#include "cedar/parser.hpp"

#include "common/codec.hpp"
#include "text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_set>

namespace vesk_cedar {
namespace {

// Carries a message from any depth of the tokenizer or parser straight to parse_policy_set, which
// catches it and returns it as a ParseError.
struct ParseFail {
  std::string message;
};

enum class Tok : std::uint8_t { Ident, Int, Str, Punct, End };

// The text is a view into the policy text, not a copy, so that text must outlive the tokens.
struct Token {
  Tok kind;
  std::string_view text;  // for Str: the raw content between the quotes
  std::size_t offset;
};

// The length in bytes of the white-space character at s[i], 0 when there is
// none: ASCII space, tab, line feed, vertical tab, form feed, carriage
// return, and the other characters Unicode marks White_Space (NEL, no-break
// space, the Ogham space mark, the spaces U+2000 to U+200A, the line and
// paragraph separators, the narrow no-break, medium mathematical and
// ideographic spaces). Zero-width characters and the byte-order mark are
// not white space.
std::size_t space_len(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches none of the bytes tested below, so a multi-byte
  // character cut off by the end of the text is not taken for white space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b0 = at(0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b0 == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (b0 == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (b0 == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (b0 == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits the whole text and closes the list with one End token. Parser::peek and Parser::take rely
// on that token, so the list is never empty.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (std::size_t n = space_len(s, i); n > 0) {
      i += n;
      continue;
    }
    // A comment runs to the end of its line, which a line feed or a carriage
    // return ends, whichever line ending the text was written with.
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
      continue;
    }
    std::size_t start = i;
    if (ident_start(c)) {
      while (i < s.size() && ident_char(s[i])) ++i;
      out.push_back({Tok::Ident, s.substr(start, i - start), start});
    } else if (is_digit(c)) {
      while (i < s.size() && is_digit(s[i])) ++i;
      // Rejects `12ab` as a whole; otherwise it would split into the number 12 and the identifier
      // `ab`.
      if (i < s.size() && ident_start(s[i]))
        throw ParseFail{fmt::format("invalid number at offset {}", start)};
      out.push_back({Tok::Int, s.substr(start, i - start), start});
    } else if (c == '"') {
      // A backslash skips the byte after it too, so `\"` does not close the literal. Escapes are
      // not checked here; unescape decodes them when the parser uses the token.
      ++i;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\') ? 2 : 1;
      // The two-byte skip can carry i beyond the end, hence `>=`: for the three bytes `"a\` i goes
      // 1, 2, 4.
      if (i >= s.size()) throw ParseFail{fmt::format("unterminated string literal at offset {}", start)};
      out.push_back({Tok::Str, s.substr(start + 1, i - start - 1), start});
      ++i;
    } else {
      // Two-character operators are tried first, so `<=` does not become `<` and a stray `=`. A
      // single `=`, `&` or `|` is missing from the list further down and is an error.
      static constexpr std::string_view two[] = {"::", "==", "!=", "<=", ">=", "&&", "||"};
      std::string_view rest = s.substr(i);
      bool matched = false;
      for (auto t : two)
        if (rest.starts_with(t)) {
          out.push_back({Tok::Punct, rest.substr(0, 2), start});
          i += 2;
          matched = true;
          break;
        }
      if (matched) continue;
      if (std::string_view("()[]{},;:.@<>!-+*").find(c) == std::string_view::npos)
        throw ParseFail{fmt::format("unexpected character at offset {}", start)};
      out.push_back({Tok::Punct, rest.substr(0, 1), start});
      ++i;
    }
  }
  out.push_back({Tok::End, {}, s.size()});
  return out;
}

bool reserved(std::string_view w) { return text::is_reserved_word(w); }

// Decodes one UTF-8 scalar at s[i]; advances i.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& i) {
  // The lead byte's high bits give the length, and each later byte adds six bits: C3 A9 gives 3,
  // then 3 * 64 + 0x29 = 0xE9. On failure i stays where it was.
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. It refuses overlong forms:
  // C0 AF decodes to 0x2F, below 0x80, so it fails. Surrogates and values above 0x10FFFF fail as
  // well.
  static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

int hexval(char c) { return brelk::codec::hex_digit_value(c); }

std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) text::append_utf8(out, c);
  return out;
}

// Recursive descent over the finished token list, one method per precedence level: expr, or_expr,
// and_expr, relation, add_expr, mul_expr, unary_expr, member, primary, from loosest to tightest.
// Each method starts at the current token and leaves pos_ on the first token it did not use.
// Errors are thrown as ParseFail, so no method returns a partial result.
class Parser {
 public:
  // The whole text is tokenized before parsing starts, so a bad character near the end is reported
  // ahead of a grammar error near the beginning.
  explicit Parser(std::string_view text) : toks_(tokenize(text)) {}

  PolicySet run() {
    PolicySet set;
    while (peek().kind != Tok::End) {
      Policy p = policy();
      // The id is the policy's position in the text, counted from policy0, so inserting a policy
      // shifts the ids of those after it.
      p.id = fmt::format("policy{}", set.policies.size());
      set.policies.push_back(std::move(p));
    }
    return set;
  }

 private:
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Number of Nest guards alive at the moment, which is the current nesting level.
  std::uint32_t depth_ = 0;

  // Looking beyond the end yields the End token, so callers can look ahead without a bounds check.
  const Token& peek(std::size_t ahead = 0) const {
    return toks_[std::min(pos_ + ahead, toks_.size() - 1)];
  }
  // Never steps past End, which keeps pos_ a valid index. The returned reference stays good after
  // later calls because toks_ is not changed once built.
  const Token& take() {
    const Token& t = toks_[pos_];
    if (t.kind != Tok::End) ++pos_;
    return t;
  }
  bool is_punct(std::string_view p, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Punct && t.text == p;
  }
  bool is_word(std::string_view w, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Ident && t.text == w;
  }
  // Reports the current token, so it has to be called before that token is taken. For a string
  // literal the message shows just a quote mark, not the content.
  [[noreturn]] void unexpected(std::string_view wanted) const {
    const Token& t = peek();
    if (t.kind == Tok::End) throw ParseFail{fmt::format("unexpected end of policy text, expected {}", wanted)};
    throw ParseFail{fmt::format("unexpected token `{}` at offset {}, expected {}",
                           t.kind == Tok::Str ? "\"" : t.text, t.offset, wanted)};
  }
  void expect_punct(std::string_view p) {
    if (!is_punct(p)) unexpected(fmt::format("`{}`", p));
    take();
  }
  void expect_word(std::string_view w) {
    if (!is_word(w)) unexpected(fmt::format("`{}`", w));
    take();
  }
  std::string_view ident() {
    if (peek().kind != Tok::Ident) unexpected("an identifier");
    return take().text;
  }
  // An attribute name written bare (after `.` or `has`, or as a record key):
  // any identifier but a reserved word.
  std::string attr_ident() {
    std::string_view name = ident();
    if (reserved(name)) throw ParseFail{fmt::format("`{}` is a reserved word; quote it as [\"{}\"]", name, name)};
    return std::string(name);
  }
  // Decodes the raw token in plain mode, where `\*` is an error, and stores the result as UTF-8.
  std::string string_lit() {
    if (peek().kind != Tok::Str) unexpected("a string literal");
    auto r = unescape(take().text, false, nullptr);
    if (!r) throw ParseFail{r.error().message};
    return to_utf8(*r);
  }

  // Scope guard for one nesting level. It must live as long as the recursion it counts. If the
  // constructor throws, the destructor does not run and depth_ stays raised, which has no effect
  // because the parse ends there.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxParseNesting)
        throw ParseFail{fmt::format(
            "policy text nests brackets, `if`s and calls deeper than {} levels (the parser's nesting bound)",
            kMaxParseNesting)};
    }
    ~Nest() { --p.depth_; }
  };

  // Builds an inner node and sets its height to one more than its tallest child: children of
  // heights 1 and 3 give 4, and no children give 1.
  static ExprPtr node(Op op, std::vector<ExprPtr> kids) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    std::uint32_t h = 0;
    for (const auto& k : kids) h = std::max(h, k->height);
    e->height = h + 1;
    e->kids = std::move(kids);
    // The nesting count alone does not bound the tree. In `a.isIpv4().isIpv4()` each call returns
    // to the same nesting level yet wraps the tree once more, so a long chain is stopped here.
    if (e->height > kMaxExprHeight)
      throw ParseFail{fmt::format("expression tree taller than {} levels (the bound on expression height)",
                             kMaxExprHeight)};
    return e;
  }
  static ExprPtr binary(Op op, ExprPtr a, ExprPtr b) {
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(a));
    kids.push_back(std::move(b));
    return node(op, std::move(kids));
  }
  static ExprPtr unary(Op op, ExprPtr a) {
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(a));
    return node(op, std::move(kids));
  }
  static ExprPtr literal(Value v) {
    auto e = std::make_unique<Expr>();
    e->op = Op::Lit;
    e->lit = std::move(v);
    return e;
  }

  // Path: IDENT { "::" IDENT }, stopping before "::" followed by a string.
  std::string path() {
    std::string_view first = ident();
    if (reserved(first)) throw ParseFail{fmt::format("`{}` is a reserved word", first)};
    std::string out(first);
    while (is_punct("::") && peek(1).kind == Tok::Ident) {
      take();
      std::string_view part = take().text;
      if (reserved(part)) throw ParseFail{fmt::format("`{}` is a reserved word", part)};
      out += "::";
      out += part;
    }
    return out;
  }
  // Needs both `::` and a string next, since path() stops before that pair. In `A::B::"x"` the
  // type is `A::B` and the id is `x`.
  EntityUid entity_ref() {
    std::string type = path();
    if (!is_punct("::") || peek(1).kind != Tok::Str) unexpected("an entity reference `Type::\"id\"`");
    take();
    return EntityUid{std::move(type), string_lit()};
  }

  // Reads one policy in fixed order: annotations, effect, the three scopes, any conditions, then
  // `;`. The id is left for run() to fill in.
  Policy policy() {
    Policy p;
    while (is_punct("@")) {
      take();
      Annotation a;
      // Uses ident() rather than attr_ident(), so a reserved word is accepted as an annotation
      // key.
      a.key = std::string(ident());
      if (is_punct("(")) {
        take();
        a.value = string_lit();
        // Tells `@key("")` apart from a bare `@key`.
        a.has_value = true;
        expect_punct(")");
      }
      for (const auto& prev : p.annotations)
        if (prev.key == a.key) throw ParseFail{fmt::format("duplicate annotation @{}", a.key)};
      p.annotations.push_back(std::move(a));
    }
    std::string_view eff = ident();
    if (eff == "permit") p.effect = Effect::Permit;
    else if (eff == "forbid") p.effect = Effect::Forbid;
    else throw ParseFail{fmt::format("expected `permit` or `forbid`, found `{}`", eff)};
    expect_punct("(");
    expect_word("principal");
    p.principal = scope(false);
    expect_punct(",");
    expect_word("action");
    p.action = scope(true);
    expect_punct(",");
    expect_word("resource");
    p.resource = scope(false);
    // Looks at two tokens, so a comma is dropped just when `)` follows; any other comma is left
    // for expect_punct to report.
    if (is_punct(",") && is_punct(")", 1)) take();  // a trailing comma is allowed
    expect_punct(")");
    // `when` and `unless` may be mixed and repeated in any order, and the conditions keep their
    // text order.
    while (is_word("when") || is_word("unless")) {
      Condition c;
      c.is_when = take().text == "when";
      expect_punct("{");
      if (is_punct("}")) throw ParseFail{"empty condition body"};
      c.body = expr();
      expect_punct("}");
      p.conditions.push_back(std::move(c));
    }
    expect_punct(";");
    return p;
  }

  // Reads what follows `principal`, `action` or `resource`. With no operator the default-built
  // constraint is returned and the caller checks the next token. The action flag allows a
  // bracketed list after `in`, forbids `is`, and demands action types.
  ScopeConstraint scope(bool action) {
    ScopeConstraint s;
    auto check_action = [&](const EntityUid& u) {
      // Action scopes name actions only: a `User::"x"` there is a policy bug.
      if (action && !text::is_action_type(u.type))
        throw ParseFail{fmt::format("the action scope needs an entity of type Action, not {}", u.type)};
    };
    if (is_punct("==")) {
      take();
      s.kind = ScopeConstraint::Kind::Eq;
      s.entity = entity_ref();
      check_action(s.entity);
    } else if (is_word("in")) {
      take();
      if (action && is_punct("[")) {
        take();
        s.kind = ScopeConstraint::Kind::InList;
        // Accepts an empty list and a trailing comma; the same loop shape serves call arguments,
        // sets and records below.
        while (!is_punct("]")) {
          s.entities.push_back(entity_ref());
          check_action(s.entities.back());
          if (!is_punct(",")) break;
          take();
        }
        expect_punct("]");
      } else {
        s.kind = ScopeConstraint::Kind::In;
        s.entity = entity_ref();
        check_action(s.entity);
      }
    } else if (is_word("is")) {
      if (action) throw ParseFail{"`is` is not allowed in the action scope"};
      take();
      s.entity_type = path();
      s.kind = ScopeConstraint::Kind::Is;
      if (is_word("in")) {
        take();
        s.kind = ScopeConstraint::Kind::IsIn;
        s.entity = entity_ref();
      }
    }
    return s;
  }

  ExprPtr expr() {
    // Counts every expr() call, so parentheses and the parts of an `if` need no guard of their
    // own. Each `else if` goes one level deeper.
    Nest nest(*this);
    if (is_word("if")) {
      take();
      std::vector<ExprPtr> kids;
      kids.push_back(expr());
      expect_word("then");
      kids.push_back(expr());
      expect_word("else");
      kids.push_back(expr());
      return node(Op::If, std::move(kids));
    }
    return or_expr();
  }

  // A run of `||` (or `&&`) is one node holding every operand in text
  // order, so that however long the run, the tree grows by one level only.
  ExprPtr or_expr() { return chain(Op::Or, "||", &Parser::and_expr); }
  ExprPtr and_expr() { return chain(Op::And, "&&", &Parser::relation); }

  // Parses operand { sep operand }. A lone operand is returned as it is, without a wrapper node,
  // so plain expressions gain no height. `a && b && c` gives one And node with three children.
  ExprPtr chain(Op op, std::string_view sep, ExprPtr (Parser::*operand)()) {
    ExprPtr first = (this->*operand)();
    if (!is_punct(sep)) return first;
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(first));
    while (is_punct(sep)) {
      take();
      kids.push_back((this->*operand)());
    }
    return node(op, std::move(kids));
  }

  // Takes at most one relation, so relations do not chain: in `a == b == c` the second `==` is
  // left over and the caller rejects it as an unexpected token.
  ExprPtr relation() {
    ExprPtr left = add_expr();
    static constexpr std::pair<std::string_view, Op> rel[] = {
        {"==", Op::Eq}, {"!=", Op::Ne}, {"<", Op::Lt}, {"<=", Op::Le}, {">", Op::Gt}, {">=", Op::Ge}};
    // Punctuation is compared as a whole token, so the order of `<` and `<=` in the table does not
    // matter.
    for (auto [text, op] : rel)
      if (is_punct(text)) {
        take();
        return binary(op, std::move(left), add_expr());
      }
    if (is_word("in")) {
      take();
      return binary(Op::In, std::move(left), add_expr());
    }
    if (is_word("has")) {
      take();
      std::string attr;
      // One name is read, bare or quoted. In `x has a.b` the `.b` is left over and ends in an
      // error.
      if (peek().kind == Tok::Ident) attr = attr_ident();
      else if (peek().kind == Tok::Str) attr = string_lit();
      else unexpected("an attribute name after `has`");
      ExprPtr e = unary(Op::Has, std::move(left));
      e->name = std::move(attr);
      return e;
    }
    if (is_word("like")) {
      take();
      if (peek().kind != Tok::Str) unexpected("a pattern string after `like`");
      std::vector<PatternElem> pattern;
      // Pattern mode fills the element list, which keeps wildcards apart from literal stars. The
      // returned string lacks the wildcards, so it serves just for the error check.
      auto r = unescape(take().text, true, &pattern);
      if (!r) throw ParseFail{r.error().message};
      ExprPtr e = unary(Op::Like, std::move(left));
      e->pattern = std::move(pattern);
      return e;
    }
    if (is_word("is")) {
      take();
      std::string type = path();
      ExprPtr e;
      // `x is T in e` becomes a single Is node with two children and is_in set; without `in` there
      // is one child. The type name goes in e->name either way.
      if (is_word("in")) {
        take();
        e = binary(Op::Is, std::move(left), add_expr());
        e->is_in = true;
      } else {
        e = unary(Op::Is, std::move(left));
      }
      e->name = std::move(type);
      return e;
    }
    return left;
  }

  // A run of `+` and `-` is one node holding the operands in text order and
  // the operator before each; a run of `*` likewise, like `&&` above.
  ExprPtr add_expr() {
    ExprPtr first = mul_expr();
    if (!is_punct("+") && !is_punct("-")) return first;
    std::vector<ExprPtr> kids;
    // steps[i] stands between kids[i] and kids[i + 1], so there is one step fewer than operands:
    // `a - b + c` gives kids a, b, c and steps Sub, Add.
    std::vector<Op> steps;
    kids.push_back(std::move(first));
    while (is_punct("+") || is_punct("-")) {
      steps.push_back(take().text == "+" ? Op::Add : Op::Sub);
      kids.push_back(mul_expr());
    }
    // The node is tagged Add even when the run holds nothing but `-`; the operators must be read
    // from steps.
    ExprPtr e = node(Op::Add, std::move(kids));
    e->steps = std::move(steps);
    return e;
  }

  ExprPtr mul_expr() { return chain(Op::Mul, "*", &Parser::unary_expr); }

  ExprPtr unary_expr() {
    std::vector<Op> ops;
    while (is_punct("!") || is_punct("-")) {
      // Checked before taking the next operator, so `!!!!x` passes and a fifth `!` fails.
      if (ops.size() == 4) throw ParseFail{"more than four unary operators in a row"};
      Op op = take().text == "!" ? Op::Not : Op::Neg;
      // A run of prefix operators is all `!` or all `-`; `!-x` needs brackets.
      if (!ops.empty() && ops.back() != op) throw ParseFail{"`!` and `-` cannot follow each other; add brackets"};
      ops.push_back(op);
    }
    ExprPtr e;
    // `-` right before a bare integer literal is part of the literal, which
    // is how -9223372036854775808 is written.
    if (!ops.empty() && ops.back() == Op::Neg && peek().kind == Tok::Int && !is_punct(".", 1) &&
        !is_punct("[", 1)) {
      // Only the innermost minus joins the literal: `--5` is Neg over the literal -5. When `.` or
      // `[` follows the number, the minus stays an operator and applies to the result of the whole
      // member expression.
      ops.pop_back();
      e = literal(Value{int_literal(take().text, true)});
    } else {
      e = member();
    }
    while (!ops.empty()) {
      e = unary(ops.back(), std::move(e));
      ops.pop_back();
    }
    return e;
  }

  // Takes the digits without their sign and reads them unsigned, because the magnitude
  // 9223372036854775808 is valid after a minus but does not fit a signed 64-bit integer. Longer
  // numbers fail in from_chars itself.
  static std::int64_t int_literal(std::string_view digits, bool negative) {
    std::uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    constexpr std::uint64_t max_pos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (ec != std::errc() || ptr != digits.data() + digits.size() || v > max_pos + (negative ? 1 : 0))
      throw ParseFail{fmt::format("integer literal {}{} does not fit in 64 bits", negative ? "-" : "", digits)};
    // The smallest value is returned directly, since its magnitude cannot be negated as a signed
    // number. For other input, such as 5, the cast and the negation both fit.
    if (negative) return v == max_pos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v);
    return static_cast<std::int64_t>(v);
  }

  // Takes no Nest guard itself, so callers hold one around it.
  std::vector<ExprPtr> call_args() {
    expect_punct("(");
    std::vector<ExprPtr> args;
    while (!is_punct(")")) {
      args.push_back(expr());
      if (!is_punct(",")) break;
      take();
    }
    expect_punct(")");
    return args;
  }

  // Consecutive attribute steps (`.a`, `["a"]`) become one node over their
  // base; a method call ends the run and becomes the base of the next.
  ExprPtr member() {
    ExprPtr e = primary();
    std::vector<std::string> steps;
    // Wraps the attribute names gathered so far in one GetAttr node. `a.b["c"].contains(x).d`
    // becomes GetAttr [b, c] over a, then Contains, then GetAttr [d]. The clear() makes the
    // moved-from vector usable for the next run.
    auto close_run = [&] {
      if (steps.empty()) return;
      e = unary(Op::GetAttr, std::move(e));
      e->keys = std::move(steps);
      steps.clear();
    };
    for (;;) {
      if (is_punct(".")) {
        take();
        // A name is a method only when `(` follows, so `x.contains` without brackets reads an
        // attribute. The open run is closed first, because the receiver must include the steps
        // before the call.
        if (peek().kind == Tok::Ident && is_punct("(", 1)) {
          close_run();
          e = method(std::string(take().text), std::move(e));
          continue;
        }
        steps.push_back(attr_ident());
      } else if (is_punct("[")) {
        take();
        steps.push_back(string_lit());
        expect_punct("]");
      } else {
        close_run();
        return e;
      }
    }
  }

  ExprPtr method(std::string name, ExprPtr receiver) {
    struct M {
      std::string_view name;
      Op op;
      std::size_t args;
    };
    static constexpr M methods[] = {
        {"contains", Op::Contains, 1}, {"containsAll", Op::ContainsAll, 1},
        {"containsAny", Op::ContainsAny, 1}, {"isIpv4", Op::Method, 0},
        {"isIpv6", Op::Method, 0}, {"isLoopback", Op::Method, 0},
        {"isMulticast", Op::Method, 0}, {"isInRange", Op::Method, 1},
        {"lessThan", Op::Method, 1}, {"lessThanOrEqual", Op::Method, 1},
        {"greaterThan", Op::Method, 1}, {"greaterThanOrEqual", Op::Method, 1}};
    const M* m = nullptr;
    for (const auto& c : methods)
      if (c.name == name) m = &c;
    if (m == nullptr) throw ParseFail{fmt::format("`{}` is not a known method", name)};
    // The receiver is child 0 and the arguments follow, which is why the count check below adds
    // one.
    std::vector<ExprPtr> kids;
    kids.push_back(std::move(receiver));
    {
      Nest nest(*this);
      for (auto& a : call_args()) kids.push_back(std::move(a));
    }
    // Set methods take one argument, checked here; extension methods check
    // theirs when evaluated, as extension calls do.
    if (m->op != Op::Method && kids.size() != m->args + 1)
      throw ParseFail{fmt::format("method `{}` takes {} argument(s), got {}", name, m->args, kids.size() - 1)};
    ExprPtr e = node(m->op, std::move(kids));
    // These methods share one Op, so the name is what tells them apart later; the set methods have
    // an Op each.
    if (m->op == Op::Method) e->name = std::move(name);
    return e;
  }

  ExprPtr primary() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::Int: return literal(Value{int_literal(take().text, false)});
      case Tok::Str: return literal(Value{string_lit()});
      // unexpected() does not return, so this case does not fall through to Punct.
      case Tok::End: unexpected("an expression");
      case Tok::Punct: break;
      case Tok::Ident: {
        if (t.text == "true" || t.text == "false") return literal(Value{take().text == "true"});
        static constexpr std::pair<std::string_view, Var> vars[] = {
            {"principal", Var::Principal}, {"action", Var::Action},
            {"resource", Var::Resource}, {"context", Var::Context}};
        // A variable name followed by `::` is not the variable; it goes on to path() as the start
        // of a type name.
        for (auto [w, v] : vars)
          if (t.text == w && !is_punct("::", 1)) {
            take();
            auto e = std::make_unique<Expr>();
            e->op = Op::Var;
            e->var = v;
            return e;
          }
        std::string name = path();
        if (is_punct("::") && peek(1).kind == Tok::Str) {
          take();
          return literal(Value{EntityUid{std::move(name), string_lit()}});
        }
        // Only the function name is checked here, so a wrong number of arguments still parses.
        if (is_punct("(")) {
          if (name != "ip" && name != "decimal") throw ParseFail{fmt::format("`{}` is not a known function", name)};
          std::vector<ExprPtr> args;
          {
            Nest nest(*this);
            args = call_args();
          }
          ExprPtr e = node(Op::ExtCall, std::move(args));
          e->name = std::move(name);
          return e;
        }
        throw ParseFail{fmt::format("unknown identifier `{}`", name)};
      }
    }
    // Brackets leave no node behind; they only steer the grouping, and expr() counts the level.
    if (is_punct("(")) {
      take();
      ExprPtr e = expr();
      expect_punct(")");
      return e;
    }
    if (is_punct("[")) {
      take();
      // Comes on top of the guard in expr(), so each bracket level costs two: in `[[1]]` the
      // innermost expr() runs at level 5 when the outer one is at level 1.
      Nest nest(*this);
      std::vector<ExprPtr> items;
      while (!is_punct("]")) {
        items.push_back(expr());
        if (!is_punct(",")) break;
        take();
      }
      expect_punct("]");
      return node(Op::SetLit, std::move(items));
    }
    if (is_punct("{")) {
      take();
      Nest nest(*this);
      std::vector<ExprPtr> items;
      // Runs parallel to items: keys[i] names the value items[i], so both must grow together.
      std::vector<std::string> keys;
      std::unordered_set<std::string> seen;
      while (!is_punct("}")) {
        std::string key;
        if (peek().kind == Tok::Ident) key = attr_ident();
        else if (peek().kind == Tok::Str) key = string_lit();
        else unexpected("a record key");
        // Keys are compared after decoding, so `a`, `"a"` and `"\x61"` count as the same key.
        if (!seen.insert(key).second)
          throw ParseFail{fmt::format("duplicate key \"{}\" in record literal", key)};
        expect_punct(":");
        items.push_back(expr());
        keys.push_back(std::move(key));
        if (!is_punct(",")) break;
        take();
      }
      expect_punct("}");
      ExprPtr e = node(Op::RecordLit, std::move(items));
      e->keys = std::move(keys);
      return e;
    }
    unexpected("an expression");
  }
};

}  // namespace

// Decodes the raw text between the quotes. In pattern mode an unescaped `*` is a wildcard: it goes
// to out_pattern but not into the returned string. The pattern `a*\*` yields the elements a,
// wildcard, literal star, and returns `a*`. Elements are appended to out_pattern, and on an error
// those already added stay there.
std::expected<std::u32string, ParseError> unescape(std::string_view raw, bool pattern,
                                                   std::vector<PatternElem>* out_pattern) {
  std::u32string out;
  std::size_t i = 0;
  auto emit = [&](char32_t c, bool wildcard) {
    if (out_pattern != nullptr) out_pattern->push_back({wildcard, c});
    if (!wildcard) out.push_back(c);
  };
  while (i < raw.size()) {
    if (raw[i] != '\\') {
      auto cp = next_scalar(raw, i);
      if (!cp) return std::unexpected(ParseError{"string literal is not valid UTF-8"});
      emit(*cp, pattern && *cp == U'*');
      continue;
    }
    // The tokenizer never hands over such text, because it skips the byte after a backslash; the
    // check keeps other callers from reading past the end.
    if (i + 1 >= raw.size()) return std::unexpected(ParseError{"string literal ends in a lone backslash"});
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'n': emit(U'\n', false); break;
      case 'r': emit(U'\r', false); break;
      case 't': emit(U'\t', false); break;
      case '0': emit(U'\0', false); break;
      case '\\': emit(U'\\', false); break;
      case '\'': emit(U'\'', false); break;
      case '"': emit(U'"', false); break;
      case '*':
        if (!pattern) return std::unexpected(ParseError{"the escape \\* is only allowed in a `like` pattern"});
        emit(U'*', false);
        break;
      case 'x': {
        if (i + 2 > raw.size() || hexval(raw[i]) < 0 || hexval(raw[i + 1]) < 0)
          return std::unexpected(ParseError{"invalid \\x escape in string literal"});
        int v = hexval(raw[i]) * 16 + hexval(raw[i + 1]);
        if (v > 0x7F) return std::unexpected(ParseError{"\\x escape above \\x7F in string literal"});
        // A star given by its code is a wildcard in a pattern, as a bare one is; only `\*` makes a
        // literal star.
        emit(static_cast<char32_t>(v), pattern && v == '*');
        i += 2;
        break;
      }
      case 'u': {
        if (i >= raw.size() || raw[i] != '{') return std::unexpected(ParseError{"invalid \\u escape in string literal"});
        std::size_t j = i + 1;
        char32_t v = 0;
        std::size_t n = 0;
        while (j < raw.size() && raw[j] != '}' && n < 7) {
          int h = hexval(raw[j]);
          if (h < 0) return std::unexpected(ParseError{"invalid \\u escape in string literal"});
          v = v * 16 + static_cast<char32_t>(h);
          ++j;
          ++n;
        }
        if (j >= raw.size() || raw[j] != '}' || n == 0 || n > 6 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
          return std::unexpected(ParseError{"invalid \\u escape in string literal"});
        emit(v, pattern && v == U'*');
        // Continues after the closing brace.
        i = j + 1;
        break;
      }
      default:
        return std::unexpected(ParseError{fmt::format("unknown escape \\{} in string literal", e)});
    }
  }
  return out;
}

// Returns either the complete set or the first error met; policies parsed before the error are
// dropped. Empty text gives an empty set. The text has to stay alive during the call, because the
// tokens point into it.
std::expected<PolicySet, ParseError> parse_policy_set(std::string_view text) {
  try {
    Parser p(text);
    return p.run();
  } catch (const ParseFail& f) {
    return std::unexpected(ParseError{f.message});
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"out of memory while parsing policy text"});
  }
}

}  // namespace vesk_cedar
