/*
 * Covers the builder from two sides: what the registry hands out for each graph type, and what
 * Build returns for good and bad resource references. Failure cases are judged against a direct
 * lookup in the same manager, so the test does not hard-code its status codes or messages.
 */
#include "speech/vesko3/decoder/std_fst_decoder_graph_builder.h"

#include <any>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "speech/portable/fst/nlp_fst.h"
#include "speech/vesko3/api/resource_manager.h"

namespace vesko {
namespace {

DecoderParams ParamsNaming(const std::string& ref) {
  DecoderParams params;
  params.MutableExtension(FstDecoderParams::id)->set_decoder_fst_ref(ref);
  return params;
}

TEST(StdFstDecoderGraphBuilderTest, RegisteredForStdFstOnly) {
  auto* registry = DecoderGraphBuilderRegistry::Instance::get();
  std::unique_ptr<DecoderGraphBuilder> builder(
      registry->Create(FstDecoderParams::STD_FST));
  EXPECT_NE(dynamic_cast<StdFstDecoderGraphBuilder*>(builder.get()), nullptr);
  // These types have no factory, so Create yields null for them instead of falling back to the
  // standard builder.
  for (const auto type :
       {FstDecoderParams::PARALLEL_RAW_FST, FstDecoderParams::PARALLEL_CUDA_FST,
        FstDecoderParams::ACOUSTIC_NO_FST}) {
    EXPECT_EQ(registry->Create(type), nullptr) << type;
  }
  // A second registration under the key keeps the first factory.
  EXPECT_FALSE(registry->Register(FstDecoderParams::STD_FST,
                                  [] { return nullptr; }));
  // The refused factory would have returned null, so a non-null builder shows that the first one
  // is still in place.
  std::unique_ptr<DecoderGraphBuilder> again(
      registry->Create(FstDecoderParams::STD_FST));
  EXPECT_NE(again, nullptr);
}

TEST(StdFstDecoderGraphBuilderTest, BuildsAGraphOverTheResourceFst) {
  auto fst = std::make_shared<nlp_fst::StdVectorFst>();
  fst->AddState();
  fst->AddState();
  // Start and final state differ on purpose: state 1 starts and state 0 is final, so a graph that
  // mixed up the two would fail the checks below.
  fst->SetStart(1);
  fst->SetFinal(0, 0.5f);
  fst->AddArc(1, nlp_fst::StdArc(3, 4, 0.0f, 0));
  ResourceManager manager;
  // Stored through a pointer to the base type, because the builder asks for a StdFst and not for a
  // StdVectorFst.
  manager.StoreResource("graph",
                        std::shared_ptr<const nlp_fst::StdFst>(fst));
  manager.StoreResource("text", std::make_shared<const std::string>("x"));
  StdFstDecoderGraphBuilder builder;

  std::unique_ptr<speech_decoder::DecoderGraph> owned;
  ASSERT_TRUE(builder.Build(manager, ParamsNaming("graph"), &owned).ok());
  speech_decoder::DecoderGraph* graph = owned.get();
  EXPECT_EQ(graph->Start(), 1);
  EXPECT_TRUE(graph->IsFinal(0));
  EXPECT_FALSE(graph->IsFinal(1));
  auto* std_graph = dynamic_cast<speech_decoder::StdFstDecoderGraph*>(graph);
  ASSERT_NE(std_graph, nullptr);
  // Comparing addresses proves that the graph refers to the stored FST and not to a copy.
  EXPECT_EQ(&std_graph->fst(), fst.get());

  // Lookup and type failures are the manager's statuses; nothing is built.
  for (const std::string ref : {"absent", "text", ""}) {
    SCOPED_TRACE(ref);
    std::unique_ptr<speech_decoder::DecoderGraph> none;
    const Res status = builder.Build(manager, ParamsNaming(ref), &none);
    const nlp_fst::StdFst* looked_up = nullptr;
    const Res expected = manager.GetResource(ref, &looked_up);
    EXPECT_TRUE(status.IsError());
    EXPECT_EQ(status.code(), expected.code());
    EXPECT_STREQ(status.Message(), expected.Message());
    EXPECT_EQ(none, nullptr);
  }
}

}  // namespace
}  // namespace vesko
