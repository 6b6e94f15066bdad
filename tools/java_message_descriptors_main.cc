// java_message_descriptors: prepares a descriptor set (protoc
// --include_imports --descriptor_set_out) for protoc --java_out. Every file
// gets java_package = PREFIX.<proto package> (PREFIX alone for a file
// without a package): Java code cannot refer to classes of the unnamed
// package, and one prefix keeps the engine's message classes together.
//
//   java_message_descriptors --input=IN --output=OUT --java_package_prefix=P
//       [--file_list=LIST]
//
// LIST receives the names of the files in the set, one per line, for
// protoc's @file argument. Exit status: 0 on success, 1 when a file cannot
// be read, parsed or written, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "google/protobuf/descriptor.pb.h"

namespace {

constexpr char kUsage[] =
    "usage: java_message_descriptors --input=IN --output=OUT "
    "--java_package_prefix=PREFIX [--file_list=LIST]\n";

bool Flag(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

int Fail(const std::string& problem) {
  std::fprintf(stderr, "java_message_descriptors: %s\n", problem.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, prefix, file_list;
  for (int i = 1; i < argc; ++i) {
    if (Flag(argv[i], "--input", &input) || Flag(argv[i], "--output", &output) ||
        Flag(argv[i], "--java_package_prefix", &prefix) ||
        Flag(argv[i], "--file_list", &file_list)) {
      continue;
    }
    std::fprintf(stderr, "java_message_descriptors: unknown argument %s\n%s",
                 argv[i], kUsage);
    return 2;
  }
  if (input.empty() || output.empty() || prefix.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  std::ifstream in(input, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  google::protobuf::FileDescriptorSet set;
  if (!in || !set.ParseFromString(bytes.str())) {
    return Fail("cannot read a descriptor set from " + input);
  }
  std::string names;
  for (google::protobuf::FileDescriptorProto& file : *set.mutable_file()) {
    file.mutable_options()->set_java_package(
        file.package().empty() ? prefix : prefix + "." + file.package());
    names += file.name() + "\n";
  }

  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  if (!set.SerializeToOstream(&out) || !(out << std::flush)) {
    return Fail("cannot write " + output);
  }
  if (!file_list.empty()) {
    std::ofstream list(file_list, std::ios::trunc);
    if (!(list << names << std::flush)) return Fail("cannot write " + file_list);
  }
  return 0;
}
