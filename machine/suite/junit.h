// A suite's results as JUnit XML, the form CI servers read: one testcase per entry, the unmet ones as failures.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "suite/runner.h"

namespace tovrask::suite {

// Text for XML character data (or, with `attribute`, a quoted attribute
// value): markup characters as entities, and whatever is not an XML
// character (control bytes, bytes that are not UTF-8, U+FFFE and U+FFFF)
// as the text \xHH per byte, with a backslash itself written \\, so the
// guest's bytes can be told back exactly.
std::string xml_escaped(std::string_view text, bool attribute = false);

// <testsuites> with one <testsuite> named `name`: per entry a <testcase>
// with its time, a <failure> when the expectation is unmet (an <error>
// when the run gave no verdict), and its log in <system-out>.
std::string junit_report(const std::string& name, const std::vector<result>& results, double seconds);

} // namespace tovrask::suite
