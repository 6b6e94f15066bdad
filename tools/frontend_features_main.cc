// frontend_features: runs a front-end pipeline definition over a 16-bit PCM
// WAV file and writes the feature frames of one stream as text or binary
// (layouts in tools/feature_extraction.h). It links the engine's whole
// front end, so the front end of any recognizer pipeline runs unchanged.
//
//   frontend_features --pipeline=FILE [--output_stream=NAME]
//                     [--format=text|binary] [--output=FILE] INPUT.wav
//
// Exit status: 0 on success, 1 when the input or the run fails, 2 for a
// usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "speech/common/error_codes.h"
#include "speech/vesko3/core/proto_file_utils.h"
#include "speech/vesko3/pipeline/pipeline.pb.h"
#include "tools/feature_extraction.h"
#include "tools/wav_file.h"

namespace {

constexpr char kUsage[] =
    "usage: frontend_features --pipeline=FILE [--output_stream=NAME]\n"
    "                         [--format=text|binary] [--output=FILE] "
    "INPUT.wav\n"
    "Runs the pipeline definition (text format) over the WAV file (16-bit "
    "PCM)\nand writes the frames of the output stream (default: the last "
    "stream that\nmakes frames and feeds no other that does, so an "
    "endpointer's event\nstream is passed over) to FILE or to standard "
    "output. Every "
    "front-end stream of the\nengine runs; a definition with a decoder or "
    "another recognizer stream fails,\nnaming it. Resource files resolve "
    "against the definition's folder.\n";

// Returns 2 so that main can end with the result of the call. An empty problem prints the usage
// text alone.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "frontend_features: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Reports to standard error, since standard output may be carrying the features, and returns the
// exit status 1 for main to pass on.
int Fail(const std::string& what, const vesko::Res& status) {
  std::fprintf(stderr, "frontend_features: %s: %s\n", what.c_str(),
               status.ToString().c_str());
  return 1;
}

// The value of --name=value in arg, or false.
bool Flag(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  // The "=" must follow the name at once: "--output_stream=x" does not match "--output", because
  // arg[8] is '_'. An equal prefix means that arg has at least n characters, so arg[n] is at worst
  // its terminator. On a mismatch *value keeps what it had.
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pipeline_path, output_stream, format = "text", output_path, input;
  // Arguments are taken from left to right: a repeated option overwrites its earlier value, and
  // --help ends the program as soon as it is reached.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (Flag(arg, "--pipeline", &pipeline_path) ||
        Flag(arg, "--output_stream", &output_stream) ||
        Flag(arg, "--format", &format) || Flag(arg, "--output", &output_path)) {
      continue;
    }
    // An option without its "=", such as a bare "--format", also ends here. A lone "-" does not,
    // and is taken as the input name.
    if (arg[0] == '-' && arg[1] != '\0') {
      return Usage(std::string("unknown option ") + arg);
    }
    if (!input.empty()) return Usage("more than one input file");
    input = arg;
  }
  if (pipeline_path.empty()) return Usage("--pipeline is required");
  if (input.empty()) return Usage("no input WAV file");
  vesko::FeatureWriter::Format writer_format;
  // The format is settled before a file is opened, so a misspelt one leaves an existing output
  // file as it was.
  if (format == "text") {
    writer_format = vesko::FeatureWriter::Format::kText;
  } else if (format == "binary") {
    writer_format = vesko::FeatureWriter::Format::kBinary;
  } else {
    return Usage("--format must be text or binary");
  }

  vesko::PipelineDef def;
  vesko::Res status = vesko::ReadTextProto(pipeline_path, &def);
  if (status.IsError()) return Fail("reading " + pipeline_path, status);
  // The samples are streamed from the file while the pipeline runs.
  vesko::WavFileReader audio;
  // The input is opened ahead of the output, because opening the output for writing empties an
  // existing file, which a bad input should not cause.
  status = audio.Open(input);
  if (status.IsError()) return Fail("reading " + input, status);

  std::FILE* out = stdout;
  if (!output_path.empty() && output_path != "-") {
    out = std::fopen(output_path.c_str(), writer_format ==
                                               vesko::FeatureWriter::Format::kText
                                           ? "w"
                                           : "wb");
    if (out == nullptr) {
      return Fail("opening " + output_path,
                  vesko::Res(vesko::FILE_IO_ERROR, std::strerror(errno)));
    }
  }
  vesko::FeatureWriter writer(out, writer_format);
  vesko::FrontendRun run;
  run.def = &def;
  // The folder is the path up to its last slash: "models/a.txt" gives "models", and a bare "a.txt"
  // gives ".".
  const size_t slash = pipeline_path.find_last_of('/');
  run.resource_dirs.push_back(slash == std::string::npos
                                  ? std::string(".")
                                  : pipeline_path.substr(0, slash));
  run.output_stream = output_stream;
  status = writer.Begin();
  if (!status.IsError()) {
    status = vesko::RunFrontend(run, &audio, [&writer](const vesko::Frame& f) {
      return writer.Write(f);
    });
  }
  // Buffered bytes may fail to reach the file only now, so the result of the flush or close counts
  // as part of writing. This precedes the status check so that the file is closed after a failed
  // run too; standard output is flushed but left open.
  const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
  if (status.IsError()) return Fail("running the pipeline", status);
  if (!closed) {
    return Fail("writing the features",
                vesko::Res(vesko::FILE_IO_ERROR, std::strerror(errno)));
  }
  // The count goes to standard error to stay out of features written to standard output.
  std::fprintf(stderr, "frontend_features: %lld frames written\n",
               static_cast<long long>(writer.frames_written()));
  return 0;
}
