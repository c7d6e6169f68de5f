#include <gmock/gmock.h>

#include "base/testing/run_tests.h"
#include "helpers/vision/seeding/seeding.h"

// The main of test programs that reach OpenCV's parallel loops.
int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return lumetto::testing::run_all_tests({.end_pool = &lumetto::vision_helper::end_opencv_threads});
}
