// The whole bytes of a scratch file, read and written, for the fuzz targets.
#ifndef TALVIRE_FUZZ_SCRATCHFILES_H
#define TALVIRE_FUZZ_SCRATCHFILES_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

inline std::string readall(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A scratch file that cannot be written leaves nothing to check.
inline void writeall(const std::string &name, const std::string &bytes)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        abort();
}

#endif
