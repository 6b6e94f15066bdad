// Temporary directories for tests, removed with their contents when the
// process that made them exits normally.
#ifndef BASE_TESTING_TEMP_DIR_H_
#define BASE_TESTING_TEMP_DIR_H_

#include <string>

namespace testing_support {

// A new, empty directory "<root>/<prefix>_XXXXXX", where root is
// TEST_TMPDIR, else TMPDIR, else /tmp. Empty when it cannot be made. The
// directory is removed at exit of the creating process only, so a forked
// child (a death test) that exits leaves its parent's files in place.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testing_support

#endif  // BASE_TESTING_TEMP_DIR_H_
