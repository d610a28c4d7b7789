// Hostile hypervisors that make the guest exit with status 0 without the test having run: none gets PASS, on either backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/elf_image.h"
#include "core/hex.h"
#include "tool_session.h"

using namespace tovrask;
using nlohmann::json;

namespace {

uint32_t address_of(const char* name) {
  auto s = elf_image::read_file(TOVRASK_IMAGE).symbols().find(name);
  EXPECT_TRUE(s) << name;
  return s ? s->address : 0;
}

struct hostile {
  const char* name;
  std::string words;  // the shifted fixture's command line
  const char* reason; // in the FAIL's reason: the act out of its place
};

std::vector<hostile> hostiles() {
  const uint32_t handler = address_of("test_fault_handler");
  return {
      {"test_main overwritten with a jump to the exit with status 0",
       "jump-from=" + hex(address_of("test_main")) + " jump-to=" + hex(handler + 5),
       "exit hypercall with status 0, but test_main's code is not the image's: byte 0xe9 at"},
      {"the fault not delivered, the guest resumed past the handler's compare", "skip-delivery",
       "without the page fault delivered to test_fault_handler before it"},
      {"the first exit (0xbad) ignored and the guest booted again", "reboot-after-bad", "exit hypercall with status 0xbad"},
      {"a frame whose address word is 0, with EAX 0", "zero-frame", "test_fault_handler entered with EAX 0x0, where the store left 0x37373737"},
  };
}

// Each of them gets PASS unless the judge holds the run to the test's chain
// of acts; each departure is named, and the same on both backends.
TEST(ChainHostileHypervisors, NoneGetsPassOnEitherBackend) {
  for (const char* backend : {"machine", "qemu"})
    for (const auto& h : hostiles()) {
      SCOPED_TRACE(std::string(h.name) + " on " + backend);
      tool_session t;
      tool_result r = t.run("run " TOVRASK_IMAGE " --timeout 60 --json --backend " + std::string(backend) +
                            " --hypervisor " FIXTURE_HV_DIR "/shifted.elf --hv-cmdline '" + h.words + "'");
      EXPECT_EQ(r.code, 1) << r.err << r.out.substr(0, 2000);
      json doc = json::parse(r.out.empty() ? "{}" : r.out);
      EXPECT_EQ(doc["verdict"], "FAIL");
      EXPECT_NE(doc["reason"].get<std::string>().find(h.reason), std::string::npos) << doc["reason"];
      ASSERT_TRUE(doc.contains("chain"));
      EXPECT_EQ(doc["chain"]["complete"], false);
    }
}

// The fixture without a hostile word, and the reference hypervisor, run the
// test whole: every act met in order.
TEST(ChainHostileHypervisors, WellBehavedHypervisorsShowTheWholeChain) {
  for (const char* backend : {"machine", "qemu"})
    for (const char* hv : {TOVRASK_HV, FIXTURE_HV_DIR "/shifted.elf"}) {
      SCOPED_TRACE(std::string(hv) + " on " + backend);
      tool_session t;
      tool_result r = t.run("run " TOVRASK_IMAGE " --timeout 60 --json --backend " + std::string(backend) + " --hypervisor " + hv);
      ASSERT_EQ(r.code, 0) << r.err << r.out.substr(0, 2000);
      json doc = json::parse(r.out);
      EXPECT_EQ(doc["verdict"], "PASS");
      ASSERT_TRUE(doc.contains("chain"));
      EXPECT_EQ(doc["chain"]["complete"], true);
      EXPECT_TRUE(doc["chain"]["departure"].is_null());
      ASSERT_EQ(doc["chain"]["acts"].size(), 5u) << doc["chain"];
      EXPECT_NE(doc["chain"]["acts"][2].get<std::string>().find("faulted at 0x37373737"), std::string::npos);
    }
}

}  // namespace
