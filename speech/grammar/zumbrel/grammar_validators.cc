/*
 * Turns a value into its canonical form by running it through one grammar rule, and scores how
 * well it fits. Init has to load the rule first; until then the grammar accepts nothing, though
 * plain numerals still pass the number validator. The subclasses call Transduce and then reshape
 * its output into a level, a number, a sum of money or a length of time. Money and duration keep
 * the inherited Score, which looks at acceptance alone, so a value they fail to canonicalize can
 * still score above zero.
 */
#include "speech/grammar/zumbrel/grammar_validators.h"

#include <cmath>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "base/logging.h"
#include "speech/grammar/zumbrel/grammar_compose.h"
#include "speech/grammar/zumbrel/grammar_loader.h"

namespace speech {
namespace zumbrel {

GrammarBasedValidator::GrammarBasedValidator(std::string_view types,
                                             const std::string& far_filename,
                                             const std::string& far_data,
                                             const std::string& rule_name)
    : ArgumentValidator(types),
      far_filename_(far_filename),
      far_data_(far_data),
      rule_name_(rule_name) {}

GrammarBasedValidator::~GrammarBasedValidator() = default;

// On failure fst_ and far_data_ stay as they were, because the macro returns before either is
// changed.
Status GrammarBasedValidator::Init() {
  nlp_fst::StdVectorFst* fst = nullptr;
  if (!far_data_.empty()) {
    RETURN_IF_ERROR(LoadRuleFromFarData(far_data_, rule_name_, &fst));
    // The bytes are no longer needed once the rule has been copied out. With them gone, a further
    // call to Init would read far_filename_ instead.
    far_data_.clear();
  } else {
    RETURN_IF_ERROR(LoadRuleFromFarFile(far_filename_, rule_name_, &fst));
  }
  fst_.reset(fst);
  return Status::OK();
}

bool GrammarBasedValidator::Transduce(const std::string& value, std::string* out) const {
  if (fst_ == nullptr) return false;
  // Copy(true) is OpenFst's form for a copy that may be used from another thread, so each call
  // works on its own FST object and fst_ is not shared between callers.
  std::unique_ptr<nlp_fst::StdFst> copy(fst_->Copy(true));
  return TransduceText(value, *copy, out);
}

bool GrammarBasedValidator::Canonicalize(const std::string& value, std::string* out) {
  return Transduce(value, out);
}

// The score depends on the words of the value, not on what the grammar outputs for it.
float GrammarBasedValidator::Score(const std::string& value) {
  if (fst_ == nullptr) return 0.0f;
  std::unique_ptr<nlp_fst::StdFst> copy(fst_->Copy(true));
  nlp_fst::StdVectorFst scratch;
  if (!AcceptsText(value, *copy, &scratch)) return 0.0f;
  return static_cast<float>(WordCountScore(value));
}

// An output without a closing percent sign is passed on unchanged, even a word such as "high";
// Score is what rejects non-numbers. An empty output counts as a rejection and leaves out alone.
bool LevelValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string level;
  if (!Transduce(value, &level) || level.empty()) return false;
  if (level.back() != '%') {
    *out = level;
    return true;
  }
  absl::StrReplaceAll({{"%", ""}}, &level);
  // "40%" becomes 40 and then 40 * 100 / 100 + 0 = 40. If the rest does not parse as a 32-bit
  // number, the value is still accepted but with an empty result, which Score turns into 0.
  int32_t percent = 0;
  if (!absl::SimpleAtoi(level, &percent)) {
    out->clear();
    return true;
  }
  // In 64 bits: a percentage times the range may not fit 32.
  const int64_t range = std::max<int64_t>(int64_t{max_level_} - min_level_, 0);
  *out = absl::StrFormat("%d", int64_t{percent} * range / 100 + min_level_);
  return true;
}

// Replaces the word-count score with a plain 1 or 0: the canonical level must parse and lie within
// the limits, both included. "101" is therefore canonical but scores 0.
float LevelValidator::Score(const std::string& value) {
  std::string level;
  int32_t n = 0;
  if (!Canonicalize(value, &level) || !absl::SimpleAtoi(level, &n)) return 0.0f;
  return n >= min_level_ && n <= max_level_ ? 1.0f : 0.0f;
}

bool NumbersGrammarValidator::Canonicalize(const std::string& value, std::string* out) {
  if (IsNumber(value)) {
    *out = value;
    return true;
  }
  // An accepted value with empty output returns false after out has already been emptied, unlike a
  // value the grammar rejects.
  if (!Transduce(value, out)) return false;
  return !out->empty();
}

float NumbersGrammarValidator::Score(const std::string& value) {
  return IsNumber(value) ? 1.0f : GrammarBasedValidator::Score(value);
}

namespace {

// Adds one "amount:multiplier[:currency]" token to the total. A product or
// a total outside the 64-bit range fails the token.
bool AddMoneyToken(const std::string& token, std::string* currency, bool* has_currency,
                   int64_t* total) {
  const std::vector<std::string> pieces = absl::StrSplit(token, ':');
  if (pieces.size() != 2 && pieces.size() != 3) {
    LOG(ERROR) << "We didn't get money amount in correct format: " << token;
    return false;
  }
  float amount = 0;
  int64_t multiplier = 0;
  if (!absl::SimpleAtof(pieces[0], &amount) || !absl::SimpleAtoi(pieces[1], &multiplier)) {
    return false;
  }
  if (pieces.size() == 3) {
    // The first currency seen is binding for the rest of the value; tokens without one are added
    // whatever the currency.
    if (*has_currency && *currency != pieces[2]) return false;
    *currency = pieces[2];
    *has_currency = true;
  }
  const float product = static_cast<float>(multiplier) * amount;
  // 2^63 is exactly representable; every float below it converts.
  constexpr float kLimit = 9223372036854775808.0f;
  // Tested before the cast, since converting an out-of-range float to an integer is undefined. The
  // negated form also rejects NaN, for which both comparisons are false.
  if (!(product > -kLimit && product < kLimit)) return false;
  // The cast drops any fraction, so 1.5 times 1 adds 1. On overflow total holds a wrapped value,
  // which the caller discards by failing.
  return !__builtin_add_overflow(*total, static_cast<int64_t>(product), total);
}

}  // namespace

// "5:100:USD 25:1:USD" adds 500 and 25 to give "525:USD"; without a currency the part after the
// colon is empty. out is written after the last token has passed, so a failure leaves it
// untouched.
bool MoneyValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  std::string currency;
  bool has_currency = false;
  int64_t total = 0;
  for (absl::string_view token : absl::StrSplit(tokens, ' ', absl::SkipEmpty())) {
    if (!AddMoneyToken(std::string(token), &currency, &has_currency, &total)) return false;
  }
  *out = absl::StrFormat("%lld:%s", static_cast<long long>(total), currency);
  return true;
}

