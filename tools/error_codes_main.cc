// Prints statuses as the engine logs them. Each input line is a code and an
// optional message; with no file, the whole error-code table is listed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "speech/common/error_code.h"
#include "speech/common/status.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    for (int32_t code : speech::ErrorCodeTable::RegistrationOrder()) {
      const speech::ErrorCodeEntry* e = speech::ErrorCodeTable::Find(code);
      std::cout << code << "\t" << speech::ErrorCodeTable::CodeToString(code)
                << "\t" << e->description << "\n";
    }
    return 0;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot open " << argv[1] << "\n";
    return 1;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long code;
    if (!(fields >> code)) continue;
    std::string message;
    std::getline(fields >> std::ws, message);
    speech::Res status = message.empty()
                             ? speech::Res(static_cast<int32_t>(code))
                             : speech::Res(static_cast<int32_t>(code), message);
    std::cout << status;
  }
  return 0;
}
