// The line classifier, shared by command lines and INI lines, and the text
// tests that every role reads lines with.
#include "talvire.h"

#include <string_view>

namespace {

struct keyword {
    const char *text;
    size_t length;
    char code;
};

// Tried in this order, each as a prefix without regard to case.
const keyword keywords[] = {
    {"reset", 5, 'Z'},     {"exit", 4, 'X'},   {"verbose", 7, 'V'},    {"talvire", 7, 'I'},
    {"nonverbose", 10, 'Q'}, {"tmpfil", 6, 'T'}, {"envmaxlen", 9, 'E'},
};

bool beginswith(std::string_view text, const keyword &k)
{
    if (text.size() < k.length)
        return false;
    for (size_t i = 0; i < k.length; ++i)
        if (foldcase(text[i]) != foldcase(k.text[i]))
            return false;
    return true;
}

}  // namespace

std::string foldedcopy(const std::string &s)
{
    std::string folded(s);
    for (char &c : folded)
        c = foldcase(c);
    return folded;
}

bool sameignoringcase(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldcase(a[i]) != foldcase(b[i]))
            return false;
    return true;
}

bool startswithbom(const std::string &s)
{
    return s.compare(0, 3, "\xEF\xBB\xBF") == 0;
}

size_t skipspaces(const std::string &s, size_t i)
{
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i;
}

size_t skipkeyword(const std::string &s, size_t i)
{
    if (i < s.size())
        ++i;
    while (i < s.size() && s[i] != ' ')
        ++i;
    return i;
}

std::string copyabovespace(const std::string &s, size_t &i)
{
    size_t from = i;
    while (i < s.size() && abovespace(s[i]))
        ++i;
    return s.substr(from, i - from);
}

std::string sectionname(const std::string &line)
{
    size_t from = skipspaces(line, 0) + 1;
    size_t to = from;
    while (to < line.size() && !belowspace(line[to]) && line[to] != ']')
        ++to;
    return line.substr(from, to - from);
}

// Gives the line's type code. A zero byte ends the text for every test here,
// as the end of a C string would.
char getlinetype(const std::string &s)
{
    std::string_view text(s.data(), std::min(s.size(), s.find('\0')));
    if (text.size() < 2)
        return 'B';
    size_t start = 0;
    while (start < text.size() && text[start] == ' ')
        ++start;
    if (start == text.size() || belowspace(text[start]))
        return 'B';
    if (text[start] == '[')
        return 'S';
    text.remove_prefix(start);
    for (const keyword &k : keywords)
        if (beginswith(text, k))
            return k.code;
    if (text.find('=') != std::string_view::npos)
        return 'A';
    if (text[0] == ';')
        return 'C';
    return '?';
}
