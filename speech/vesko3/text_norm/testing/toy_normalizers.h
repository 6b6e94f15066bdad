// Small runtime normalizers for tests and benchmarks of the code that runs
// normalizers: they keep or drop word times in the ways real ones do.
#ifndef SPEECH_VESKO3_TEXT_NORM_TESTING_TOY_NORMALIZERS_H_
#define SPEECH_VESKO3_TEXT_NORM_TESTING_TOY_NORMALIZERS_H_

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "speech/vesko3/text_norm/runtime_normalizer.h"

namespace vesko {
namespace text_norm_testing {

// Upper-cases the first letter of the text (and of its first word).
class Capitalizer : public RuntimeNormalizer {
 public:
  Res Normalize(NormalizedText* text) const override {
    std::string* t = text->mutable_text();
    if (!t->empty()) (*t)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*t)[0])));
    if (text->decoded_words_size() > 0) {
      std::string* w = text->mutable_decoded_words(0)->mutable_text();
      if (!w->empty()) (*w)[0] = static_cast<char>(std::toupper(static_cast<unsigned char>((*w)[0])));
    }
    return Res();
  }
};

// Replaces whole words by the map (one word for one, times kept); words the
// map does not have stay.
class WordMap : public RuntimeNormalizer {
 public:
  explicit WordMap(std::map<std::string, std::string> map) : map_(std::move(map)) {}
  Res Normalize(NormalizedText* text) const override {
    std::vector<std::string> words = absl::StrSplit(text->text(), ' ', absl::SkipEmpty());
    for (std::string& w : words) w = Map(w);
    text->set_text(absl::StrJoin(words, " "));
    for (speech::DecodedWord& w : *text->mutable_decoded_words()) w.set_text(Map(w.text()));
    return Res();
  }

 private:
  std::string Map(const std::string& w) const {
    const auto it = map_.find(w);
    return it == map_.end() ? w : it->second;
  }
  std::map<std::string, std::string> map_;
};

// Joins each occurrence of `first` followed by `second` into first_second,
// which starts where `first` starts and ends where `second` ends.
class Joiner : public RuntimeNormalizer {
 public:
  Joiner(std::string first, std::string second)
      : first_(std::move(first)), second_(std::move(second)) {}
  Res Normalize(NormalizedText* text) const override {
    const std::string joined = first_ + "_" + second_;
    if (text->decoded_words_size() == 0) {
      std::vector<std::string> words = absl::StrSplit(text->text(), ' ', absl::SkipEmpty());
      std::vector<std::string> out;
      for (size_t i = 0; i < words.size(); ++i) {
        if (i + 1 < words.size() && words[i] == first_ && words[i + 1] == second_) {
          out.push_back(joined);
          ++i;
        } else {
          out.push_back(words[i]);
        }
      }
      text->set_text(absl::StrJoin(out, " "));
      return Res();
    }
    google::protobuf::RepeatedPtrField<speech::DecodedWord> out;
    const auto& words = text->decoded_words();
    for (int i = 0; i < words.size(); ++i) {
      speech::DecodedWord* w = out.Add();
      *w = words[i];
      if (i + 1 < words.size() && words[i].text() == first_ && words[i + 1].text() == second_) {
        w->set_text(joined);
        w->set_end_frame(words[i + 1].end_frame());
        ++i;
      }
    }
    text->mutable_decoded_words()->Swap(&out);
    JoinWordsWithSpace(text->decoded_words(), text->mutable_text());
    return Res();
  }

 private:
  std::string first_;
  std::string second_;
};

// Glues the whole text into one word and drops the word times.
class TimeDropper : public RuntimeNormalizer {
 public:
  Res Normalize(NormalizedText* text) const override {
    std::vector<std::string> words = absl::StrSplit(text->text(), ' ', absl::SkipEmpty());
    text->clear_decoded_words();
    text->set_text(absl::StrJoin(words, "-"));
    return Res();
  }
};

// Sets every word's end frame (and start frame) to `frame`: a normalizer
// whose times point outside the words it was given.
class FrameSetter : public RuntimeNormalizer {
 public:
  explicit FrameSetter(uint32_t frame) : frame_(frame) {}
  Res Normalize(NormalizedText* text) const override {
    for (speech::DecodedWord& w : *text->mutable_decoded_words()) {
      w.set_start_frame(frame_);
      w.set_end_frame(frame_);
    }
    return Res();
  }

 private:
  uint32_t frame_;
};

// Appends `suffix` to the last word.
class Suffixer : public RuntimeNormalizer {
 public:
  explicit Suffixer(std::string suffix) : suffix_(std::move(suffix)) {}
  Res Normalize(NormalizedText* text) const override {
    if (text->text().empty()) return Res();
    text->mutable_text()->append(suffix_);
    if (text->decoded_words_size() > 0) {
      text->mutable_decoded_words(text->decoded_words_size() - 1)->mutable_text()->append(suffix_);
    }
    return Res();
  }

 private:
  std::string suffix_;
};

}  // namespace text_norm_testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_TEXT_NORM_TESTING_TOY_NORMALIZERS_H_
