// lumetto-vision: runs one vision job and prints its one answer line.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "helpers/vision/command_line.h"
#include "helpers/vision/seeding/seeding.h"
#include "helpers/vision/utilities.h"

namespace {

// OpenCV reads its pixel cap once, as its library loads, before main: a run without the
// cap in its environment sets it and starts the program again.
void capOpenCvPictures(char** argv) {
  const std::string cap = std::to_string(lumetto::vision_helper::kMaxPixels);
  const char* set = std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS");
  if (set != nullptr && cap == set) return;
  setenv("OPENCV_IO_MAX_IMAGE_PIXELS", cap.c_str(), 1);
  execv("/proc/self/exe", argv);
}

// Libraries (codecs, detectors) may print on their own; only the answer line may reach
// standard output, and nothing may reach standard error. Keeps the real standard output
// for the answer and points descriptors 1 and 2 at /dev/null.
int takeStandardOutput() {
  int answer = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  return answer;
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (fd >= 0 && done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  capOpenCvPictures(argv);
  // OpenCV's loops run on oneTBB's workers; the exit joins them, so none is alive or ending
  // when the program's last checks (the leak checker's in the tests) run.
  tbb::task_scheduler_handle workers{tbb::attach{}};
#if defined(LUMETTO_THREAD_SANITIZER)
  // Debian's prebuilt oneTBB, on which OpenCV runs its loops, is invisible to
  // ThreadSanitizer, which then cannot see its hand-offs: OpenCV keeps to this thread.
  lumetto::vision_helper::end_opencv_threads();
#endif
  int answer = takeStandardOutput();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  lumetto::vision_helper::Line line = lumetto::vision_helper::run(args);
  writeAll(answer, line.text);
  lumetto::vision_helper::end_opencv_threads();
  (void)tbb::finalize(workers, std::nothrow);
  return line.status;
}
