/*
 * Holds three tables of ABNF texts, each paired with the output expected for it: the tokens
 * scanned, the messages reported, or the word sequences a compiled grammar accepts. Each accessor
 * builds its table on the first call, in a function-local static, and hands out the same vector
 * afterwards, so they can be called in any order. MessageCases takes its oversized texts from
 * Long, which builds them with Repeated. Entries are filled by position, so their values must
 * follow the field order of the case structs. Grammar texts travel as C strings and therefore end
 * at their first NUL byte.
 */
#include "speech/grammar/internal/abnf/testing/abnf_cases.h"

#include <string>
#include <vector>

namespace speech {
namespace abnf_testing {
namespace {

// Three copies of "(" give "((("; a count of zero or less gives an empty string.
std::string Repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// Texts too long to write out: nesting beyond and at the depth limit, and
// numbers too large for a float.
const char* Long(int which) {
  // MessageCases picks these by position, 0 to 3, so a new text belongs at the end. "$a = " fills
  // columns 0 to 4, so the 257th "(" of text 0 stands at column 5 + 256 = 261, which its expected
  // message names; text 1 stops at exactly 256 levels. Fifty nines are about 1e50, beyond the
  // float maximum of about 3.4e38. The weight of text 2 spans columns 5 to 58 with its slashes,
  // and the digits of text 3 span 10 to 59, so a changed count here also changes expected
  // locations.
  static const auto* texts = new std::vector<std::string>{
      "$a = " + Repeated("(", 300) + "b" + Repeated(")", 300) + ";",
      "$a = " + Repeated("[", 256) + "b" + Repeated("]", 256) + ";",
      "$a = /" + Repeated("9", 50) + ".0/ b;",
      "$a = b<+ /" + Repeated("9", 50) + "/>;",
  };
  // The cases keep this bare pointer, so the strings must neither change nor be freed; the vector
  // is const and stays allocated until the process ends. operator[] makes no range check, so only
  // positions listed above may be passed.
  return (*texts)[which].c_str();
}

}  // namespace

// Each expected line is one token: its numeric code, its text where it has one, and its location.
// Lines count from 1 and columns from 0, the last column included, so "bb" after a newline and two
// spaces is 2.2-3, and a token of one column shows no range. A token that crosses lines names both
// ends, as in 1.0-2.10. References show directory, file, rule and full id between bars:
// `$dir/g.abnf#top` gives dir, g.abnf, top and g.abnf#top, so the id leaves the directory out.
// Each case closes with a line of code 0.
const std::vector<TokenCase>& TokenCases() {
  // Context decides how text is cut. Outside a repeat "3d" is one word, but "<3d" yields "3" at
  // column 16 and "d" at 17, and within a repeat a double quote opens no string, so `"x` is a
  // plain word. The keyword tag-semantics counts only at the start of a line, though spaces may
  // precede it: two spaces, 13 characters and one space put `<literal>` at columns 16 to 24.
  // Quotes belong to the location but not to the text, so the 11 characters of hello world span 0
  // to 12. Escapes stay as written.
  static const auto* cases = new std::vector<TokenCase>{
      {"rule names and references",
       "$a-b_c $a/b $g.abnf#top $dir/g.abnf#top",
       "268 [|g|a-b_c|g#a-b_c] g:1.0-5\n"
       "268 [|g|a|g#a] g:1.7-8\n"
       "275 g:1.9\n"
       "266 'b' g:1.10\n"
       "269 [|g.abnf|top|g.abnf#top] g:1.12-22\n"
       "269 [dir|g.abnf|top|g.abnf#top] g:1.24-38\n"
       "0 g:1.24-38\n"},
      {"bad references",
       "$g# $#top $# $ $x.y#a#b! $dir/#top",
       "259 'g#' g:1.0-2\n"
       "259 '#top' g:1.4-8\n"
       "259 '#' g:1.10-11\n"
       "259 '' g:1.13\n"
       "259 'x.y#a#b!' g:1.15-23\n"
       "259 'dir/#' g:1.25-30\n"
       "266 'top' g:1.31-33\n"
       "0 g:1.31-33\n"},
      {"repeat with a range and a probability",
       "<0-5 /0.3/>",
       "277 g:1.0\n"
       "263 '0' g:1.1\n"
       "271 g:1.2\n"
       "263 '5' g:1.3\n"
       "275 g:1.5\n"
       "264 '0.3' g:1.6-8\n"
       "275 g:1.9\n"
       "284 g:1.10\n"
       "0 g:1.10\n"},
      {"numbers inside and outside a repeat",
       "3 3.5 3. .5 3d <3d .5 . x> .",
       "263 '3' g:1.0\n"
       "264 '3.5' g:1.2-4\n"
       "264 '3.' g:1.6-7\n"
       "264 '.5' g:1.9-10\n"
       "266 '3d' g:1.12-13\n"
       "277 g:1.15\n"
       "263 '3' g:1.16\n"
       "266 'd' g:1.17\n"
       "264 '.5' g:1.19-20\n"
       "266 '.' g:1.22\n"
       "266 'x' g:1.24\n"
       "284 g:1.25\n"
       "266 '.' g:1.27\n"
       "0 g:1.27\n"},
      {"runs inside a repeat",
       "<*x \"x <x ;x *>",
       "277 g:1.0\n"
       "266 '*x' g:1.1-2\n"
       "266 '\"x' g:1.4-5\n"
       "266 '<x' g:1.7-8\n"
       "266 ';x' g:1.10-11\n"
       "272 g:1.13\n"
       "284 g:1.14\n"
       "0 g:1.14\n"},
      {"keywords and words by longest match",
       "public private publicity external externals -x - * + ? / ; = | ( ) [ ] > }",
       "262 'public' g:1.0-5\n"
       "262 'private' g:1.7-13\n"
       "266 'publicity' g:1.15-23\n"
       "278 g:1.25-32\n"
       "266 'externals' g:1.34-42\n"
       "266 '-x' g:1.44-45\n"
       "271 g:1.47\n"
       "272 g:1.49\n"
       "273 g:1.51\n"
       "274 g:1.53\n"
       "275 g:1.55\n"
       "279 g:1.57\n"
       "276 g:1.59\n"
       "270 g:1.61\n"
       "282 g:1.63\n"
       "283 g:1.65\n"
       "280 g:1.67\n"
       "281 g:1.69\n"
       "284 g:1.71\n"
       "285 g:1.73\n"
       "0 g:1.73\n"},
      {"include and tag-semantics only at the beginning of a line",
       "a #include \"x\" tag-semantics \"y\"\n  tag-semantics <literal>\n",
       "266 'a' g:1.0\n"
       "266 '#include' g:1.2-9\n"
       "266 'x' g:1.11-13\n"
       "266 'tag-semantics' g:1.15-27\n"
       "266 'y' g:1.29-31\n"
       "267 'literal' g:2.16-24\n"
       "0 g:2.16-3.0\n"},
      {"tag with nested braces and a quoted brace",
       "{ a {b} \"c}\" }",
       "265 ' a {b} \"c}\" ' g:1.0-13\n"
       "0 g:1.0-13\n"},
      {"tag keeps comments and newlines",
       "{ // x\ny /* z */ }",
       "265 ' // x\n"
       "y /* z */ ' g:1.0-2.10\n"
       "0 g:1.0-2.10\n"},
      {"quoted string",
       "\"hello world\" \"a\\\"b\\\\\" \"\"",
       "266 'hello world' g:1.0-12\n"
       "266 'a\\\"b\\\\' g:1.14-21\n"
       "266 '' g:1.23-24\n"
       "0 g:1.23-24\n"},
      {"comments outside tags",
       "a /* b\n** c **/ d // e\nf",
       "266 'a' g:1.0\n"
       "266 'd' g:2.9\n"
       "266 'f' g:3.0\n"
       "0 g:3.0\n"},
      {"locations across newlines",
       "a\n  bb\n\n\tc",
       "266 'a' g:1.0\n"
       "266 'bb' g:2.2-3\n"
       "266 'c' g:4.1\n"
       "0 g:4.1\n"},
      {"bad string at the end of a line",
       "\"abc\nx",
       "258 'abc' g:1.0-2.0\n"
       "266 'x' g:2.0\n"
       "0 g:2.0\n"},
      {"bad string at the end of input",
       "\"abc",
       "258 'abc' g:1.0-3\n"
       "0 g:1.0-3\n"},
      {"end of input in a tag",
       "{ a { b",
       "260 ' a { b' g:1.0-6\n"
       "0 g:1.0-6\n"},
      {"end of input in a block comment",
       "a /* b",
       "266 'a' g:1.0\n"
       "260 '/* b' g:1.0-5\n"
       "0 g:1.0-5\n"},
      {"end of input in a block comment inside a tag",
       "{ a /* b",
       "260 '/* b' g:1.0-7\n"
       "0 g:1.0-7\n"},
      {"end of input in a line comment",
       "a // b",
       "266 'a' g:1.0\n"
       "0 g:1.0-5\n"},
      {"string inside a tag ends at the line",
       "{ \"a\nb }",
       "265 ' b ' g:1.0-2.2\n"
       "0 g:1.0-2.2\n"},
      {"bad file",
       "#include \"no-such-file.abnf\"\nx",
       "261 'no-such-file.abnf' g:1.9-27\n"
       "266 'x' g:2.0\n"
       "0 g:2.0\n"},
  };
  // The reference stays valid for the whole run, even while other statics are destroyed at exit,
  // because the vector behind the pointer is never deleted.
  return *cases;
}

// Messages stand in the order reported, joined by newlines with none at the end, unlike the token
// dumps. After an unexpected token the rest of the statement is expected to be dropped, up to the
// next semicolon: `$a = ) ) b ] ; $b = c;` has one message, while `$a = ); $b = );` has two, at
// columns 5 and 13. The final-semicolon message points just past the text, so `$a = b` gives
// column 6, and a trailing newline moves it to 2.0. A lost comma between two literals would
// silently join them into one field.
const std::vector<MessageCase>& MessageCases() {
  // A range out of order is located at the last piece read: `b<5-2>` at 7-9, the range itself, but
  // `b<5-2 /0.3/>` at 12-14, the probability. At the end of input it matters whether a rule is
  // already complete: `$a = b; $c =` reports an unexpected end, `$c =` alone reports that no rule
  // was found. Rules without a scope word count as public, so a second plain `$a` is refused. A
  // probability of exactly 1 is refused too, not just larger ones. The case that includes
  // /proc/self/mem relies on the Linux proc file system.
  static const auto* cases = new std::vector<MessageCase>{
      {"no final semicolon",
       "$a = b",
       "Abnf error at g:1.6, Did you forget a final ';'?"},
      {"no final semicolon after a newline",
       "$a = b\n",
       "Abnf error at g:2.0, Did you forget a final ';'?"},
      {"public rule defined twice",
       "$a = b; $a = c;",
       "Abnf error at g:1.8-9, public label $a is already defined."},
      {"private rule defined twice",
       "private $a = b; private $a = c;",
       ""},
      {"public after private",
       "private $a = b; public $a = c;",
       ""},
      {"zero weight",
       "$a = /0/ b;",
       "Abnf error at g:1.5-7, weight must be >= 0.0"},
      {"weight too large for a float",
       Long(2),
       "Abnf error at g:1.5-58, weight must be >= 0.0"},
      {"probability above one",
       "$a = b<* /1.5/>;",
       "Abnf error at g:1.10-12, probability not between 0 and 1"},
      {"probability one",
       "$a = b<+ /1/>;",
       "Abnf error at g:1.10, probability not between 0 and 1"},
      {"probability too large for a float",
       Long(3),
       "Abnf error at g:1.10-59, probability not between 0 and 1"},
      {"range out of order",
       "$a = b<5-2>;",
       "Abnf error at g:1.7-9, Repeat range indexes are out of order."},
      {"range out of order with a probability",
       "$a = b<5-2 /0.3/>;",
       "Abnf error at g:1.12-14, Repeat range indexes are out of order."},
      {"count too large for 32 bits",
       "$a = b<99999999999>;",
       ""},
      {"reserved rule names",
       "$NULL = a; $VOID = b; $GARBAGE = c; $SIGMA = d; $a = e;",
       "Abnf error at g:1.0-4, Label $NULL is reserved.\n"
       "Abnf error at g:1.11-15, Label $VOID is reserved.\n"
       "Abnf error at g:1.22-29, Label $GARBAGE is reserved.\n"
       "Abnf error at g:1.36-41, Label $SIGMA is reserved."},
      {"reserved external names",
       "external $NULL; external GARBAGE; external SIGMA; external x;",
       "Abnf error at g:1.9-13, Label $NULL is reserved.\n"
       "Abnf error at g:1.25-31, Label GARBAGE is reserved.\n"
       "Abnf error at g:1.43-47, Label SIGMA is reserved."},
      {"empty external label",
       "external \"\"; $a = b;",
       "Abnf error at g:1.9-10, empty external label."},
      {"unsupported semantics",
       "$a = b;\ntag-semantics \"script\";\ntag-semantics <literal>;",
       "Abnf error at g:2.14-21, semantics script is not supported."},
      {"semantics as the first statement",
       "tag-semantics \"literal\"\n; $a = b;",
       ""},
      {"numbers and keywords as words",
       "$a = 1 2.5 public private external -;",
       ""},
      {"empty grammar",
       "",
       "Abnf error at g:1.0, No rule found.\n"
       "Abnf error at g:1.0, Did you forget a final ';'?"},
      {"only a comment",
       "// nothing\n",
       "Abnf error at g:1.0-2.0, No rule found.\n"
       "Abnf error at g:2.0, Did you forget a final ';'?"},
      {"statement without a rule",
       "= a;",
       "Abnf error at g:1.0, Unexpected token: ="},
      {"error in two statements",
       "$a = ); $b = );",
       "Abnf error at g:1.5, Unexpected token: )\n"
       "Abnf error at g:1.13, Unexpected token: )"},
      {"two errors in one statement",
       "$a = ) ) b ] ; $b = c;",
       "Abnf error at g:1.5, Unexpected token: )"},
      {"error after a complete statement",
       "$a = b; $c = d ) e;",
       "Abnf error at g:1.15, Unexpected token: )"},
      {"error at the end without a final semicolon",
       "$a = b c )",
       "Abnf error at g:1.9, Unexpected token: )\n"
       "Abnf error at g:1.10, Did you forget a final ';'?"},
      {"error right after a semicolon",
       "$a = ); = b; $c = d;",
       "Abnf error at g:1.5, Unexpected token: )\n"
       "Abnf error at g:1.8, Unexpected token: ="},
      {"unexpected tag",
       "{x} $a = b;",
       "Abnf error at g:1.0-2, Unexpected tag 'x'"},
      {"unexpected word",
       "a = b;",
       "Abnf error at g:1.0, Unexpected word 'a'"},
      // The W3C header and declarations are not read: the root is the first
      // rule.
      {"self-identifying header",
       "#ABNF 1.0 UTF-8;\n$cmd = hi;",
       "Abnf error at g:1.0-4, Unexpected word '#ABNF'"},
      {"root declaration",
       "root $cmd;\n$cmd = hi;",
       "Abnf error at g:1.0-3, Unexpected word 'root'"},
      {"language declaration",
       "language en-US;\n$cmd = hi;",
       "Abnf error at g:1.0-7, Unexpected word 'language'"},
      {"tag-format declaration",
       "tag-format <semantics/1.0>;\n$cmd = hi;",
       "Abnf error at g:1.0-9, Unexpected word 'tag-format'"},
      {"unexpected tag-semantics",
       "$a = b\ntag-semantics \"literal\";",
       "Abnf error at g:2.14-22, Unexpected tag-semantics 'literal'"},
      {"scope keywords as words",
       "$a = private;$b = public public;",
       ""},
      {"unexpected scope",
       "public private $a = b;",
       "Abnf error at g:1.7-13, Unexpected token: private"},
      {"unexpected numbers",
       "$a = b < 1 2 >;$b = c<1.5>;",
       "Abnf error at g:1.11, Unexpected token: 2\n"
       "Abnf error at g:1.22-24, Unexpected token: 1.5"},
      {"unexpected repeat after a bracket",
       "$a = [b]*;",
       "Abnf error at g:1.8, Unexpected token: *"},
      {"unexpected bracket",
       "[ $a = b;",
       "Abnf error at g:1.0, Unexpected token: _["},
      {"unexpected tokens by display name",
       "| $a = b; $b = c ]; $c = d >; $d = e }; $e = f = g; external ;",
       "Abnf error at g:1.0, Unexpected token: |\n"
       "Abnf error at g:1.17, Unexpected token: ]\n"
       "Abnf error at g:1.27, Unexpected token: >\n"
       "Abnf error at g:1.37, Unexpected token: }\n"
       "Abnf error at g:1.47, Unexpected token: =\n"
       "Abnf error at g:1.61, Unexpected token: ;"},
      {"bad rule",
       "$a = $g#;",
       "Abnf error at g:1.5-7, Bad rule.  Must use $rule, $url, or $url#rule.  Found: g#"},
      {"bad string",
       "$a = \"b\n;",
       "Abnf error at g:1.5-2.0, Bad string, no matching close quote on same line: \"b"},
      {"bad string inside a tag is not reported",
       "$a = { \"b\n } c;",
       ""},
      {"end of input in a tag with a root rule",
       "$a = b; $c = { x ",
       "Abnf error at g:1.17, Unexpected end of input in middle of  x \n"
       "Abnf error at g:1.17, Did you forget a final ';'?"},
      {"end of input in a tag without a root rule",
       "$c = { x ",
       "Abnf error at g:1.9, Unexpected end of input in middle of  x \n"
       "Abnf error at g:1.9, Did you forget a final ';'?"},
      {"end of input in a comment",
       "$a = b /* c",
       "Abnf error at g:1.11, Unexpected end of input in middle of /* c\n"
       "Abnf error at g:1.11, Did you forget a final ';'?"},
      {"end of input in a rule with a root rule",
       "$a = b; $c =",
       "Abnf error at g:1.11, Unexpected end of input.\n"
       "Abnf error at g:1.12, Did you forget a final ';'?"},
      {"end of input in a rule without a root rule",
       "$c =",
       "Abnf error at g:1.3, No rule found.\n"
       "Abnf error at g:1.4, Did you forget a final ';'?"},
      {"bad file",
       "$a = b;\n#include \"no-such-file.abnf\"\n;",
       "Abnf error at g:2.9-27, Unable to open input file: no-such-file.abnf"},
      // A regular file whose read fails (EIO at offset 0): flex's own
      // failure, which would end the process, ends the compile instead.
      {"include whose read fails",
       "$a = b;\n#include \"/proc/self/mem\"\n;",
       "Abnf error at /proc/self/mem:1.0, the scanner failed: input in flex scanner failed"},
      {"located on one line, on several lines",
       "$a = /0/ b;\n$b = /0\n/ c;",
       "Abnf error at g:1.5-7, weight must be >= 0.0\n"
       "Abnf error at g:2.5-3.0, weight must be >= 0.0"},
      {"groups nested too deeply",
       Long(0),
       "Abnf error at g:1.261, groups nested more than 256 deep.\n"
       "Abnf error at g:1.261, No rule found.\n"
       "Abnf error at g:1.262, Did you forget a final ';'?"},
      {"groups at the depth limit",
       Long(1),
       ""},
      {"valid grammar",
       "$a = (b | c) [d] e<2-3> f* g+ $h {tag} $g.abnf#r;\npublic $h = /0.5/ i | /2/ j;\nprivate $p = $NULL $VOID $SIGMA ();\n",
       ""},
  };
  // The expected columns depend on each character of a grammar, so editing a text, even its
  // spacing, means counting the locations in its messages again.
  return *cases;
}

// The two flags have the order of ToFsts: normalize, then append_silence. Each expected line is
// one accepted word sequence, its cost and its semantics. Costs are negative natural logs, so
// weight 0.5 shows as 0.6931 and 0.25 as 1.3863, and costs along a path add up. A dash stands for
// the empty sequence. In the semantics a rule's closing brace carries its name, so `$a = x $b`
// with `$b = y` reads { x { y }b }a; with literal tags only the tag texts remain, as in "t u".
// Loops accept endlessly many sequences, and their lists stop at four words.
const std::vector<CompileCase>& CompileCases() {
  // A repeat without a probability charges ln 2, or 0.6931, per step. `b*` costs one step for no
  // words, two (1.3863) for one word and one more for each further word; `b<2-3>` costs three
  // steps, 2.0794, for two words and four, 2.7726, for three. With a probability of 0.2, going on
  // costs -ln 0.2 = 1.6094 and stopping -ln 0.8 = 0.2231. Plain alternatives cost 0 each until
  // normalize shares them out: two cost ln 2 each, three cost ln 3 = 1.0986, and weights 3 and 1
  // give 0.2877 and 1.3863.
  static const auto* cases = new std::vector<CompileCase>{
      {"one rule", "$a = b a;", false, false,
       "b a | 0.0000 | { b a }a\n"},
      {"a reference", "$a = x $b;\n$b = y;", false, false,
       "x y | 0.0000 | { x { y }b }a\n"},
      {"the first rule is the root, whatever its name", "$cmd = x;\npublic $root = y;", false,
       false,
       "x | 0.0000 | { x }cmd\n"},
      {"alternatives", "$a = b | c d;", false, false,
       "b | 0.0000 | { b }a\n"
       "c d | 0.0000 | { c d }a\n"},
      {"weights", "$a = /0.5/ b | /0.25/ c;", false, false,
       "b | 0.6931 | { b }a\n"
       "c | 1.3863 | { c }a\n"},
      {"optional", "$a = x [y];", false, false,
       "x | 0.6931 | { x }a\n"
       "x y | 0.6931 | { x y }a\n"},
      {"bounded repeat", "$a = b<2-3>;", false, false,
       "b b | 2.0794 | { b b }a\n"
       "b b b | 2.7726 | { b b b }a\n"},
      {"exact repeat", "$a = b<2>;", false, false,
       "b b | 1.3863 | { b b }a\n"},
      {"repeat with a probability", "$a = b<0-1 /0.2/>;", false, false,
       "- | 0.2231 | { }a\n"
       "b | 1.6094 | { b }a\n"},
      {"star", "$a = b*;", false, false,
       "- | 0.6931 | { }a\n"
       "b | 1.3863 | { b }a\n"
       "b b | 2.0794 | { b b }a\n"
       "b b b | 2.7726 | { b b b }a\n"
       "b b b b | 3.4657 | { b b b b }a\n"},
      {"plus", "$a = b+;", false, false,
       "b | 1.3863 | { b }a\n"
       "b b | 2.0794 | { b b }a\n"
       "b b b | 2.7726 | { b b b }a\n"
       "b b b b | 3.4657 | { b b b b }a\n"},
      {"a loop in one alternative", "$a = (b | c*);", false, false,
       "- | 0.6931 | { }a\n"
       "b | 0.0000 | { b }a\n"
       "c | 1.3863 | { c }a\n"
       "c c | 2.0794 | { c c }a\n"
       "c c c | 2.7726 | { c c c }a\n"
       "c c c c | 3.4657 | { c c c c }a\n"},
      {"NULL and VOID", "$a = b $NULL c | d $VOID;", false, false,
       "b c | 0.0000 | { b c }a\n"},
      {"empty group", "$a = ();", false, false,
       "- | 0.0000 | { }a\n"},
      {"sigma", "$a = x $SIGMA;", false, false,
       "x #-4 | 0.0000 | { x #-4 }a\n"},
      {"script tags", "$a = b {t} c;", false, false,
       "b c | 0.0000 | { b .script=t c }a\n"},
      {"literal tags", "tag-semantics <literal>;\n$a = b {t} c $d;\n$d = e {u};", false, false,
       "b c e | 0.0000 | t u\n"},
      {"declared words", "external $x;\n$a = $x y;", false, false,
       "$x y | 0.0000 | { $x y }a\n"},
      {"a cycle the root cannot reach", "$a = x;\n$b = y $c;\n$c = $b;", false, false,
       "x | 0.0000 | { x }a\n"},
      {"the last of two private rules of one name", "private $a = b; private $a = c;", false,
       false,
       "c | 0.0000 | { c }a\n"},
      {"sentence markers", "$a = b | c $d;\n$d = e;", false, true,
       "<S> b </S> | 0.0000 | { b }a\n"
       "<S> c e </S> | 0.0000 | { c { e }d }a\n"},
      {"normalized", "$a = b | c;", true, false,
       "b | 0.6931 | { b }a\n"
       "c | 0.6931 | { c }a\n"},
      {"normalized after a state without arcs", "$a = x (b | c | d);", true, false,
       "x b | 1.0986 | { x b }a\n"
       "x c | 1.0986 | { x c }a\n"
       "x d | 1.0986 | { x d }a\n"},
      {"normalized weights", "$a = /3/ b | /1/ c;", true, false,
       "b | 0.2877 | { b }a\n"
       "c | 1.3863 | { c }a\n"},
  };
  // Every case here is a grammar that compiles; one that has to be refused belongs in
  // MessageCases. The cycle between $b and $c fits here because the walk over references starts at
  // the root and does not meet it. The sentence markers show up among the words but not in the
  // semantics, where ToFsts makes them silent.
  return *cases;
}

}  // namespace abnf_testing
}  // namespace speech
