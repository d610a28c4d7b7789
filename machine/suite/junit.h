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

// The report in three parts, so that it can be written as entries end:
// <testsuites> with one <testsuite> named `name` and the counts of `t`;
// per entry a <testcase> with its time, a <failure> when the expectation is
// unmet (an <error> when the run gave no verdict, <skipped> when it was not
// run), and its log in <system-out>; the closing tags.
std::string junit_head(const std::string& name, const tally& t, double seconds);
std::string junit_case(const std::string& name, const result& r);
std::string junit_tail();

} // namespace tovrask::suite
