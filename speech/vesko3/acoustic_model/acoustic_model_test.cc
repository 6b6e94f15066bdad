// Loading of the three acoustic-model file types.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/portable/core/test_log_capture.h"
#include "speech/vesko3/acoustic_model/hybrid_integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/integer_acoustic_model.h"
#include "speech/vesko3/acoustic_model/mmap_acoustic_model.h"
#include "speech/vesko3/acoustic_model/testing/model_seeds.h"
#include "speech/vesko3/acoustic_model/testing/model_writers.h"

namespace vesko {
namespace {

using ::speech::TestLogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using mirrordata::testing::ArrayPayload;
using mirrordata::testing::ScalarPayload;
using testing::Container;
using testing::FloatTableDesc;
using testing::IntegerTableDesc;

// Every table built here has this dimension except the two-dimensional centroid table of one
// refusal case, which must clash with it.
constexpr int kDim = 3;

// Two states of two and one components.
FloatTableDesc FloatStates() {
  // Each component lists its weight, its constant, its means and its precisions, the order the
  // accessor checks in the first test confirm. The three components of dimension 3 give nine means
  // in all, so a case that cuts the means to eight leaves the last component one value short.
  return testing::FloatTable(
      kDim, {{{-0.5f, 1.0f, {0, 0, 0}, {1, 1, 1}}, {-1.0f, 2.0f, {1, 2, 3}, {2, 2, 2}}},
             {{-0.1f, 3.0f, {4, 5, 6}, {1, 2, 3}}}});
}
// One centroid per state.
FloatTableDesc FloatCentroids() {
  // There must be as many centroids as entries in kMap. Their means repeat those of the first
  // component of each state, and their dimension must equal the model's for the load to accept
  // them.
  return testing::FloatTable(kDim, {{{0, 0, {0, 0, 0}, {1, 1, 1}}},
                                    {{0, 0, {4, 5, 6}, {1, 1, 1}}}});
}
// Row i belongs to centroid i and is a flat list of (state, component) pairs. Row 0 reads as
// component 0 of state 0 and component 1 of state 0, row 1 as component 0 of state 1, so each of
// the model's three components is named once.
const std::vector<std::vector<int32_t>> kMap = {{0, 0, 0, 1}, {1, 0}};

// Has the same shape and means as the float table, with integer weights and constants, so two
// states of two and one components hold for both kinds of model.
IntegerTableDesc IntegerStates() {
  return testing::IntegerTable(
      kDim, {{{5, 100, {0, 0, 0}, {10, 10, 10}}, {7, 200, {1, 2, 3}, {20, 20, 20}}},
             {{9, 300, {4, 5, 6}, {1, 2, 3}}}});
}
// Matches kMap in the same way as the float centroids: two centroids for two map rows.
IntegerTableDesc IntegerCentroids() {
  return testing::IntegerTable(kDim, {{{0, 0, {0, 0, 0}, {1, 1, 1}}},
                                      {{0, 0, {4, 5, 6}, {1, 1, 1}}}});
}

// The smallest container both quantised models accept: besides the table it carries the HMM list,
// transform, qparams_ and qfactors_ chunks, since removing any one of these is a refusal case
// below. It has no Gaussian selection. The 8 becomes mahal_frac_bits and the -10 is the shift of
// each dimension.
Container QuantizedModel() {
  return testing::QuantizedModelContainer(
      IntegerStates(), testing::UniformQuantization(kDim, 8, -10),
      testing::IdentityLintrans(kDim));
}

// Adds the centroid table and the map together, because a load accepts both or neither. The
// container is taken by value, so the caller's own copy stays as it was unless the result is
// assigned back to it.
Container WithQuantizedSelection(Container c) {
  c.SetNested("gauss_selection_model_",
              testing::GaussTableContainer(IntegerCentroids()));
  c.SetNested("gauss_selection_map_", testing::SelectionMapContainer(kMap));
  return c;
}

// Gives each test a directory named after it, so tests that write the same file name do not meet.
// Nothing removes the directory afterwards; the next run clears it.
class AcousticModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/acoustic_model_test_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left behind, so a test sees only files it wrote itself. A path
    // that does not exist is not an error here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Writes the file and loads it into model.
  Res Load(const std::string& bytes, MMapAMBase<float, float>* model) {
    // The path is the same for each call, so a later load in the same test replaces the file of
    // the earlier one.
    testing::WriteFile(path(), bytes);
    return model->Load(path());
  }
  // The overload for models with integer scores; the hybrid and the integer model both come
  // through here, while float models take the one above.
  Res Load(const std::string& bytes, MMapAMBase<float, int>* model) {
    testing::WriteFile(path(), bytes);
    return model->Load(path());
  }
  std::string path() const { return dir_ + "/am.bin"; }

