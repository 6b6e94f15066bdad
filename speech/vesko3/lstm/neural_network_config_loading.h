// Fills a kefo network configuration from a network file, as the speech
// engine's neural-network resource needs it.
#ifndef SPEECH_VESKO3_LSTM_NEURAL_NETWORK_CONFIG_LOADING_H_
#define SPEECH_VESKO3_LSTM_NEURAL_NETWORK_CONFIG_LOADING_H_

#include <string>

#include "speech/common/status.h"
#include "speech/kefo/engines/net/network_config_cc.h"

namespace vesko {

// Loads `path` into `config` (not null, the caller's) with the engine's
// loader, updating to the current version. OK when the engine reports the
// configuration loaded; otherwise INITIALIZATION_ERROR whose message names
// the file and, for a version the build cannot run, that version and the
// ones it reads (what else went wrong is in the engine's log). Logs
// nothing itself.
Res LoadNeuralNetworkConfig(kefo::NeuralNetworkConfig* config, const std::string& path);

}  // namespace vesko

#endif  // SPEECH_VESKO3_LSTM_NEURAL_NETWORK_CONFIG_LOADING_H_
