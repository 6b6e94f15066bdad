/*
 * Keeps the process-wide map from error code to row, plus a list of the codes in the order they
 * were added. The first use, whether a lookup or a registration, creates both with the success row
 * already in place, and RegisterErrorCode then adds negative codes one at a time. Lookups hand out
 * pointers and references into this shared table, not copies.
 */
#include "speech/common/error_code.h"

#include <unordered_map>

#include "base/logging.h"
#include "base/once.h"

namespace speech {
namespace {

struct Table {
  // A minimum bucket count: the eight blocks hold 174 rows, 175 with the success row, so at a load
  // factor of 1 they fit without a rehash.
  std::unordered_map<int32_t, ErrorCodeEntry> rows{193};
  std::vector<int32_t> order;
};

base::OnceControl table_once{0};
Table* table = nullptr;

void CreateTable() {
  table = new Table;
  table->rows.max_load_factor(1.0f);
  // Inserted directly, because RegisterErrorCode refuses any code that is not negative.
  table->rows.emplace(0, ErrorCodeEntry{"", "SUCCESS", 0, "operation successful"});
  table->order.push_back(0);
}

Table& GetTable() {
  // Registrations run at load from other files, whose relative order is not fixed, so whichever
  // call comes first makes the table.
  base::CallOnce(&table_once, &CreateTable);
  return *table;
}

// "space::name (code): description\n"
std::string RowText(const ErrorCodeEntry& e) {
  std::string s = e.space + "::" + e.name + " (" + std::to_string(e.code) + ")";
  if (!e.description.empty()) s += ": " + e.description;
  s += "\n";
  return s;
}

// The registration failures report the position of the table's source.
constexpr char kSourcePosition[] = "speech/common/error_code";

}  // namespace

std::string ErrorCodeTable::CodeToString(int32_t code) {
  const ErrorCodeEntry* e = Find(code);
  if (e == nullptr) return std::to_string(code);
  if (e->space.empty()) return e->name;
  return e->space + "::" + e->name;
}

const ErrorCodeEntry* ErrorCodeTable::Find(int32_t code) {
  Table& t = GetTable();
  auto it = t.rows.find(code);
  return it == t.rows.end() ? nullptr : &it->second;
}

const std::vector<int32_t>& ErrorCodeTable::RegistrationOrder() {
  return GetTable().order;
}

void RegisterErrorCode(const char* space, const char* name, int32_t code,
                       const char* description) {
  Table& t = GetTable();
  ErrorCodeEntry row{space ? space : "", name ? name : "", code,
                     description ? description : ""};
  if (code >= 0) {
    auto* check = base_logging::MakeCheckOpString(code, 0, "code < 0");
    base_logging::FatalLogMessage(kSourcePosition, 59, *check).stream()
        << "; cannot register non-negative error code " << RowText(row);
  }
  auto it = t.rows.find(code);
  if (it != t.rows.end()) {
    base_logging::FatalLogMessage(kSourcePosition, 64).stream()
        << "; cannot register error code " << RowText(row)
        << " because an error with the same code already exists: "
        << RowText(it->second);
  }
  // This moves from row, so the list below takes its value from code.
  t.rows.emplace(code, std::move(row));
  t.order.push_back(code);
}

}  // namespace speech