  std::string dir_;
};

// A float model needs only its Gaussian table. Each optional part that is absent shows up as an
// empty HMM list or a null pointer, not as a failed load, so callers have to test for null.
TEST_F(AcousticModelTest, FloatModelWithOnlyTheTableLoads) {
  MMapAcousticModel<float> model;
  ASSERT_FALSE(
      Load(testing::FloatModelContainer(FloatStates()).Serialize(), &model)
          .IsError());
  EXPECT_EQ(model.GetHmmList().NumHmms(), 0);
  EXPECT_EQ(model.lintrans(), nullptr);
  EXPECT_EQ(model.gauss_selection_map(), nullptr);
  EXPECT_EQ(model.gauss_selection_model(), nullptr);
  const FloatGaussModel& table = model.gauss_model();
  EXPECT_EQ(table.num_states(), 2);
  EXPECT_EQ(table.vecdim(), kDim);
  EXPECT_EQ(table.feature_type(), "mfcc");
  EXPECT_EQ(table.mixsize(0), 2);
  // The accessors take a state and a component counted within that state: (0, 1) is the second
  // component of state 0, and (1, 0) is the first of state 1, though it is the third of the whole
  // table.
  EXPECT_EQ(table.Weight(0, 1), -1.0f);
  EXPECT_EQ(table.Const(1, 0), 3.0f);
  EXPECT_EQ(table.Means(0, 1)[2], 3.0f);
  EXPECT_EQ(table.Precisions(1, 0)[1], 2.0f);
  EXPECT_EQ(model.scorer_type_, MAX);
  EXPECT_EQ(model.gauss_selection_scorer_type_, MAX);
}

// The counterpart of the test above: with the optional chunks present, the same accessors return
// objects whose sizes are those of the descriptions written.
TEST_F(AcousticModelTest, FloatModelWithEveryOptionalChunk) {
  Container c = testing::FloatModelContainer(FloatStates(), FloatCentroids(), kMap);
  // Two inner lists make the two HMMs counted below, and state 1 appears in both. The indices stay
  // within the table's two states.
  c.SetNested("hmm_list_", testing::HmmListContainer({{0, 1}, {1}}));
  c.SetNested("lintrans_", testing::LintransContainer(testing::IdentityLintrans(kDim)));
  MMapAcousticModel<float> model;
  ASSERT_FALSE(Load(c.Serialize(), &model).IsError());
  EXPECT_EQ(model.GetHmmList().NumHmms(), 2);
  ASSERT_NE(model.lintrans(), nullptr);
  EXPECT_EQ(model.lintrans()->NumRegressionClasses(), 1);
  ASSERT_NE(model.gauss_selection_map(), nullptr);
  EXPECT_EQ(model.gauss_selection_map()->num_states(), 2);
  // An entry comes back as the flat pair list that was written, not split into pairs.
  EXPECT_THAT(model.gauss_selection_map()->entry(0).ToVector(),
              ElementsAre(0, 0, 0, 1));
  EXPECT_EQ(model.gauss_selection_model()->num_states(), 2);
}

// The shift amounts are not stored in the file but worked out per dimension at load. The hybrid
// model is loaded with a selection and uneven scales, the integer model without a selection and
// with uniform ones.
TEST_F(AcousticModelTest, QuantizedModelsLoadAndDeriveShifts) {
  testing::QuantizationDesc q = testing::UniformQuantization(kDim, 8, -10);
  // The split between mean and precision bits differs per dimension while the result is the same:
  // 8 - 2 - 16, 8 - 4 - 14 and 8 - 6 - 12 are all -10. Leaving out the mean bits would give -8, -6
  // and -4 instead, so the check below catches it.
  q.mean_scale_bits = {1, 2, 3};
  q.prec_scale_bits = {16, 14, 12};  // 8 - 2 * m - p = -10, -10, -10
  // The largest unsigned 32-bit value shows that offsets are kept unsigned and at full width.
  q.mean_offset = {0xFFFFFFFFu, 1, 2};
  Container c = WithQuantizedSelection(testing::QuantizedModelContainer(
      IntegerStates(), q, testing::IdentityLintrans(kDim)));
  HybridIntegerAcousticModel hybrid;
  ASSERT_FALSE(Load(c.Serialize(), &hybrid).IsError());
  EXPECT_THAT(hybrid.shift_bits(), ElementsAre(-10, -10, -10));
  EXPECT_EQ(hybrid.quantization_params().mahal_frac_bits, 8);
  EXPECT_EQ(hybrid.quantization_factors().mean_offset[0], 0xFFFFFFFFu);
  EXPECT_EQ(hybrid.GetHmmList().NumHmms(), 2);
  EXPECT_EQ(hybrid.gauss_model().Means(0, 1)[1], 2);
  EXPECT_EQ(hybrid.gauss_model().Precisions(1, 0)[2], 3);
  EXPECT_EQ(hybrid.gauss_model().Weight(1, 0), 9);
  ASSERT_NE(hybrid.gauss_selection_model(), nullptr);

  IntegerAcousticModel integer;
  ASSERT_FALSE(Load(QuantizedModel().Serialize(), &integer).IsError());
  EXPECT_THAT(integer.shift_bits(), ElementsAre(-10, -10, -10));
  EXPECT_EQ(integer.gauss_selection_map(), nullptr);
}

// A file that cannot be mapped gives the mapping's status; an empty one is
// refused before its chunks are looked for.
TEST_F(AcousticModelTest, FilesWithoutAModelNameTheCause) {
  // A directory can exist and still not be mappable, which sets this case apart from absent.bin, a
  // file the test never writes.
  std::filesystem::create_directories(dir_ + "/dir.bin");
  testing::WriteFile(dir_ + "/empty.bin", "");
  const struct {
    std::string path;
    int32_t code;
    std::string message;
  } cases[] = {
      {dir_ + "/absent.bin", speech::MMAP_READ_ERROR,
       "Can't open: " + dir_ + "/absent.bin: not found"},
      {dir_ + "/dir.bin", speech::MMAP_READ_ERROR,
       "Can't open: " + dir_ + "/dir.bin: a directory, not a regular file"},
      {"/dev/zero", speech::MMAP_READ_ERROR,
       "Can't open: /dev/zero: a character device, not a regular file"},
      {dir_ + "/empty.bin", INITIALIZATION_ERROR,
       "Acoustic model " + dir_ + "/empty.bin corrupted: the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestLogCapture log;
    MMapAcousticModel<float> model;
    // Calls the model directly, because the fixture's Load would first write a file of its own.
    const Res status = model.Load(c.path);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(std::string(status.Message()), c.message);
    // A missing-chunk line would mean that the loader went on to look for chunks after it had no
    // usable bytes.
    EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("No chunk")));
  }
}

