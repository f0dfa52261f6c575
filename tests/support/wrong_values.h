// What careless or hostile clients put into request fields that want an
// integer. No route may take any of them as a number.
#ifndef TESTS_SUPPORT_WRONG_VALUES_H
#define TESTS_SUPPORT_WRONG_VALUES_H

#include <string>
#include <vector>

namespace zovtest {

// JSON texts of wrongly typed or out-of-range values for an integer field.
inline const std::vector<std::string> &wrong_integers() {
  static const std::vector<std::string> values = {
      "false", "true",       "{}",          "[]",         "[0]",
      "0.9",   "1.0",        "1e0",         "\"1abc\"",   "\"1\"",
      "\"\"",  "2147483648", "-2147483649", "4294967296", "18446744073709551617",
  };
  return values;
}

// A JSON object text from key/value pairs whose values are JSON texts.
inline std::string json_body(const std::vector<std::pair<std::string, std::string>> &members) {
  std::string s = "{";
  for (const auto &[k, v] : members) s += (s.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return s + "}";
}

}  // namespace zovtest

#endif
