/*
 * Turns each logging call into fields of one protocol-buffer message. AddStep and AddLayerLog
 * append a submessage and return a wrapper that points into it, so whatever is written through the
 * wrapper is in the message at once and no closing call is needed. LogRange chooses the fields
 * from the log type: some types add an entry per call, the others overwrite a single pair. The
 * wrappers hold no data of their own, and they stay usable until the log is cleared or destroyed.
 */
#include "speech/kefo/engines/net/inference_log_proto.h"

#include "base/logging.h"

namespace kefo {
namespace {

using Entries = google::protobuf::RepeatedPtrField<InputWeightLog>;

// One entry appended to each list; the id stays unset when it is -1.
void Append(const float range[2], int connection_id, Entries* min, Entries* max) {
  // Both lists grow in the same call, so entry i of the minima and entry i of the maxima belong to
  // one range.
  InputWeightLog* min_weight_log = min->Add();
  InputWeightLog* max_weight_log = max->Add();
  CHECK(min_weight_log != nullptr);
  CHECK(max_weight_log != nullptr);
  min_weight_log->set_weight(range[0]);
  max_weight_log->set_weight(range[1]);
  // An unset id can be told from a stored one through has_connection_id(); id 0 is stored like any
  // other.
  if (connection_id != -1) {
    min_weight_log->set_connection_id(connection_id);
    max_weight_log->set_connection_id(connection_id);
  }
}

// The caller must name Message, since no argument reveals it. MutableExtension creates the
// extension on first use and returns the same one afterwards, so the log types of one layer kind
// gather in one submessage.
template <typename Message>
Message* Ext(LayerInferenceLog* log) {
  return log->MutableExtension(Message::ext);
}

}  // namespace

// Types 0 to 3, 12, 14 and 17 append, so a layer with several inputs keeps one entry per call. The
// other types set a plain pair: a later call replaces the earlier one and connection_id is
// ignored. For example, {1, 2} followed by {3, 4} leaves just 3 and 4 under type 4, but two
// entries in each list under type 12.
void LayerLogProto::LogRange(int log_type, const float range[2], int connection_id) {
  CHECK(layer_inference_log_ != nullptr);
  LayerInferenceLog* l = layer_inference_log_;
  const float lo = range[0], hi = range[1];
  switch (log_type) {
    case 0: {
      auto* e = Ext<LstmLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_input_to_output_dot_input_min(),
             e->mutable_input_to_output_dot_input_max());
      break;
    }
    case 1: {
      auto* e = Ext<LstmLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_input_to_cell_dot_input_min(),
             e->mutable_input_to_cell_dot_input_max());
      break;
    }
    case 2: {
      auto* e = Ext<LstmLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_input_to_forget_dot_input_min(),
             e->mutable_input_to_forget_dot_input_max());
      break;
    }
    case 3: {
      auto* e = Ext<LstmLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_input_to_input_dot_input_min(),
             e->mutable_input_to_input_dot_input_max());
      break;
    }
    case 4:
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_output_dot_input_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_output_dot_input_max(hi);
      break;
    case 5:
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_cell_dot_input_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_cell_dot_input_max(hi);
      break;
    case 6:
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_forget_dot_input_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_forget_dot_input_max(hi);
      break;
    case 7:
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_input_dot_input_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_recurrent_to_input_dot_input_max(hi);
      break;
    case 8:
      Ext<LstmLayerInferenceLog>(l)->set_input_gate_dot_cell_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_input_gate_dot_cell_max(hi);
      break;
    case 9:
      Ext<LstmLayerInferenceLog>(l)->set_forget_gate_dot_cell_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_forget_gate_dot_cell_max(hi);
      break;
    case 10:
      Ext<LstmLayerInferenceLog>(l)->set_output_gate_dot_cell_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_output_gate_dot_cell_max(hi);
      break;
    case 11:
      Ext<LstmLayerInferenceLog>(l)->set_output_weights_dot_block_output_min(lo);
      Ext<LstmLayerInferenceLog>(l)->set_output_weights_dot_block_output_max(hi);
      break;
    case 12: {
      auto* e = Ext<DnnLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_weight_dot_input_min(),
             e->mutable_weight_dot_input_max());
      break;
    }
    // Uses a different extension from type 12, so a record that gets both types carries two
    // extensions.
    case 13:
      Ext<DnnWithAuxInputLayerInferenceLog>(l)->set_aux_weight_dot_aux_input_min(lo);
      Ext<DnnWithAuxInputLayerInferenceLog>(l)->set_aux_weight_dot_aux_input_max(hi);
      break;
    case 14: {
      auto* e = Ext<SvdfLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_feature_weight_dot_input_min(),
             e->mutable_feature_weight_dot_input_max());
      break;
    }
    case 15:
      Ext<SvdfLayerInferenceLog>(l)->set_time_weight_dot_memory_min(lo);
      Ext<SvdfLayerInferenceLog>(l)->set_time_weight_dot_memory_max(hi);
      break;
    case 16:
      Ext<ConvolutionLayerInferenceLog>(l)->set_filters_dot_input_min(lo);
      Ext<ConvolutionLayerInferenceLog>(l)->set_filters_dot_input_max(hi);
      break;
    // The field names match those of type 12, but they sit in the recurrent extension, so the two
    // never mix.
    case 17: {
      auto* e = Ext<RecurrentLayerInferenceLog>(l);
      Append(range, connection_id, e->mutable_weight_dot_input_min(),
             e->mutable_weight_dot_input_max());
      break;
    }
    case 18:
      Ext<RecurrentLayerInferenceLog>(l)->set_recurrent_dot_hidden_min(lo);
      Ext<RecurrentLayerInferenceLog>(l)->set_recurrent_dot_hidden_max(hi);
      break;
    // Ends the process, so a new log type needs its own case here before a layer may use it.
    default:
      LOG(FATAL) << "Log type" << log_type << "not supported!\n";
  }
}

