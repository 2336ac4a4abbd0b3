// The whole bytes of a file, for the tests that compare files byte for byte.
#ifndef TALVIRE_TESTS_FILEBYTES_H
#define TALVIRE_TESTS_FILEBYTES_H

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

inline std::string readbytes(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

#endif