// Edits of a model container; each case names the log line it expects.
using Edit = std::function<void(Container*)>;

// Replaces chunk inner of the nested container outer.
Edit EditNested(const std::string& outer, const std::function<void(Container*)>& edit,
                const std::function<Container()>& original) {
  // Captures by value, since the arguments are temporaries that are gone when the edit finally
  // runs. The inner container is built afresh by original() instead of being read out of c, so any
  // earlier change to that chunk of c is replaced.
  return [=](Container* c) {
    Container inner = original();
    edit(&inner);
    c->SetNested(outer, inner);
  };
}

// One way to spoil a valid model. The edit runs on a container that would otherwise load, so the
// expected log line can be put down to that edit alone.
struct LoadCase {
  const char* name;
  Edit edit;
  const char* log;  // a line the load must log, besides "corrupted"
};

// Changes the description before it is written out, whereas EditNested changes chunks that are
// already written. The result is a readable table with inconsistent contents, which is what the
// whole-model checks need to be reached.
Edit FloatTableEdit(const std::function<void(FloatTableDesc*)>& edit) {
  return [=](Container* c) {
    FloatTableDesc desc = FloatStates();
    edit(&desc);
    c->SetNested("gauss_model_", testing::GaussTableContainer(desc));
  };
}

// The returned status is the same for each of these cases, so the log line is what shows that a
// model was refused for the intended reason and not for another one.
TEST_F(AcousticModelTest, FloatModelsRefusedAtLoad) {
  auto selection = [](Container* c) {
    c->SetNested("gauss_selection_model_", testing::GaussTableContainer(FloatCentroids()));
    c->SetNested("gauss_selection_map_", testing::SelectionMapContainer(kMap));
  };
  // The valid selection goes in first and the edit second; in the other order the selection would
  // overwrite or restore the chunk that the edit had spoiled.
  auto with_selection = [=](std::function<void(Container*)> edit) -> Edit {
    return [=](Container* c) {
      selection(c);
      edit(c);
    };
  };
  // Replaces only the centroid table and leaves kMap in place, so a changed centroid count or
  // dimension is the sole mismatch.
  auto centroids_edit = [=](std::function<void(FloatTableDesc*)> edit) -> Edit {
    return with_selection([=](Container* c) {
      FloatTableDesc desc = FloatCentroids();
      edit(&desc);
      c->SetNested("gauss_selection_model_", testing::GaussTableContainer(desc));
    });
  };
  auto map_edit = [=](std::vector<std::vector<int32_t>> map) -> Edit {
    return with_selection([=](Container* c) {
      c->SetNested("gauss_selection_map_", testing::SelectionMapContainer(map));
    });
  };
  // The base float model has no transform, so this adds one instead of altering one; unedited, it
  // would be accepted.
  auto lintrans_edit = [](std::function<void(testing::LintransDesc*)> edit) -> Edit {
    return [=](Container* c) {
      testing::LintransDesc desc = testing::IdentityLintrans(kDim);
      edit(&desc);
      c->SetNested("lintrans_", testing::LintransContainer(desc));
    };
  };
  // Faults in reading single chunks come first, then those that need the whole model. The 8-byte
  // vecdim_ holds the right value, 3, and is refused for its width alone. Map entries are checked
  // against the table: states are 0 and 1, and state 0 has components 0 and 1, so the pairs (2, 0)
  // and (0, 2) are each one step too far.
  const LoadCase cases[] = {
      // A chunk the model does not read keeps the file from being empty.
      {"no gauss_model_", [](Container* c) {
         c->Remove("gauss_model_");
         c->Append("notes_", "x");
       },
       "No chunk \"gauss_model_\": a float acoustic model needs one."},
      {"gauss_model_ without vecdim_", EditNested("gauss_model_", [](Container* t) {
         t->Remove("vecdim_");
       }, [] { return testing::GaussTableContainer(FloatStates()); }),
       "No chunk \"vecdim_\": a Gaussian table needs one."},
      {"hmm_list_ without states_", [](Container* c) {
         c->SetNested("hmm_list_", testing::HmmListContainer({{0}}).Remove("states_"));
       }, "No chunk \"states_\": an HMM list needs one."},
      {"selection model without map",
       with_selection([](Container* c) { c->Remove("gauss_selection_map_"); }),
       "Only found one of Gaussian selection model or map (should have both or "
       "neither)."},
      {"8-byte scalar", EditNested("gauss_model_", [](Container* t) {
         t->Set("vecdim_", ScalarPayload<int64_t>(3));
       }, [] { return testing::GaussTableContainer(FloatStates()); }),
       "Failed to initialize chunk \"vecdim_\"."},
      {"array size off its count", EditNested("gauss_model_", [](Container* t) {
         t->Mutable("means_")->append(4, '\0');
       }, [] { return testing::GaussTableContainer(FloatStates()); }),
       "Failed to initialize chunk \"gauss_model_\"."},
      {"duplicate chunk",
       [](Container* c) { c->Append("gauss_model_", c->Get("gauss_model_")); },
       "DataMap with duplicate keys: gauss_model_"},
      {"unparsable selection model", with_selection([](Container* c) {
         c->Set("gauss_selection_model_", "junk");
       }), "Failed to initialize Gaussian selection model."},
      {"unparsable selection map", with_selection([](Container* c) {
         c->Set("gauss_selection_map_", "junk");
       }), "Failed to initialize Gaussian selection map."},
      {"unparsable hmm_list_", [](Container* c) { c->Set("hmm_list_", "junk"); },
       "Failed to initialize chunk \"hmm_list_\"."},
      // The whole-model checks.
      {"mixsize_ shorter than num_states_",
       FloatTableEdit([](FloatTableDesc* s) { s->mixsize.pop_back(); }),
       "for 2 states"},
      {"negative mixsize",
       FloatTableEdit([](FloatTableDesc* s) { s->mixsize[1] = -1; }),
       "state 1 has mixsize -1"},
      {"negative offset",
       FloatTableEdit([](FloatTableDesc* s) { s->mix_offset[1] = -1; }),
       "state 1 has mixsize 1 and offset -1"},
      {"negative num_states_",
       FloatTableEdit([](FloatTableDesc* s) { s->num_states = -1; }),
       "negative count"},
      {"means past the array",
       FloatTableEdit([](FloatTableDesc* s) { s->means.resize(8); }),
       "lie past its arrays"},
      {"precisions past the array",
       FloatTableEdit([](FloatTableDesc* s) { s->covsize = 4; }),
       "lie past its arrays"},
      {"weight past the array",
       FloatTableEdit([](FloatTableDesc* s) { s->weights.pop_back(); }),
       "lie past its arrays"},
      {"offset past every array",
       FloatTableEdit([](FloatTableDesc* s) { s->mix_offset[1] = 0x7FFFFFFF; }),
       "lie past its arrays"},
      {"vecdim_ 0", FloatTableEdit([](FloatTableDesc* s) { s->vecdim = 0; }),
       "vecdim_ 0 is below 1"},
      {"covariance type 2",
       FloatTableEdit([](FloatTableDesc* s) { s->covariance_type = 2; }),
       "covariance_type_ 2"},
      {"model status 0",
       FloatTableEdit([](FloatTableDesc* s) { s->model_status = 0; }),
       "model_status_ 0"},
      {"map entries differ from centroids", map_edit({{0, 0}}),
       "Gaussian selection map of 1 entries for 2 centroids."},
      {"selection model without states",
       centroids_edit([](FloatTableDesc* s) {
         *s = testing::FloatTable(kDim, {});
       }),
       "Gaussian selection model of 0 centroids"},
      {"selection model of another dimension",
       centroids_edit([](FloatTableDesc* s) {
         *s = testing::FloatTable(2, {{{0, 0, {0, 0}, {1, 1}}},
                                      {{0, 0, {0, 0}, {1, 1}}}});
       }),
       "dimension 2 for a model of dimension 3"},
      {"odd map entry", map_edit({{0, 0, 1}, {1, 0}}), "has 3 values, not pairs"},
      {"map state outside the model", map_edit({{2, 0}, {1, 0}}),
       "names component 0 of state 2"},
      {"map component outside the state", map_edit({{0, 2}, {1, 0}}),
       "names component 2 of state 0"},
      {"negative map component", map_edit({{0, -1}, {1, 0}}),
       "names component -1 of state 0"},
      {"transform without a class",
       lintrans_edit([](testing::LintransDesc* s) { s->classes.clear(); }),
       "Linear transform of the model has no class."},
      {"transform map not covering the states",
       lintrans_edit([](testing::LintransDesc* s) {
         // With two classes the transform carries a map from state to class. One entry for a
         // declared count of one state agrees with itself, so the fault lies only in the
         // comparison with the model's two states.
         s->classes.push_back(s->classes[0]);
         s->num_states = 1;
         s->regression_class_map = std::vector<int32_t>{0};
       }),
       "maps 1 states (1 map entries) of a model with 2 states"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Container container = testing::FloatModelContainer(FloatStates());
    c.edit(&container);
    // Capture starts after the edit, so the text searched below comes from the load and not from
    // building the container.
    TestLogCapture log;
    MMapAcousticModel<float> model;
    const Res status = Load(container.Serialize(), &model);
    EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
    EXPECT_EQ(std::string(status.Message()), "Acoustic model " + path() + " corrupted");
    EXPECT_THAT(log.Text(), HasSubstr(c.log));
    // Stops the test here, because back() on an empty list is undefined.
    ASSERT_FALSE(log.entries().empty());
    // The cause is logged before the summary, so the last entry has to be the error that names the
    // file.
    EXPECT_EQ(log.entries().back().priority, ANDROID_LOG_ERROR);
    EXPECT_THAT(log.entries().back().text,
                HasSubstr("Acoustic model " + path() + " corrupted"));
  }
}

TEST_F(AcousticModelTest, QuantizedModelsRefusedAtLoad) {
  // Writes both chunks from the same edited description, so the edit takes effect whichever of the
  // two stores the field, and the chunks agree with each other.
  auto qparams = [](std::function<void(testing::QuantizationDesc*)> edit) -> Edit {
    return [=](Container* c) {
      testing::QuantizationDesc q = testing::UniformQuantization(kDim, 8, -10);
      edit(&q);
      c->SetNested("qparams_", testing::QParamsContainer(q));
      c->SetNested("qfactors_", testing::QFactorsContainer(q));
    };
  };
  // Uniform quantisation gives 0 mean bits and 18 precision bits per dimension: 8 - 0 - 18 = -10.
  // Setting 8 precision bits gives 8 - 0 - 8 = 0, and -6 mean bits give 8 + 12 - 18 = 2; both are
  // refused because a shift has to be negative. With mahal_frac_bits of -1 the shift is -19, which
  // is negative, so it takes the range check to refuse it.
  const LoadCase cases[] = {
      {"prec_bits 8", qparams([](testing::QuantizationDesc* q) { q->prec_bits = 8; }),
       "Precision size must be 16-bits.  Found 8 in integer acoustic model."},
      {"mean_bits 9", qparams([](testing::QuantizationDesc* q) { q->mean_bits = 9; }),
       "Mean size must be <= 8-bits.  Found 9 in integer acoustic model."},
      {"no lintrans_", [](Container* c) { c->Remove("lintrans_"); },
       "No chunk \"lintrans_\": a quantised acoustic model needs one."},
      {"no hmm_list_", [](Container* c) { c->Remove("hmm_list_"); },
       "No chunk \"hmm_list_\": a quantised acoustic model needs one."},
      {"no qfactors_", [](Container* c) { c->Remove("qfactors_"); },
       "No chunk \"qfactors_\": a quantised acoustic model needs one."},
      {"qparams_ without mahal_bits", [](Container* c) {
         Container q = testing::QParamsContainer(testing::UniformQuantization(kDim, 8, -10));
         q.Remove("mahal_bits");
         c->SetNested("qparams_", q);
       }, "No chunk \"mahal_bits\": qparams_ needs one."},
      {"unparsable qparams_", [](Container* c) { c->Set("qparams_", "junk"); },
       "Failed to initialize chunk \"qparams_\"."},
      {"selection map alone",
       [](Container* c) {
         *c = WithQuantizedSelection(*c);
         // Leaves a map whose centroids are missing, the reverse of the float case, which drops
         // the map and keeps the centroids.
         c->Remove("gauss_selection_model_");
       },
       "Only found one of Gaussian selection model or map (should have both or "
       "neither)."},
      {"unparsable selection map",
       [](Container* c) {
         *c = WithQuantizedSelection(*c);
         // Quantised models report this by chunk name, while float models have a message of their
         // own for the selection map.
         c->Set("gauss_selection_map_", "junk");
       },
       "Failed to initialize chunk \"gauss_selection_map_\"."},
      {"zero shift",
       qparams([](testing::QuantizationDesc* q) { q->prec_scale_bits[1] = 8; }),
       "Shift amount of dimension 1 is 0"},
      {"positive shift",
       qparams([](testing::QuantizationDesc* q) { q->mean_scale_bits[2] = -6; }),
       "Shift amount of dimension 2 is 2"},
      {"mean_scale_bits below D",
       qparams([](testing::QuantizationDesc* q) { q->mean_scale_bits.pop_back(); }),
       "mean_scale_bits of 2 and prec_scale_bits of 3 entries for dimension 3"},
      {"prec_scale_bits below D",
       qparams([](testing::QuantizationDesc* q) { q->prec_scale_bits.clear(); }),
       "prec_scale_bits of 0 entries"},
      {"mahal_frac_bits 31",
       qparams([](testing::QuantizationDesc* q) { q->mahal_frac_bits = 31; }),
       "mahal_frac_bits of 31 is outside [0, 30]."},
      {"mahal_frac_bits -1",
       qparams([](testing::QuantizationDesc* q) { q->mahal_frac_bits = -1; }),
       "mahal_frac_bits of -1 is outside [0, 30]."},
      {"table fault", [](Container* c) {
         IntegerTableDesc desc = IntegerStates();
         // Drops the last precision of state 1, so its single component reaches one value past the
         // array.
         desc.covprec.pop_back();
         c->SetNested("gauss_model_", testing::GaussTableContainer(desc));
       }, "lie past its arrays"},
  };
  for (const LoadCase& c : cases) {
    // Both quantised models have to refuse each case with the same message.
    for (bool integer : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (integer ? " (integer)" : " (hybrid)"));
      // Built anew for each model, since the edit changes the container in place.
      Container container = QuantizedModel();
      c.edit(&container);
      TestLogCapture log;
      HybridIntegerAcousticModel hybrid;
      IntegerAcousticModel integer_model;
      const Res status = integer ? Load(container.Serialize(), &integer_model)
                                 : Load(container.Serialize(), &hybrid);
      EXPECT_EQ(status.code(), INITIALIZATION_ERROR);
      EXPECT_THAT(log.Text(), HasSubstr(c.log));
      EXPECT_THAT(log.Text(), HasSubstr("Acoustic model " + path() + " corrupted"));
      // In this case the first entry must already have error priority, so the complaint about the
      // unpaired map may not be a mere warning.
      if (std::string(c.name) == "selection map alone") {
        EXPECT_EQ(log.entries().front().priority, ANDROID_LOG_ERROR);
      }
    }
  }
}

