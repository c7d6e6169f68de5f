#pragma once

// Every test program's end: its tests run, then the threads that outlive them are joined
// before main returns, so the leak checker never stops a thread while it ends and finds
// the per-thread state of every thread freed.
namespace lumetto::testing {

struct Ending {
  // Ends the worker pool a library keeps of its own (OpenCV's task arena), after the tests.
  void (*end_pool)() = nullptr;
  // WebKit and Mesa start threads without names that live until the process ends.
  bool toolkit_threads = false;
};

// RUN_ALL_TESTS(), then oneTBB's worker threads joined. A passing run fails when a thread of
// ours started by the tests is still alive 5 s later: one without a name of its own (std::thread's,
// oneTBB's) or one named lumetto-*. Named threads of system libraries (GLib's gmain, gdbus) and
// the sanitizers' own threads, there before the tests, may stay.
int run_all_tests(Ending ending = {});

}  // namespace lumetto::testing
