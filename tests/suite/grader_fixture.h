// The grader's suite the tests share: the reference hypervisor sound and broken on both backends, bad submissions, a host entry.
#pragma once

#include <string>

#include "suite_fixture.h"

namespace suite_test {

// Submissions as a grader gets them: the reference hypervisor, sound and broken on purpose, on both backends; one
// that is missing and one that is no ELF file on each; a host entry, with no hypervisor and no group.
inline std::string grader_suite() {
  std::string hv = TOVRASK_HV, s;
  auto add = [&](const std::string& name, const std::string& keys) { s += "[" + name + "]\nimage = kernel.elf\n" + keys; };
  add("ref-qemu", "backend = qemu\nhypervisor = " + hv + "\ngroups = reference\n");
  add("ref-pc", "hypervisor = " + hv + "\ngroups = pc\n");
  add("ref-broken-qemu", "backend = qemu\nhypervisor = " + hv + "\nhv-fault = eax-clobbered\nexpect = FAIL\ngroups = reference\n");
  add("ref-broken-pc", "hypervisor = " + hv + "\nhv-fault = eax-clobbered\nexpect = FAIL\ngroups = pc\n");
  add("missing-qemu", "backend = qemu\nhypervisor = missing.elf\ngroups = student\n");
  add("missing-pc", "hypervisor = missing.elf\ngroups = student\n");
  add("text-qemu", "backend = qemu\nhypervisor = notes.txt\ngroups = student\n");
  add("text-pc", "hypervisor = notes.txt\ngroups = student\n");
  add("host", "mode = host\n");
  return s;
}

class grader_suite_tool : public suite_tool {
protected:
  void SetUp() override {
    suite_tool::SetUp();
    write("g.suite", grader_suite());
    write("notes.txt", "my hypervisor, in words\n");
  }
};

} // namespace suite_test
