// A broken hypervisor's diagnosis in each report of a suite, from QEMU and the in-process PC alike: JUnit's failure, TAP, the log, the JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "suite_fixture.h"

using namespace suite_test;

namespace {

// Both backends must give this same text; each report puts its own lead-in before it, so the
// checks below search for it with that prefix attached.
const std::string departure =
    "EAX at the handler's entry: expected EAX == [ESP] (0x37373737), observed EAX 0x0, [ESP] 0x37373737 at test_fault_handler";

TEST_F(suite_tool, a_broken_hypervisors_diagnosis_reaches_every_report) {
  std::string hv = TOVRASK_HV;
  // Neither entry sets expect, so each guest run is held to the default PASS; the fault makes both
  // unmet, which gives exit code 1 and a failure message in JUnit.
  write("d.suite", "[clobbered-qemu]\nimage = kernel.elf\nbackend = qemu\nhypervisor = " + hv + "\nhv-fault = eax-clobbered\n"
                   "[clobbered-pc]\nimage = kernel.elf\nhypervisor = " + hv + "\nhv-fault = eax-clobbered\n");
  auto tap = run({"d.suite", "--tap", "--junit", "d.xml", "--json", "d.json"});
  EXPECT_EQ(tap.code, 1) << tap.err;
  // Printing the messages as a Python list escapes any newline in them, so each case stays on one
  // line that starts with its name and " [".
  write("read.py", "import sys, junitparser\nfor s in junitparser.JUnitXml.fromfile(sys.argv[1]):\n"
                   "    for c in s:\n        print(c.name, [x.message for x in c.result])\n");
  auto junit = shell("cd '" + dir_ + "' && /usr/bin/python3 read.py d.xml");
  ASSERT_EQ(junit.code, 0) << junit.err;
  auto doc = nlohmann::json::parse(read("d.json"));
  for (std::string name : {"clobbered-qemu", "clobbered-pc"}) {
    SCOPED_TRACE(name);
    auto at = junit.out.find(name + " [");
    ASSERT_NE(at, std::string::npos) << junit.out;
    // The search ends at this case's newline, so the other entry's diagnosis cannot satisfy it.
    EXPECT_NE(junit.out.substr(at, junit.out.find('\n', at) - at).find("; " + departure), std::string::npos) << junit.out;
    EXPECT_NE(read("logs/" + name + ".log").find(")\ndiagnosis: " + departure), std::string::npos) << read("logs/" + name + ".log");
  }
  // One diagnostic per entry, behind its line.
  size_t first = tap.out.find("# diagnosis: " + departure);
  ASSERT_NE(first, std::string::npos) << tap.out;
  // Starting at first + 1 demands a second occurrence, as two entries ran.
  EXPECT_NE(tap.out.find("# diagnosis: " + departure, first + 1), std::string::npos) << tap.out;
  ASSERT_EQ(doc.size(), 2u) << doc.dump(2);
  for (auto& e : doc) {
    ASSERT_EQ(e["diagnosis"].size(), 1u) << e.dump(2);
    // The JSON splits the diagnosis up: "what" holds just the part of the text before its first
    // colon.
    EXPECT_EQ(e["diagnosis"][0]["what"], "EAX at the handler's entry");
    EXPECT_EQ(e["diagnosis"][0]["note"], false);
  }
}

} // namespace
