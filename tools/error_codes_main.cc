// Prints statuses as the engine logs them. Each input line is a code and an
// optional message; with no file, the whole error-code table is listed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "speech/common/error_code.h"
#include "speech/common/status.h"

namespace {

constexpr char kUsage[] =
    "usage: error_codes [FILE]\n"
    "\n"
    "Prints statuses as the engine logs them. Each line of FILE is an integer\n"
    "code, then optionally a message (the rest of the line); lines that do not\n"
    "start with a code are skipped. With no FILE, lists the error-code table,\n"
    "one code a line: the code, its name and its description, tab-separated.\n"
    "\n"
    "  -h, --help  print this and exit\n";

}  // namespace

// Exit status is 0 on success or after the help text, 1 when the file cannot be opened and 2 for a
// bad argument.
int main(int argc, char** argv) {
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // A lone "-" passes the length test and is taken as a file name. A second file name is
    // refused.
    if ((arg.size() > 1 && arg[0] == '-') || file != nullptr) {
      std::cerr << (arg[0] == '-' ? "unknown flag " : "unexpected argument ") << arg
                << "\nusage: error_codes [FILE] (--help says more)\n";
      return 2;
    }
    file = argv[i];
  }
  if (file == nullptr) {
    for (int32_t code : speech::ErrorCodeTable::RegistrationOrder()) {
      // Find's result is used without a null test, relying on the codes coming from the table's
      // own list.
      const speech::ErrorCodeEntry* e = speech::ErrorCodeTable::Find(code);
      std::cout << code << "\t" << speech::ErrorCodeTable::CodeToString(code)
                << "\t" << e->description << "\n";
    }
    return 0;
  }
  std::ifstream in(file);
  if (!in) {
    std::cerr << "cannot open " << file << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long code;
    // Extraction skips leading blanks and stops at the first character that is not part of the
    // number. Text, an empty line or a value too large for long makes it fail, and the line is
    // dropped.
    if (!(fields >> code)) continue;
    std::string message;
    // std::ws removes the gap after the code, so "7   no input" gives the message "no input". With
    // nothing after the code, message stays empty.
    std::getline(fields >> std::ws, message);
    speech::Res status = message.empty()
                             ? speech::Res(static_cast<int32_t>(code))
                             : speech::Res(static_cast<int32_t>(code), message);
    std::cout << status;
  }
  return 0;
}
