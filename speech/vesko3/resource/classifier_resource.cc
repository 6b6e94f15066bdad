/*
 * Builds logistic confidence classifiers from a model file and registers the same factory under
 * two classnames. The factory takes the file name and format from one of two params extensions,
 * finds and parses the file, and hands the parsed message to a new classifier. Any failure on the
 * way returns an error and creates no resource object for the caller.
 */
#include "speech/vesko3/resource/classifier_resource.h"

#include <cstdint>
#include <memory>
#include <string>

#include "speech/portable/compat/learning/logistic/classifier.pb.h"
#include "speech/portable/core/path.h"
#include "speech/vesko3/core/enum_values.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/core/registry.h"
#include "speech/vesko3/resource/logistic_conf_classifier_params.pb.h"
#include "speech/vesko3/resource/proto_params.pb.h"

namespace vesko {
namespace {

// The file format as a number. A value this library does not declare
// arrives among the unknown fields (the enum is closed) and is returned
// from there, so that it is refused instead of read as the default.
int FileFormatOf(const LogisticConfClassifierParams& params) {
  int64_t number = 0;
  if (EnumValueArrivedUnknown(
          params, LogisticConfClassifierParams::kFileFormatFieldNumber, &number)) {
    return static_cast<int>(number);
  }
  return params.file_format();
}

Res LogisticConfClassifierFromParams(const Params& params, const Dirs& dirs,
                                     speech::LogisticConfClassifier** out) {
  std::string filename;
  bool binary = false;
  // ProtoParams wins when both extensions are present, and the other one is then not even checked
  // for a valid format.
  if (params.HasExtension(ProtoParams::id)) {
    const ProtoParams& proto = params.GetExtension(ProtoParams::id);
    filename = proto.filename();
    binary = proto.binary();
  } else if (params.HasExtension(LogisticConfClassifierParams::id)) {
    const LogisticConfClassifierParams& logistic =
        params.GetExtension(LogisticConfClassifierParams::id);
    // Switches on a plain int, so a number outside the declared enum values reaches the default
    // case and is refused.
    switch (FileFormatOf(logistic)) {
      case LogisticConfClassifierParams::ASCII_PROTO:
        binary = false;
        break;
      case LogisticConfClassifierParams::BINARY_PROTO:
        binary = true;
        break;
      default:
        return Res(INITIALIZATION_ERROR, "LogisticConfClassifier: unknown file format");
    }
    filename = logistic.filename();
  }
  // Also catches params with neither extension, because filename then keeps its initial empty
  // value.
  if (filename.empty()) {
    return Res(INITIALIZATION_ERROR, "LogisticConfClassifier: must specify a filename");
  }
  std::string path;
  RETURN_IF_ERROR(FindFileOnPath(filename, dirs, &path));
  logistic::ClassifierPB model;
  // Both readers fill the same message, so nothing after this line depends on the file format.
  RETURN_IF_ERROR(binary ? ReadBinaryProto(path, &model) : ReadTextProto(path, &model));
  auto classifier = std::make_unique<speech::LogisticConfClassifier>();
  // A file can parse well and still be refused here. The error is rebuilt with the path in its
  // text, and its code becomes INITIALIZATION_ERROR whatever SetModel returned.
  Res status = classifier->SetModel(model);
  if (status.IsError()) {
    return Res(INITIALIZATION_ERROR,
               "LogisticConfClassifier: model " + path + " cannot be scored: " +
                   status.Message());
  }
  *out = classifier.release();
  return Res();
}

// The same resource under the name of its model message.
class ClassifierPBResourceBuilder
    : public ResourceBuilderBase<speech::LogisticConfClassifier, const speech::Classifier> {
 public:
  // Uses the same factory function as LogisticConfClassifier, so both classnames accept the same
  // params and give the same errors.
  ClassifierPBResourceBuilder()
      : ResourceBuilderBase("ClassifierPB",
                            IndependentFactory<speech::LogisticConfClassifier>(
                                &LogisticConfClassifierFromParams)) {}
};

// The class is local to this file, so it can be reached from elsewhere only through this
// registration.
REGISTER_CLASS(ClassifierPBResourceBuilder);

}  // namespace

LogisticConfClassifierResourceBuilder::LogisticConfClassifierResourceBuilder()
    : ResourceBuilderBase("LogisticConfClassifier",
                          IndependentFactory<speech::LogisticConfClassifier>(
                              &LogisticConfClassifierFromParams)) {}

REGISTER_CLASS(LogisticConfClassifierResourceBuilder);

}  // namespace vesko