// Values are appended in call order; nothing marks where one batch slot ends and the next begins.
void LayerLogProto::AddOutput(float value) {
  CHECK(layer_inference_log_ != nullptr);
  layer_inference_log_->add_outputs(value);
}

void LayerLogProto::SetLayerId(int layer_id) {
  CHECK(layer_inference_log_ != nullptr);
  layer_inference_log_->set_layer_id(layer_id);
}

void LayerLogProto::SetInputId(int input_id) {
  CHECK(layer_inference_log_ != nullptr);
  layer_inference_log_->set_input_id(input_id);
}

// The vector holds pointers, so when it grows the wrappers stay where they are and pointers
// returned earlier remain valid.
LayerLog* InferenceStepLogProto::AddLayerLog() {
  CHECK(network_inference_step_log_ != nullptr);
  layer_logs_.emplace_back(new LayerLogProto(network_inference_step_log_->add_layer_log()));
  return layer_logs_.back().get();
}

// The number is the caller's and is not checked against the step's position in the log.
void InferenceStepLogProto::SetStep(int step) {
  CHECK(network_inference_step_log_ != nullptr);
  network_inference_step_log_->set_inference_step(step);
}

// Steps pile up over successive runs until Clear, so a log that is never cleared keeps growing.
InferenceStepLog* InferenceLogProto::AddStep() {
  step_logs_.emplace_back(new InferenceStepLogProto(log_.add_inference_step_log()));
  return step_logs_.back().get();
}

// Dropping a step wrapper also drops its layer wrappers. The message object itself stays in place,
// so a reference from GetNetworkInferenceLog() remains valid and then shows no steps.
void InferenceLogProto::Clear() {
  // The records point into the message: they go with it.
  step_logs_.clear();
  log_.Clear();
}

}  // namespace kefo
