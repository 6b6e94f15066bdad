/*
 * Checks LoadNeuralNetworkConfig against files that are current, upgradable, too new, empty or
 * missing. File and Put create the inputs and record them for removal; the table test then loads
 * each one into a fresh configuration while it captures the engine's log. Status, message,
 * resulting version and log are compared together, because a refusal must also leave the
 * configuration in a known state.
 */
#include "speech/vesko3/lstm/neural_network_config_loading.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/android_log.h"
#include "speech/common/error_codes.h"
#include "speech/kefo/engines/net/testing/config_writer.h"

namespace vesko {
namespace {

using kefo::NeuralNetworkConfig;

class NeuralNetworkConfigLoadingTest : public ::testing::Test {
 protected:
  // Writes a one-layer network of network version `version` (layers of
  // version 1 below 2), or `bytes` when given.
  std::string File(const std::string& name, int version) {
    // The layer version follows the network version: a version 1 network gets version 1 layers,
    // and anything from 2 upwards gets version 2 layers.
    auto layer = kefo::testing::MakeLayer(kefo::kDnn, kefo::TYPE_FLOAT, version >= 2 ? 2 : 1);
    auto net = kefo::testing::MakeNetwork(&layer, 1);
    net->version = static_cast<int16_t>(version);
    return Put(name, kefo::testing::Write(*net));
  }
  // Opens the file in binary mode so that the bytes are stored unchanged, and records the path so
  // that TearDown deletes it.
  std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    paths_.push_back(path);
    return path;
  }
  void TearDown() override {
    for (const std::string& p : paths_) std::remove(p.c_str());
  }
  std::vector<std::string> paths_;
};

TEST_F(NeuralNetworkConfigLoadingTest, ResultByFile) {
  struct Row {
    const char* what;
    std::string path;
    bool ok;
    // A file that is too new leaves its own version here, which the message then quotes. An
    // unreadable file leaves the version of a default configuration, the current one.
    int version;     // of the configuration afterwards
    std::string log;  // a line the engine logs, or ""
    std::string message = "";  // of the refusal, after "kefo network <path>"
  };
  const int current = kefo::kCurrentConfigVersion;
  const std::string newer = std::to_string(current + 1);
  const std::string versions = "this build reads versions 0 to " + std::to_string(current);
  const std::string unread = " could not be read as a network configuration";
  // The whole list is evaluated before the first pass, so all files exist by then and each row
  // needs a distinct file name. The missing file is only named, never created.
  for (const Row& row :
       {Row{"current version", File("current.bin", current), true, current, ""},
        Row{"older, upgradable", File("older.bin", 1), true, current, ""},
        Row{"not upgradable", File("newer.bin", current + 1), false, current + 1,
            "Network configuration version " + newer + " cannot be brought to version " +
                std::to_string(current) + ": " + versions,
            " has version " + newer + "; " + versions},
        Row{"empty file", Put("empty.bin", ""), false, current,
            "Unable to read model from stream.", unread},
        Row{"missing file", ::testing::TempDir() + "/missing.bin", false, current,
            "Failed to open ", unread}}) {
    SCOPED_TRACE(row.what);
    NeuralNetworkConfig config;
    std::string log;
    // Installed for the load alone, and removed before the checks because it refers to the local
    // log.
    base_logging::SetAndroidLogHook(
        [&](int, const char*, const char* text) { log += text; });
    const Res res = LoadNeuralNetworkConfig(&config, row.path);
    base_logging::SetAndroidLogHook(nullptr);
    EXPECT_EQ(res.ok(), row.ok);
    if (row.ok) {
      EXPECT_FALSE(res.HasMessage());
      ASSERT_EQ(config.layers_size, 1);
      EXPECT_EQ(config.layers[0]->id, 0);
    } else {
      EXPECT_EQ(res.code(), INITIALIZATION_ERROR);
      EXPECT_EQ(std::string(res.Message()), "kefo network " + row.path + row.message);
      // The refusal is a single status with no nested one; the engine's own detail is found in the
      // log.
      EXPECT_EQ(res.sub_status(), nullptr);
    }
    EXPECT_EQ(config.version, row.version);
    // The operation adds nothing of its own to what the engine logs.
    if (row.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, ::testing::HasSubstr(row.log));
    }
  }
}

}  // namespace
}  // namespace vesko
