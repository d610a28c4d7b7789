// A hypervisor that floods COM1, the 8259A and port 0x80 for ever: every record of it capped, the cut said, the run within its limit, on both backends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "judge/qemu_record.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

const std::string flood = FIXTURE_HV_DIR "/flood.elf";
// Before the caps, a second of the flood grew the tool by about 1.4 GB; the
// limit turns any such growth into a failed run instead of a stalled machine.
const std::string bounded = "prlimit --as=4000000000 env";

bool has_line(const std::string& text, const std::string& start) { return text.find("\n" + start) != std::string::npos || text.rfind(start, 0) == 0; }

// Lines "tovrask-hv: tick" of 18 bytes: COM1's 1 MiB holds some 58,000,
// past the 10,000 lines kept.
void check_hypervisor_part(const json& hv) {
  ASSERT_TRUE(hv.is_object());
  ASSERT_EQ(hv["lines"].size(), hypervisor_lines::cap);
  EXPECT_EQ(hv["lines"][0], "tick");
  EXPECT_GT(hv["lines_dropped"].get<uint64_t>(), 0u);
  EXPECT_GT(hv["serial_bytes_dropped"].get<uint64_t>(), 0u);
}

// The caps are met by a flood that ends by itself once past every one, so
// that how fast this machine runs decides nothing; the endless flood ends
// at the time limit, its report as small.
TEST(HypervisorFlood, InProcessEveryRecordIsCappedAndTheRunEndsAtItsLimit) {
  tool_session t;
  const std::string args = "run " TOVRASK_IMAGE " --hypervisor " + flood + " --hv-cmdline finite --timeout 120 --budget 1000000000000";
  tool_result r = t.run(args, bounded);
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_NE(r.out.find("VERDICT: ERROR (the guest never ran (the hypervisor: the kernel wrote 0x51 to the debug-exit port"), std::string::npos)
      << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 2000));
  for (const char* cut : {"tovrask: the serial output was cut after 1048576 bytes: ", "tovrask: the 8259A's writes were cut after 10000: ",
                          "tovrask: the POST codes were cut after 10000: ", "tovrask: the hypervisor's lines were cut after 10000: ",
                          "tovrask: the hypervisor's simulator texts were cut after 10000: "})
    EXPECT_TRUE(has_line(r.out, cut)) << cut;
  EXPECT_LT(r.out.size(), 8u << 20) << "the report stays small";

  tool_result j = t.run(args + " --json", bounded);
  EXPECT_EQ(j.code, 4) << j.err;
  json doc = json::parse(j.out);
  EXPECT_EQ(doc["serial"].get<std::string>().size(), max_serial_bytes);
  check_hypervisor_part(doc["hosted"]["hypervisor"]);
  EXPECT_EQ(doc["hosted"]["hypervisor"]["serial_bytes_dropped"], doc["serial_bytes_dropped"]);
  ASSERT_EQ(doc["hosted"]["hypervisor_texts"].size(), 10'000u);
  EXPECT_EQ(doc["hosted"]["hypervisor_texts"][0], "flood");
  EXPECT_GT(doc["hosted"]["hypervisor_texts_dropped"].get<uint64_t>(), 0u);

  tool_result endless = t.run("run " TOVRASK_IMAGE " --hypervisor " + flood + " --timeout 2 --budget 1000000000000", bounded);
  EXPECT_EQ(endless.code, 4) << endless.err;
  EXPECT_NE(endless.out.find("VERDICT: ERROR (the guest never ran (the hypervisor: the time limit ran out"), std::string::npos)
      << endless.out.substr(endless.out.size() - std::min<size_t>(endless.out.size(), 2000));
  EXPECT_LT(endless.out.size(), 8u << 20) << "the report stays small";
}

// COM1 reaches the tool through a FIFO it drains as QEMU writes, so that
// nothing grows in TMPDIR (a folder with a comma in its name: QEMU takes the
// FIFO's path as it stands) and only the first MiB is kept.
TEST(HypervisorFlood, OnQemuComOneIsReadWithinItsCapAndNothingIsLeftInTmpdir) {
  tool_session t("tmp,1");
  // A flood that ends by itself once past every cap: the cut does not hang
  // on how fast QEMU runs here.
  const std::string args = "run " TOVRASK_IMAGE " --backend qemu --hypervisor " + flood + " --hv-cmdline finite --timeout 120";
  tool_result r = t.run(args + " --json", bounded);
  json doc = json::parse(r.out.empty() ? "{}" : r.out);
  EXPECT_NE(doc["verdict"], "PASS") << r.err;
  EXPECT_EQ(doc["qemu"]["hypervisor"]["exit_code"], 0x51) << doc["reason"];
  check_hypervisor_part(doc["qemu"]["hypervisor"]);
  EXPECT_TRUE(t.tmp_empty());

  tool_result text = t.run(args, bounded);
  EXPECT_TRUE(has_line(text.out, "tovrask: the hypervisor's COM1 output was cut after 1048576 bytes: ")) << text.out.substr(0, 2000);
  EXPECT_TRUE(has_line(text.out, "tovrask: the hypervisor's lines were cut after 10000: ")) << text.out.substr(0, 2000);
}

} // namespace
