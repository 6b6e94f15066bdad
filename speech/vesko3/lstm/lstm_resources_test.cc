/*
 * Checks that the "NeuralNetworkResource", "LstmPrior" and "MeanStdDev" resources can be built
 * from text definitions, and that a refused definition leaves no resource behind. Each test writes
 * its input files with Put, builds a definition with Build, which searches the test's own
 * directory, and reads the result back with Get. Files must therefore be written before the
 * definition that names them is built. Failures are judged by status code and message, and where
 * the message may be empty also by the captured log.
 */
#include "speech/vesko3/lstm/lstm_resources.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/android_log.h"
#include "google/protobuf/text_format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"
#include "speech/vesko3/api/resource_manager.h"
#include "speech/vesko3/lstm/testing/lstm_fixtures.h"
#include "speech/vesko3/resource/resource.pb.h"

namespace vesko {
namespace {

using ::testing::HasSubstr;

// Gives each test a directory of its own and a fresh ResourceManager, so resource names such as
// 'n' or 'p' cannot collide between tests.
class LstmResourcesTest : public ::testing::Test {
 protected:
  // The running test's name is part of the path, so two tests of this fixture never share files.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/lstm_resources_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Must return void, because ASSERT_TRUE leaves the function with a plain return. A failed write
  // is recorded as a failure but ends only Put, not the test that called it.
  void Put(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(lstm_testing::WriteFile(dir_ + "/" + name, bytes));
  }
  // Builds the resource of a definition in text form; what was logged in
  // *log.
  Res Build(const std::string& text, std::string* log = nullptr) {
    ResourceDef def;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &def)) << text;
    std::string lines;
    // The hook appends to a local string by reference, so it has to be removed before this
    // function returns. It is set only around the build, which keeps the log to what the build
    // itself wrote.
    base_logging::SetAndroidLogHook(
        [&](int, const char*, const char* line) { lines += std::string(line) + "\n"; });
    Res res = ResourceManager::BuildResource(def, {dir_}, &manager_);
    base_logging::SetAndroidLogHook(nullptr);
    if (log != nullptr) *log = lines;
    return res;
  }
  // Looks up a resource that Build has already placed in manager_. It uses EXPECT because ASSERT
  // cannot be used in a function that returns a value; callers must check for null before they
  // dereference the result.
  template <typename T>
  const T* Get(const std::string& name) {
    const T* value = nullptr;
    EXPECT_TRUE(manager_.GetResource(name, &value).ok());
    return value;
  }

  std::string dir_;
  ResourceManager manager_;
};

// For each class, one row omits the params extension and another gives the extension without a
// usable filename. The two cases have separate messages.
TEST_F(LstmResourcesTest, ParameterErrors) {
  struct Row {
    const char* definition;
    // Compared literally, spelling included, so the text here has to follow the builders' text
    // exactly.
    const char* log;  // in the status message or the log
  };
  for (const Row& row : {
           Row{"name: 'n' classname: 'NeuralNetworkResource'",
               "Invalid parameter -- does not contain NeuralNetworkResourceParams"},
           Row{"name: 'n' classname: 'NeuralNetworkResource' params { "
               "[vesko.NeuralNetworkResourceParams.id] { } }",
               "Invalid NeuralNetworkResourceParams - filename not specified"},
           Row{"name: 'n' classname: 'LstmPrior'",
               "Invalid paramter -- does not contain ProtoParams"},
           Row{"name: 'n' classname: 'LstmPrior' params { [vesko.ProtoParams.id] { } }",
               "Invalid ProtoParams - filename not specified"},
           Row{"name: 'n' classname: 'MeanStdDev'",
               "Invalid paramter -- does not contain ProtoParams"},
           Row{"name: 'n' classname: 'MeanStdDev' params { [vesko.ProtoParams.id] { "
               "filename: '' } }",
               "Invalid ProtoParams - filename not specified"},
       }) {
    SCOPED_TRACE(row.definition);
    std::string log;
    const Res res = Build(row.definition, &log);
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    // Some builders put the explanation in the status message and others only in the log, so the
    // two are joined and searched as one text.
    EXPECT_THAT(log + res.Message(), HasSubstr(row.log));
    EXPECT_FALSE(manager_.HasResource("n"));
  }
}

