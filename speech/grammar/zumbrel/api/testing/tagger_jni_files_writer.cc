// Writes the files of the tagger's JVM tests into the directory given as the
// only argument:
//   actions/<name>.far  one action archive per action, rule ZUMBREL_<name>
//   frames.bin          a memory-mapped frame file holding the action "alarm"
//   unsorted_frames.bin the same, its rule's arcs not sorted by input label
//   date_annotator_fixture.txt  the stand-in date library's answers
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "speech/grammar/zumbrel/testing/byte_grammar.h"
#include "speech/vesko3/fst/mmap_fst.h"
#include "speech/vesko3/fst/testing/fst_test_files.h"

namespace {

using speech::zumbrel::testing::ByteGrammarBuilder;

// "<prefix><argument>value</argument><suffix>" for each value.
nlp_fst::StdVectorFst OneArgument(const std::string& prefix, const std::string& tag,
                                  std::initializer_list<const char*> values,
                                  const std::string& suffix = " ") {
  ByteGrammarBuilder builder;
  bool first = true;
  for (const char* value : values) {
    if (!first) builder.Or();
    first = false;
    builder.Text(prefix).Argument(tag, value).Text(suffix);
  }
  return builder.Build();
}

bool WriteAction(const std::string& dir, const std::string& name,
                 const nlp_fst::StdVectorFst& grammar) {
  const std::string path = dir + "/" + name + ".far";
  if (speech::zumbrel::testing::WriteFarFile(path, {{"ZUMBREL_" + name, &grammar}})) return true;
  fprintf(stderr, "cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string actions = dir + "/actions";
  mkdir(dir.c_str(), 0755);
  mkdir(actions.c_str(), 0755);

  bool ok = true;
  ok &= WriteAction(actions, "call", OneArgument("call ", "CONTACT:who", {"john", "dr"}));
  ok &= WriteAction(
      actions, "play",
      OneArgument("play ", "SONG(2):song", {"yellow", "hey jude now", "boom", "crash", "silent"}));
  ok &= WriteAction(actions, "open", OneArgument("open ", "APP:app", {"maps"}));
  ok &= WriteAction(actions, "turn", OneArgument("turn on ", "ROOM:room", {"kitchen", "garage"}));
  ok &= WriteAction(actions, "wake", OneArgument("wake me at ", "TIME:when", {"five pm"}));
  ok &= WriteAction(actions, "remind", OneArgument("remind me ", "DATE:when", {"five pm"}));
  // The words the example recognizer hears, one of them a contact.
  ok &= WriteAction(actions, "relay",
                    OneArgument("bako lesa ", "CONTACT:callee", {"dimu"}, " runo bako "));

  // The start state of the unsorted rule reads 's' before 'r'.
  for (const bool sorted : {true, false}) {
    std::string image;
    ok &= nlp_fst::StdWeightlessUint8MMapFst::SerializeMirrordata(
        ByteGrammarBuilder().Text("sound the alarm ").Or().Text("ring the alarm ").Build(sorted),
        &image);
    ok &= fst_testing::WriteFile(dir + (sorted ? "/frames.bin" : "/unsorted_frames.bin"),
                                 fst_testing::FstSet({{"alarm", image}}));
  }

  // enum_21 set keeps the answer from rolling 12 hours once 17:00 has passed,
  // so "five pm" reads 17:00:00 at any time of day the test runs.
  std::ofstream(dir + "/date_annotator_fixture.txt") << "five pm|0:7|hour=17,enum_21=1\n";
  if (!ok) return 1;
  printf("wrote %s\n", dir.c_str());
  return 0;
}