// The fuzzer's seeds are valid files of their kinds.
TEST_F(AcousticModelTest, ModelFileSeedsParse) {
  for (const testing::ModelFileSeed& seed : testing::ModelFileSeeds()) {
    SCOPED_TRACE(seed.name);
    // Declared before the models in the switch, so the bytes outlive the objects that are
    // initialised from them by pointer and size.
    mirrordata::testing::AlignedBytes bytes(seed.bytes);
    switch (seed.kind) {
      case testing::ModelFileSeed::kHmmList: {
        MMapHmmList list;
        EXPECT_TRUE(list.Init(bytes.data(), bytes.size()));
        break;
      }
      case testing::ModelFileSeed::kLintrans: {
        MMapLintrans<float> lintrans;
        EXPECT_TRUE(lintrans.Init(bytes.data(), bytes.size()));
        break;
      }
      case testing::ModelFileSeed::kFloatModel: {
        MMapAcousticModel<float> model;
        EXPECT_TRUE(model.InitFromData(bytes.data(), bytes.size()));
        break;
      }
      case testing::ModelFileSeed::kQuantizedModel: {
        // One quantised seed has to satisfy both models, as they share a file type.
        HybridIntegerAcousticModel hybrid;
        EXPECT_TRUE(hybrid.InitFromData(bytes.data(), bytes.size()));
        IntegerAcousticModel integer;
        EXPECT_TRUE(integer.InitFromData(bytes.data(), bytes.size()));
        break;
      }
    }
  }
}

}  // namespace
}  // namespace vesko
