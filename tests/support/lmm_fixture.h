// The fixture of the allocator tests: a zeroed arena and an empty allocator for every test.
#pragma once

#include <gtest/gtest.h>

#include "lmm/lmm.h"
#include "support/arena.h"
#include "support/seams.h"

class arena_lmm_test : public ::testing::Test {
protected:
  void SetUp() override {
    seam::reset();
    arena::fresh();
    lmm_reset(&lmm_);
  }
  struct lmm lmm_ = {};
};
