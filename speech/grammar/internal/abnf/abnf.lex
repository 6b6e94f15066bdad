/* The ABNF scanner: cuts grammar text into the parser's tokens, follows
 * "#include" lines into other files, collects the text of tags, quoted
 * strings and comments, and keeps the token locations (file, line, column).
 *
 * Reentrant, with the prefix "abnf": abnflex_init, abnf_scan_bytes,
 * abnflex, abnflex_destroy. Every call of abnflex takes the compile state,
 * which holds the running location, the location stack of the open includes
 * and the text buffers. String and reference values are allocated here and
 * owned by the parser from then on.
 *
 * Malformed input never stops the scanner: it returns BADSTRING, BADRULE,
 * BADEOF or BADFILE, which the parser reports. Exhausted memory, a failed
 * read and the scanner's internal errors throw speech::AbnfScannerFailure,
 * which unwinds the parser to ParseAbnf; the process goes on.
 */

%option reentrant bison-bridge bison-locations
%option prefix="abnf"
%option stack
%option noyywrap nounput noinput never-interactive
%option nounistd
%option warn

%top{
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
}

%{
#include "file/file.h"
#include "speech/grammar/internal/abnf/abnf.tab.hh"
#include "speech/grammar/internal/abnf/abnf_lexer_state.h"
#include "speech/portable/core/path.h"

#define YYSTYPE speech::AbnfParser::value_type
#define YYLTYPE speech::AbnfLocation
#define YY_DECL                                                         \
  int abnflex(YYSTYPE* yylval_param, YYLTYPE* yylloc_param,             \
              yyscan_t yyscanner, speech::AbnfLexerState* abnf_lexer_state)

// Bytes that no pattern matches (NUL outside tags, strings and comments)
// are dropped, not copied to standard output.
#define ECHO do {} while (0)

// flex's own failures unwind to the compile instead of ending the process.
#define YY_FATAL_ERROR(msg) ScannerFailed(msg, yyscanner)

namespace {

using token = speech::AbnfParser::token;

// The running location; *yylloc receives it with every token.
#define LOC (abnf_lexer_state->scan_location)

// While no include is open, locations name the main grammar.
void NameMainFile(speech::AbnfLexerState* state) {
  if (state->LexerLocationStack().empty()) {
    state->scan_location.begin.filename = state->file_name();
    state->scan_location.end.filename = state->file_name();
  }
}

// A token starts where the last one (or the skipped text) ended.
void StartToken(speech::AbnfLocation* location, int length) {
  location->begin = location->end;
  location->end.columns(length);
}

std::string* NewString(const std::string& text) { return new std::string(text); }

// "$name": the file part comes from the file the reference is written in.
speech::GrammarReference* LocalReference(const speech::AbnfLocation& location,
                                         const std::string& name) {
  const std::string file_name =
      location.end.filename != nullptr ? *location.end.filename : std::string();
  return new speech::GrammarReference(file::Dirname(file_name), file::Basename(file_name),
                                      name);
}

// "uri#rule" (the text after "$").
speech::GrammarReference* ExternalReference(const std::string& text) {
  const size_t hash = text.find('#');
  const std::string uri = text.substr(0, hash);
  return new speech::GrammarReference(file::Dirname(uri), file::Basename(uri),
                                      text.substr(hash + 1));
}

// Whether a name read from the grammar may be opened under a non-empty
// include directory: it must be relative and must not climb out of it.
bool StaysInIncludeDir(const std::string& name) {
  if (!name.empty() && name[0] == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (name.compare(start, slash - start, "..") == 0 && slash - start == 2) return false;
    start = slash + 1;
  }
  return true;
}

// Opens a regular file for reading; null otherwise (a directory would make
// the scanner's read fail).
std::FILE* OpenRegularFile(const std::string& path) {
  std::FILE* stream = std::fopen(path.c_str(), "r");
  if (stream == nullptr) return nullptr;
  struct stat info;
  if (fstat(fileno(stream), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

void EndScan(yyscan_t yyscanner, speech::AbnfLexerState* state);
[[noreturn]] void ScannerFailed(const char* message, yyscan_t yyscanner);

}  // namespace
%}

/* Any byte but NUL, tab, newline, space, the double quote and $()*+/;<=>?[]{|} */
WORDCHAR   [^\0\t\n "$()*+/;<=>?\[\]{|}]
NAMESTART  [A-Za-z0-9]
NAMECHAR   [A-Za-z0-9_\-]
PATHCHAR   [A-Za-z0-9%,.:_/\-]
PATHEND    [A-Za-z0-9%,.:_\-]
OPEN       [\"<]
CLOSE      [\">]
BLANK      [ \t]
DIGIT      [0-9]
/* In a repeat: a run without NUL, tab, newline, space, digits, "-", "/", ">" */
REPEATRUN  [^\0\t\n 0-9/>\-]

%x REPEAT IN_TAG IN_STRING IN_COMMENT IN_LINE_COMMENT

%{
#define YY_USER_INIT NameMainFile(abnf_lexer_state);
#define YY_USER_ACTION NameMainFile(abnf_lexer_state);
#define RETURN_TOKEN(t)     \
  do {                      \
    *yylloc = LOC;          \
    return token::t;        \
  } while (0)
#define RETURN_STRING(t, text)                  \
  do {                                          \
    yylval->string_value = NewString(text);     \
    RETURN_TOKEN(t);                            \
  } while (0)
%}

%%

^{BLANK}*"#include"{BLANK}*{OPEN}{PATHCHAR}+{CLOSE} {
  const std::string line(yytext, yyleng);
  const size_t open = line.find_first_of("\"<>");
  const size_t close = line.find_first_of("\"<>", open + 1);
  const std::string name = line.substr(open + 1, close - open - 1);
  LOC.end.columns(static_cast<int>(open));
  LOC.begin = LOC.end;
  LOC.end.columns(yyleng - static_cast<int>(open));

  speech::AbnfLexerState* state = abnf_lexer_state;
  // Including a file that is already open, or was included before, is
  // skipped without a message.
  bool open_already = LOC.end.filename != nullptr && *LOC.end.filename == name;
  for (const speech::AbnfLocation& saved : state->LexerLocationStack()) {
    if (saved.end.filename != nullptr && *saved.end.filename == name) open_already = true;
  }
  const std::string path =
      state->include_dir.empty() ? name : JoinPathRestarting(state->include_dir, name);
  if (!open_already && state->included_files.count(path) == 0) {
    std::FILE* stream = nullptr;
    if (state->include_dir.empty() || StaysInIncludeDir(name)) {
      stream = OpenRegularFile(path);
    }
    if (stream == nullptr) RETURN_STRING(BADFILE, name);
    yypush_buffer_state(yy_create_buffer(stream, 131072, yyscanner), yyscanner);
    state->include_streams.push_back(stream);
    state->LexerLocationStack().push_back(LOC);
    const std::string* file_name = state->KeepFileName(name);
    LOC.begin = speech::AbnfPosition{file_name, 1, 0};
    LOC.end = LOC.begin;
    state->included_files.insert(path);
  }
}

^{BLANK}*"tag-semantics"{BLANK}*{OPEN}{PATHCHAR}+{CLOSE} {
  const std::string line(yytext, yyleng);
  const size_t open = line.find_first_of("\"<>");
  LOC.end.columns(static_cast<int>(open));
  LOC.begin = LOC.end;
  LOC.end.columns(yyleng - static_cast<int>(open));
  RETURN_STRING(SEMANTICS, line.substr(open + 1, line.size() - open - 2));
}

"{"           { StartToken(&LOC, yyleng); abnf_lexer_state->tag_text.clear(); yy_push_state(IN_TAG, yyscanner); }
"}"           { StartToken(&LOC, yyleng); RETURN_TOKEN(RBRACE); }
"|"           { StartToken(&LOC, yyleng); RETURN_TOKEN(PIPE); }
"="           { StartToken(&LOC, yyleng); RETURN_TOKEN(EQUALS); }
"["|"("       {
  StartToken(&LOC, yyleng);
  if (++abnf_lexer_state->group_depth > speech::AbnfLexerState::kMaxGroupDepth) {
    abnf_lexer_state->AddError("Abnf error at " + speech::ToString(LOC) +
                               ", groups nested more than " +
                               std::to_string(speech::AbnfLexerState::kMaxGroupDepth) +
                               " deep.");
    EndScan(yyscanner, abnf_lexer_state);
    RETURN_TOKEN(YYEOF);
  }
  if (yytext[0] == '[') RETURN_TOKEN(LBRACKET);
  RETURN_TOKEN(LPAREN);
}
"]"|")"       {
  StartToken(&LOC, yyleng);
  if (abnf_lexer_state->group_depth > 0) --abnf_lexer_state->group_depth;
  if (yytext[0] == ']') RETURN_TOKEN(RBRACKET);
  RETURN_TOKEN(RPAREN);
}
">"           { StartToken(&LOC, yyleng); RETURN_TOKEN(GT); }
"<"           { StartToken(&LOC, yyleng); yy_push_state(REPEAT, yyscanner); RETURN_TOKEN(LT); }
"public"|"private" { StartToken(&LOC, yyleng); RETURN_STRING(SCOPE, yytext); }
"external"    { StartToken(&LOC, yyleng); RETURN_TOKEN(EXTERNAL); }

"$"{NAMESTART}{NAMECHAR}* {
  StartToken(&LOC, yyleng);
  if (abnf_lexer_state->IsLabelAWord(yytext + 1)) RETURN_STRING(TOKEN, yytext);
  yylval->grammar_reference_value = LocalReference(LOC, yytext + 1);
  RETURN_TOKEN(LOCALRULE);
}
"$"{PATHCHAR}*{PATHEND}"#"{NAMESTART}{NAMECHAR}* {
  StartToken(&LOC, yyleng);
  yylval->grammar_reference_value = ExternalReference(yytext + 1);
  RETURN_TOKEN(EXTERNALRULE);
}
"$"{PATHCHAR}*{PATHEND}"#"{NAMESTART}{NAMECHAR}*"#"{WORDCHAR}* |
"$"{PATHCHAR}+"#" |
"$#"({NAMESTART}{NAMECHAR}*)? |
"$"           { StartToken(&LOC, yyleng); RETURN_STRING(BADRULE, yytext + 1); }

"/*"          { LOC.end.columns(yyleng); abnf_lexer_state->comment_text = "/*"; yy_push_state(IN_COMMENT, yyscanner); }
"//"          { LOC.end.columns(yyleng); yy_push_state(IN_LINE_COMMENT, yyscanner); }
"-"           { StartToken(&LOC, yyleng); RETURN_TOKEN(DASH); }
"*"           { StartToken(&LOC, yyleng); RETURN_TOKEN(STAR); }
"+"           { StartToken(&LOC, yyleng); RETURN_TOKEN(PLUS); }
"?"           { StartToken(&LOC, yyleng); RETURN_TOKEN(QUESTION); }
"/"           { StartToken(&LOC, yyleng); RETURN_TOKEN(SLASH); }
";"           { StartToken(&LOC, yyleng); abnf_lexer_state->group_depth = 0; RETURN_TOKEN(SEMI); }
{DIGIT}+      { StartToken(&LOC, yyleng); RETURN_STRING(INTEGER, yytext); }
{DIGIT}+"."|{DIGIT}*"."{DIGIT}+ { StartToken(&LOC, yyleng); RETURN_STRING(FLOAT, yytext); }
{BLANK}+      { LOC.end.columns(yyleng); }
\n            { LOC.end.lines(1); }
{WORDCHAR}+   { StartToken(&LOC, yyleng); RETURN_STRING(TOKEN, yytext); }
\"            { StartToken(&LOC, yyleng); abnf_lexer_state->string_text.clear(); yy_push_state(IN_STRING, yyscanner); }

<REPEAT>"<"   { StartToken(&LOC, yyleng); RETURN_TOKEN(LT); }
<REPEAT>">"   { StartToken(&LOC, yyleng); yy_pop_state(yyscanner); RETURN_TOKEN(GT); }
<REPEAT>"-"   { StartToken(&LOC, yyleng); RETURN_TOKEN(DASH); }
<REPEAT>"*"   { StartToken(&LOC, yyleng); RETURN_TOKEN(STAR); }
<REPEAT>"+"   { StartToken(&LOC, yyleng); RETURN_TOKEN(PLUS); }
<REPEAT>"?"   { StartToken(&LOC, yyleng); RETURN_TOKEN(QUESTION); }
<REPEAT>"/"   { StartToken(&LOC, yyleng); RETURN_TOKEN(SLASH); }
<REPEAT>";"   { StartToken(&LOC, yyleng); RETURN_TOKEN(SEMI); }
<REPEAT>{DIGIT}+ { StartToken(&LOC, yyleng); RETURN_STRING(INTEGER, yytext); }
<REPEAT>{DIGIT}+"."|{DIGIT}*"."{DIGIT}+ { StartToken(&LOC, yyleng); RETURN_STRING(FLOAT, yytext); }
<REPEAT>"/*"  { LOC.end.columns(yyleng); abnf_lexer_state->comment_text = "/*"; yy_push_state(IN_COMMENT, yyscanner); }
<REPEAT>"//"  { LOC.end.columns(yyleng); yy_push_state(IN_LINE_COMMENT, yyscanner); }
<REPEAT>\"    { StartToken(&LOC, yyleng); abnf_lexer_state->string_text.clear(); yy_push_state(IN_STRING, yyscanner); }
<REPEAT>{BLANK}+ { LOC.end.columns(yyleng); }
<REPEAT>\n    { LOC.end.lines(1); }
<REPEAT>{REPEATRUN}+ { StartToken(&LOC, yyleng); RETURN_STRING(TOKEN, yytext); }

<INITIAL,REPEAT><<EOF>> {
  speech::AbnfLexerState* state = abnf_lexer_state;
  if (!state->include_streams.empty() && !state->LexerLocationStack().empty()) {
    // The end of an included file: back to the includer.
    std::fclose(state->include_streams.back());
    state->include_streams.pop_back();
    yypop_buffer_state(yyscanner);
    LOC = state->LexerLocationStack().back();
    state->LexerLocationStack().pop_back();
  } else {
    // The end of the main text, or of an included file after an error
    // emptied the location stack: either ends the scan.
    EndScan(yyscanner, state);
    RETURN_TOKEN(YYEOF);
  }
}

<IN_TAG>"{"   { LOC.end.columns(yyleng); abnf_lexer_state->tag_text += '{'; yy_push_state(IN_TAG, yyscanner); }
<IN_TAG>"}"   {
  LOC.end.columns(yyleng);
  yy_pop_state(yyscanner);
  if (YY_START == IN_TAG) {
    abnf_lexer_state->tag_text += '}';
  } else {
    yylval->string_value = NewString(abnf_lexer_state->tag_text);
    abnf_lexer_state->tag_text.clear();
    RETURN_TOKEN(TAG);
  }
}
<IN_TAG>\"    { LOC.end.columns(yyleng); abnf_lexer_state->string_text.clear(); yy_push_state(IN_STRING, yyscanner); }
<IN_TAG>"/*"  { LOC.end.columns(yyleng); abnf_lexer_state->comment_text = "/*"; yy_push_state(IN_COMMENT, yyscanner); }
<IN_TAG>"//"  { LOC.end.columns(yyleng); abnf_lexer_state->tag_text += "//"; yy_push_state(IN_LINE_COMMENT, yyscanner); }
<IN_TAG>\n    { LOC.end.lines(1); abnf_lexer_state->tag_text += '\n'; }
<IN_TAG>[^{}\"/\n]+ { LOC.end.columns(yyleng); abnf_lexer_state->tag_text.append(yytext, yyleng); }
<IN_TAG>.     { LOC.end.columns(yyleng); abnf_lexer_state->tag_text.append(yytext, yyleng); }

<IN_STRING>\\[\\\"] { LOC.end.columns(yyleng); abnf_lexer_state->string_text.append(yytext, yyleng); }
<IN_STRING>\"  {
  LOC.end.columns(yyleng);
  yy_pop_state(yyscanner);
  speech::AbnfLexerState* state = abnf_lexer_state;
  if (YY_START == IN_TAG) {
    state->tag_text += '"';
    state->tag_text += state->string_text;
    state->tag_text += '"';
  } else {
    RETURN_STRING(TOKEN, state->string_text);
  }
}
<IN_STRING>\n  {
  // A string ends on its line.
  LOC.end.lines(1);
  abnf_lexer_state->LexerLocationStack().clear();
  abnf_lexer_state->included_files.clear();
  yy_pop_state(yyscanner);
  if (YY_START != IN_TAG) RETURN_STRING(BADSTRING, abnf_lexer_state->string_text);
}
<IN_STRING>[^\\\"\n]+ { LOC.end.columns(yyleng); abnf_lexer_state->string_text.append(yytext, yyleng); }
<IN_STRING>.   { LOC.end.columns(yyleng); abnf_lexer_state->string_text.append(yytext, yyleng); }

<IN_COMMENT>[^*\n]+ { LOC.end.columns(yyleng); abnf_lexer_state->comment_text.append(yytext, yyleng); }
<IN_COMMENT>"*"+    { LOC.end.columns(yyleng); abnf_lexer_state->comment_text.append(yytext, yyleng); }
<IN_COMMENT>\n      { LOC.end.lines(1); abnf_lexer_state->comment_text += '\n'; }
<IN_COMMENT>"*"+"/" {
  LOC.end.columns(yyleng);
  yy_pop_state(yyscanner);
  speech::AbnfLexerState* state = abnf_lexer_state;
  state->comment_text += "*/";
  state->tag_text += state->comment_text;
  state->comment_text.clear();
}

<IN_LINE_COMMENT>[^\n]+ { LOC.end.columns(yyleng); abnf_lexer_state->tag_text.append(yytext, yyleng); }
<IN_LINE_COMMENT>\n     { LOC.end.lines(1); abnf_lexer_state->tag_text += '\n'; yy_pop_state(yyscanner); }
<IN_LINE_COMMENT><<EOF>> { yy_pop_state(yyscanner); }

<IN_TAG,IN_STRING,IN_COMMENT><<EOF>> {
  speech::AbnfLexerState* state = abnf_lexer_state;
  state->LexerLocationStack().clear();
  state->included_files.clear();
  const int level = YY_START;
  yy_pop_state(yyscanner);
  // Inside a tag, the enclosing tag meets the end of input in turn.
  if (YY_START != IN_TAG) {
    if (level == IN_STRING) RETURN_STRING(BADSTRING, state->string_text);
    if (level == IN_COMMENT || !state->comment_text.empty()) {
      RETURN_STRING(BADEOF, state->comment_text);
    }
    RETURN_STRING(BADEOF, state->tag_text);
  }
}

%%

namespace {

// Closes every open include and forgets the include bookkeeping; the main
// buffer stays current, so the scanner never reads anything else.
void EndScan(yyscan_t yyscanner, speech::AbnfLexerState* state) {
  while (!state->include_streams.empty()) {
    std::fclose(state->include_streams.back());
    state->include_streams.pop_back();
    yypop_buffer_state(yyscanner);
  }
  state->LexerLocationStack().clear();
  state->included_files.clear();
}

// Throws the failure to ParseAbnf. abnflex_destroy frees the innermost
// buffer only, so the buffers of the open includes are popped first; their
// streams are closed by the state.
void ScannerFailed(const char* message, yyscan_t yyscanner) {
  struct yyguts_t* yyg = static_cast<struct yyguts_t*>(yyscanner);
  while (yyg->yy_buffer_stack != nullptr && yyg->yy_buffer_stack_top > 0) {
    yypop_buffer_state(yyscanner);
  }
  throw speech::AbnfScannerFailure(message);
}

}  // namespace