// Covers a good file, two files the loader refuses and a missing file. The refused files give
// INITIALIZATION_ERROR, while the missing one keeps the path lookup's FILE_NOT_FOUND, so the two
// kinds of failure can be told apart.
TEST_F(LstmResourcesTest, NetworkLoadsOnlyWhenTheEngineLoadsIt) {
  Put("good.kefo", kefo::testing::Write(*lstm_testing::IdentityNetwork(3)));
  ASSERT_TRUE(Build("name: 'good' classname: 'NeuralNetworkResource' params { "
                    "[vesko.NeuralNetworkResourceParams.id] { filename: 'good.kefo' } }")
                  .ok());
  const NeuralNetworkResource* net = Get<NeuralNetworkResource>("good");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->GetNeuralNetworkConfig()->n_inputs, 3);
  EXPECT_EQ(net->GetNeuralNetworkConfig()->n_outputs, 3);
  EXPECT_EQ(net->GetNeuralNetworkConfig()->layers_size, 1);

  // Loader result 0 (read, but of a version it cannot update) and 1
  // (unreadable): the status names the file and, for 0, the versions.
  auto newer = lstm_testing::IdentityNetwork(3);
  // One above the current version is the smallest version that this build has no way to read.
  newer->version = kefo::kCurrentConfigVersion + 1;
  Put("newer.kefo", kefo::testing::Write(*newer));
  Put("garbage.kefo", "not a network");
  const std::string current = std::to_string(kefo::kCurrentConfigVersion);
  struct Refused {
    const char* file;
    std::string message;
  };
  for (const Refused& row :
       {Refused{"newer.kefo", " has version " + std::to_string(kefo::kCurrentConfigVersion + 1) +
                                  "; this build reads versions 0 to " + current},
        Refused{"garbage.kefo", " could not be read as a network configuration"}}) {
    SCOPED_TRACE(row.file);
    const Res res = Build(std::string("name: 'bad' classname: 'NeuralNetworkResource' params { "
                                      "[vesko.NeuralNetworkResourceParams.id] { filename: '") +
                          row.file + "' } }");
    EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
    // Compares the whole message, with the file's full path as found through the search directory
    // and not the bare name in the definition.
    EXPECT_EQ(std::string(res.Message()),
              "kefo network " + dir_ + "/" + row.file + row.message);
    // Both rows use the name 'bad', which works only because a failed build registers nothing.
    EXPECT_FALSE(manager_.HasResource("bad"));
  }
  // A missing file is the path lookup's failure.
  EXPECT_EQ(Build("name: 'gone' classname: 'NeuralNetworkResource' params { "
                  "[vesko.NeuralNetworkResourceParams.id] { filename: 'gone.kefo' } }")
                .code(),
            speech::FILE_NOT_FOUND);
}

// Reads the priors from text, then the same normalisation table from three encodings that must all
// give equal lists.
TEST_F(LstmResourcesTest, PriorAndMeanStdDevInTextAndBinary) {
  Put("prior.txt", "label_prior { label: 'a' prior: 0.25 } label_prior { label: 'sil' prior: 3 }");
  ASSERT_TRUE(Build("name: 'p' classname: 'LstmPrior' params { [vesko.ProtoParams.id] { "
                    "filename: 'prior.txt' } }")
                  .ok());
  const LstmPrior* prior = Get<LstmPrior>("p");
  ASSERT_NE(prior, nullptr);
  ASSERT_EQ(prior->label_prior_size(), 2);
  EXPECT_EQ(prior->label_prior(1).label(), "sil");
  // A prior of 3 is not a probability, yet it is read back unchanged: reading the file does not
  // involve a range check.
  EXPECT_EQ(prior->label_prior(1).prior(), 3.0f);

  // The values are all exactly representable as floats, so the text and binary forms can be
  // compared for equality without a tolerance.
  lstm::MeanStdDev table;
  for (float v : {1.5f, -2.0f, 0.0f}) table.add_mean(v);
  for (float v : {0.5f, 1.0f, 4.0f}) table.add_std_dev(v);
  Put("packed.bin", table.SerializeAsString());
  // The same lists written unpacked: one tagged value per entry (field 1
  // fixed32 = tag 0x0d, field 2 = 0x15), which a parser must also accept.
  std::string unpacked;
  // A tag is the field number shifted left by 3, plus wire type 5 for fixed32: 1 * 8 + 5 = 0x0d
  // and 2 * 8 + 5 = 0x15. The value's bytes are copied in host order, which matches the wire only
  // on a little-endian machine; 1.5 becomes 0d 00 00 c0 3f.
  auto put_float = [&](char tag, float v) {
    unpacked.push_back(tag);
    unpacked.append(reinterpret_cast<const char*>(&v), 4);
  };
  for (float v : table.mean()) put_float(0x0d, v);
  for (float v : table.std_dev()) put_float(0x15, v);
  Put("unpacked.bin", unpacked);
  Put("text.txt", "mean: [1.5, -2, 0] std_dev: [0.5, 1, 4]");
  const std::vector<std::string> rows = {"filename: 'packed.bin' binary: true",
                                         "filename: 'unpacked.bin' binary: true",
                                         "filename: 'text.txt'"};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i]);
    // A separate name per row (m0, m1, m2) makes Get return the resource just built, not that of
    // an earlier row.
    const std::string name = "m" + std::to_string(i);
    ASSERT_TRUE(Build("name: '" + name + "' classname: 'MeanStdDev' params { "
                      "[vesko.ProtoParams.id] { " + rows[i] + " } }")
                    .ok());
    const lstm::MeanStdDev* read = Get<lstm::MeanStdDev>(name);
    ASSERT_NE(read, nullptr);
    EXPECT_THAT(read->mean(), ::testing::ElementsAre(1.5f, -2.0f, 0.0f));
    EXPECT_THAT(read->std_dev(), ::testing::ElementsAre(0.5f, 1.0f, 4.0f));
  }
  // The packed form is one length-delimited run per list.
  EXPECT_EQ(table.SerializeAsString().size(), 2u * (2 + 3 * 4));

  // A file that does not parse is the reader's failure.
  Put("broken.txt", "mean: [1, ");
  // The text ends inside the list, so the parse fails. Only the presence of an error is checked,
  // since its code and wording belong to the reader.
  EXPECT_TRUE(Build("name: 'broken' classname: 'MeanStdDev' params { [vesko.ProtoParams.id] { "
                    "filename: 'broken.txt' } }")
                  .IsError());
  EXPECT_FALSE(manager_.HasResource("broken"));
}

}  // namespace
}  // namespace vesko
