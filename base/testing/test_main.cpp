/*
 * Sets up GoogleMock, then exits with the status run_all_tests returns.
 */
#include <gmock/gmock.h>

#include "base/testing/run_tests.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  return lumetto::testing::run_all_tests();
}
