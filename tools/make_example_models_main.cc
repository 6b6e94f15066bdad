// make_example_models: writes the example model set (synthetic sound
// "words", not speech) into a directory: the acoustic model, HMM list and
// HMM symbols, the word-loop decoder graph and its word symbols, the
// recognizer pipeline definition and a rendered example WAV (the list is in
// tools/example_models.h). With --test_audio_dir it also writes the rendered
// test utterances, their scripts and the 60 s benchmark audio there; with
// --contacts_dir the contacts example (tools/example_contacts.h), whose
// acoustic model files are copied from --acoustic_model_dir when given
// (else trained again).
//
//   make_example_models [--output_dir=DIR] [--test_audio_dir=DIR]
//                       [--contacts_dir=DIR [--acoustic_model_dir=DIR]]
//
// At least one directory is required; each is created when missing. Exit status: 0 on success, 1 when
// the generation fails, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tools/example_contacts.h"
#include "tools/example_models.h"

namespace {

constexpr char kUsage[] =
    "usage: make_example_models [--output_dir=DIR] [--test_audio_dir=DIR]\n"
    "                           [--contacts_dir=DIR [--acoustic_model_dir=DIR]]\n"
    "Renders training audio of the synthetic example words, estimates the\n"
    "acoustic model from the front end's features and writes the example\n"
    "model set and an example WAV into --output_dir; writes rendered test\n"
    "utterances and the benchmark audio into --test_audio_dir, and the\n"
    "contacts example into --contacts_dir (its acoustic model copied from\n"
    "--acoustic_model_dir when given).\n";

bool MakeDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    std::fprintf(stderr, "make_example_models: cannot create %s: %s\n",
                 dir.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

void PrintFiles(const vesko::example_models::GeneratorReport& report) {
  for (const auto& [path, bytes] : report.files) {
    std::fprintf(stderr, "  %s (%lld bytes)\n", path.c_str(),
                 static_cast<long long>(bytes));
  }
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "make_example_models: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, test_dir, contacts_dir, acoustic_dir;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strncmp(arg, "--output_dir=", 13) == 0) {
      dir = arg + 13;
      continue;
    }
    if (std::strncmp(arg, "--test_audio_dir=", 17) == 0) {
      test_dir = arg + 17;
      continue;
    }
    if (std::strncmp(arg, "--contacts_dir=", 15) == 0) {
      contacts_dir = arg + 15;
      continue;
    }
    if (std::strncmp(arg, "--acoustic_model_dir=", 21) == 0) {
      acoustic_dir = arg + 21;
      continue;
    }
    return Usage(std::string("unknown argument ") + arg);
  }
  if (dir.empty() && test_dir.empty() && contacts_dir.empty()) {
    return Usage("--output_dir, --test_audio_dir or --contacts_dir is required");
  }
  if (!contacts_dir.empty()) {
    if (!MakeDirectory(contacts_dir)) return 1;
    vesko::example_models::GeneratorReport report;
    const vesko::Res status =
        vesko::example_models::WriteContactsModels(contacts_dir, &report, acoustic_dir);
    if (status.IsError()) {
      std::fprintf(stderr, "make_example_models: %s\n", status.ToString().c_str());
      return 1;
    }
    std::fprintf(stderr, "make_example_models: contacts example written\n");
    PrintFiles(report);
  }
  if (!test_dir.empty()) {
    if (!MakeDirectory(test_dir)) return 1;
    vesko::example_models::GeneratorReport report;
    const vesko::Res status =
        vesko::example_models::WriteTestAudio(test_dir, &report);
    if (status.IsError()) {
      std::fprintf(stderr, "make_example_models: %s\n", status.ToString().c_str());
      return 1;
    }
    std::fprintf(stderr, "make_example_models: test audio written\n");
    PrintFiles(report);
  }
  if (dir.empty()) return 0;
  if (!MakeDirectory(dir)) return 1;
  vesko::example_models::GeneratorReport report;
  const vesko::Res status = vesko::example_models::WriteExampleModels(dir, &report);
  if (status.IsError()) {
    std::fprintf(stderr, "make_example_models: %s\n", status.ToString().c_str());
    return 1;
  }
  std::fprintf(stderr,
               "make_example_models: model estimated from %lld frames "
               "(%.1f s of rendered audio)\n",
               static_cast<long long>(report.training_frames),
               report.training_seconds);
  PrintFiles(report);
  return 0;
}