bool DurationValidator::Canonicalize(const std::string& value, std::string* out) {
  std::string tokens;
  if (!Transduce(value, &tokens)) return false;
  // Thousands separators would stop the number parser: "1,000" has to become "1000".
  absl::StrReplaceAll({{",", ""}}, &tokens);
  const std::vector<std::string> pieces = absl::StrSplit(tokens, ' ', absl::SkipEmpty());
  if (pieces.empty() || pieces.size() % 2 != 0) {
    LOG(WARNING) << "We didn't get multiples of two parts from the duration grammar, "
                    "don't know what to do yet: "
                 << value;
    return false;
  }
  // Units must strictly decrease, so the first is compared with the largest 32-bit value. "1 3600
  // 30 60" gives 3600 + 1800 = "5400.00", while a repeated or larger unit fails.
  int32_t previous_unit = 2147483647;
  float total = 0;
  for (size_t i = 0; i < pieces.size(); i += 2) {
    float amount = 0;
    int32_t unit = 0;
    if (!absl::SimpleAtof(pieces[i], &amount) || !absl::SimpleAtoi(pieces[i + 1], &unit) ||
        unit >= previous_unit) {
      return false;
    }
    previous_unit = unit;
    total += static_cast<float>(unit) * amount;
  }
  *out = absl::StrFormat("%.2f", total);
  return true;
}

}  // namespace zumbrel
}  // namespace speech
