// Every test program, and whatever it starts, writes no file past this size:
// a test that writes on and on fails there instead of filling the disk. No
// test needs a file anywhere near it. (The size is set in the build, which
// runs the test scripts under it too.)
#include <sys/resource.h>

namespace {

constexpr rlim_t filecap = TEST_FILE_CAP;  // bytes

const bool capped = [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > filecap)
        limit.rlim_max = filecap;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)
        limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}();

}  // namespace
