/*
 * Supplies the table of dictionary texts that a reader is checked against, each with the expected
 * code, message and pronunciations kept. Weights are written as probabilities and stored as
 * negative natural logs, so a larger probability is a smaller cost. Failing cases still list the
 * pronunciations of the lines before the bad one.
 */
#include "speech/portable/fst/decoder_graph/testing/pron_dict_cases.h"

#include <cmath>

#include "speech/common/error_codes.h"

namespace speech {
namespace testing {
namespace {

float Cost(double probability) { return static_cast<float>(-std::log(probability)); }

}  // namespace

// The table is built on the first call and never destroyed, so references to it stay valid even
// while other statics are torn down.
const std::vector<PronDictTextCase>& PronDictTextCases() {
  // Mixing weighted and unweighted entries is an error per word, not per text: after a weighted
  // "w", an unweighted "v" is accepted and only the unweighted "w" fails. Pronunciations are
  // grouped by word, so a later "zz d" comes right after "zz a".
  static const auto* const kCases = new std::vector<PronDictTextCase>{
      {"probability_then_two_phones", "w 0.25 a b\n", 0, "",
       {{"w", "a b", true, Cost(0.25)}}},
      {"exponent_probability", "w 1e-3 a\n", 0, "", {{"w", "a", true, Cost(1e-3)}}},
      {"zero_without_point_is_a_phone", "w 0 a\n", 0, "", {{"w", "0 a", false, 0}}},
      {"zero_probability_ignores_line", "w 0.0 a\n", 0, "", {}},
      {"negative_probability_ignores_line", "w -0.5 a\n", 0, "", {}},
      {"probability_needs_a_phone_after_it", "w 0.5\n", 0, "",
       {{"w", "0.5", false, 0}}},
      {"e_that_is_no_number_is_a_phone", "w e a\n", 0, "", {{"w", "e a", false, 0}}},
      {"partly_numeric_is_a_phone", "w 1.5x a\n", 0, "", {{"w", "1.5x a", false, 0}}},
      {"reweighted_keeps_smaller_cost", "w 0.5 a\nw 0.8 a\n", 0, "",
       {{"w", "a", true, Cost(0.8)}}},
      {"reweighted_keeps_smaller_cost_reversed", "w 0.8 a\nw 0.5 a\n", 0, "",
       {{"w", "a", true, Cost(0.8)}}},
      {"unweighted_duplicate_kept_once", "w a b\nw a  b\nw a c\n", 0, "",
       {{"w", "a b", false, 0}, {"w", "a c", false, 0}}},
      {"blank_lines_ignored", "\n   \t \n\nw a\n\n", 0, "", {{"w", "a", false, 0}}},
      {"tabs_separate", "w\ta\t\tb\n", 0, "", {{"w", "a b", false, 0}}},
      {"carriage_return_is_no_separator", "w a\r\nx b c\r\n", 0, "",
       {{"w", "a\r", false, 0}, {"x", "b c\r", false, 0}}},
      {"last_line_without_newline", "w a\nx b c", 0, "",
       {{"w", "a", false, 0}, {"x", "b c", false, 0}}},
      {"word_alone_fails_and_keeps_earlier", "w a\nlonely\nx b\n", PRONTABLE_SYNTAX_ERROR,
       "line 2 'lonely': a word and no phones; expected: word [probability] phone...",
       {{"w", "a", false, 0}}},
      {"word_alone_with_blanks", "  lonely \t\n", PRONTABLE_SYNTAX_ERROR,
       "line 1 '  lonely \t': a word and no phones; expected: word [probability] phone...",
       {}},
      {"weighted_after_unweighted_stops", "w a b\nw 0.5 c\nx d\n", PRONTABLE_SYNTAX_ERROR,
       "line 2 'w 0.5 c': Previous prons do not have a weight, you cannot add a pron with a "
       "weight.",
       {{"w", "a b", false, 0}}},
      {"unweighted_after_weighted_stops", "w 0.5 a\nv b\nw c\n", PRONTABLE_SYNTAX_ERROR,
       "line 3 'w c': Previous prons have a weight, you cannot add a pron without a weight.",
       {{"w", "a", true, Cost(0.5)}, {"v", "b", false, 0}}},
      {"words_keep_insertion_order", "zz a\nmm b\naa c\nzz d\n", 0, "",
       {{"zz", "a", false, 0}, {"zz", "d", false, 0}, {"mm", "b", false, 0},
        {"aa", "c", false, 0}}},
  };
  return *kCases;
}

}  // namespace testing
}  // namespace speech
