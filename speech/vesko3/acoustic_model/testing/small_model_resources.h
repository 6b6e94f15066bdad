// Test support: the small model files written to a fresh directory of the
// running test, and acoustic-model resources built from them, as the
// score-cache and scorer tests set them up.
#ifndef SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODEL_RESOURCES_H_
#define SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODEL_RESOURCES_H_

#include <filesystem>
#include <string>
#include <vector>

#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "speech/vesko3/acoustic_model/testing/small_models.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/resource/acoustic_model_params.pb.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace testing {

// A new, empty directory <TempDir>/<prefix>_<name of the running test>
// holding "float.bin" (SmallFloatModel(3)), "six.bin" (SmallFloatModel(6)),
// "selected.bin" (SmallFloatModel(3, 20)) and "quantized.bin"
// (SmallQuantizedModel(3, 8)).
inline std::string SmallModelDir(const std::string& prefix) {
  const std::string dir = ::testing::TempDir() + "/" + prefix + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  WriteFile(dir + "/float.bin", SmallFloatModel(3));
  WriteFile(dir + "/six.bin", SmallFloatModel(6));
  WriteFile(dir + "/selected.bin", SmallFloatModel(3, 20));
  WriteFile(dir + "/quantized.bin", SmallQuantizedModel(3, 8));
  return dir;
}

// An acoustic-model resource: its name, class and file.
struct ModelResource {
  std::string name;
  std::string classname;
  std::string file;
};

// Builds each model in manager from its file on dir; a definition that does
// not build is a fatal test failure.
inline void BuildModelResources(const std::vector<ModelResource>& models,
                                const std::string& dir, ResourceManager* manager) {
  for (const ModelResource& model : models) {
    ResourceDef def;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        "name: '" + model.name + "' classname: '" + model.classname +
            "' params { [vesko.AcousticModelParams.id] { filename: '" + model.file + "' } }",
        &def));
    ASSERT_TRUE(ResourceManager::BuildResource(def, {dir}, manager).ok()) << model.name;
  }
}

}  // namespace testing
}  // namespace vesko

#endif  // SPEECH_VESKO3_ACOUSTIC_MODEL_TESTING_SMALL_MODEL_RESOURCES_H_
