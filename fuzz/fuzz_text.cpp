// Fuzz target: the classifier, the assignment split and the expansion of
// "%NAME%" references on arbitrary bytes, one line at a time, with the
// properties every line must keep.
#include "talvire.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Unknown variables are reported on standard output; a few are known.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    setenv("WINDIR", "C:\\WINDOWS", 1);
    setenv("NET", "yes", 1);
    setenv("LONG", "abcdefghijklmnopqrstuvwxyz0123456789", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    G_maxenvtranslationlen = int16_t(1 + data[0] % 99);
    const std::string all(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string expanded;
    std::string_view left, right;
    for (size_t at = 0; at <= all.size();) {
        size_t lf = all.find('\n', at);
        std::string line = all.substr(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
        at = lf == std::string::npos ? all.size() + 1 : lf + 1;

        char type = getlinetype(line);
        if (!strchr("ABCEIQSTVXZ?", type))
            abort();

        splitassignment(line, left, right);
        // the key is one word without "=", the value has no control character
        for (char c : left)
            if (!abovespace(c) || c == '=')
                abort();
        for (char c : right)
            if (belowspace(c))
                abort();
        // both are pieces of the line itself, the key before the value
        const char *b = line.data(), *e = line.data() + line.size();
        if ((!left.empty() && (left.data() < b || left.data() + left.size() > e)) ||
            (!right.empty() && (right.data() < b || right.data() + right.size() > e)) ||
            (!left.empty() && !right.empty() && right.data() < left.data() + left.size()))
            abort();

        environmentexpansion(line, expanded);
        getlinetype(expanded);
        if (type == 'S')
            sectionname(line);
    }
    return 0;
}
