// The line classifier, shared by command lines and INI lines, and the text
// tests that every role reads lines with.
#include "talvire.h"

#include <algorithm>
#include <cstring>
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

// The keywords' first bytes, folded: most lines' first bytes are ruled out
// at once, without trying each keyword. (Made before main: no guard to
// test on each line.)
const byteset keywordinitials = [] {
    byteset b;
    for (const keyword &k : keywords)
        b.set(static_cast<unsigned char>(foldcase(k.text[0])));
    return b;
}();

// Whether c begins one of the keywords, either case.
bool mayopenkeyword(char c)
{
    return keywordinitials[static_cast<unsigned char>(foldcase(c))];
}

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

bool sameignoringcase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    if (a == b)
        return true;  // the usual case, spelt alike: one memcmp instead of a fold a byte
    for (size_t i = 0; i < a.size(); ++i)
        if (foldcase(a[i]) != foldcase(b[i]))
            return false;
    return true;
}

bool startswithbom(std::string_view s)
{
    return s.substr(0, 3) == "\xEF\xBB\xBF";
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

bool copyfilename(const std::string &s, size_t &i, std::string &name)
{
    if (i >= s.size() || s[i] != '"') {
        name = copyabovespace(s, i);
        return true;
    }
    size_t close = s.find('"', i + 1);
    if (close == std::string::npos)
        return false;
    name = s.substr(i + 1, close - i - 1);
    i = close + 1;
    return true;
}

std::string_view sectionname(std::string_view line)
{
    std::string_view name = line.substr(std::min(skipspaces(line, 0) + 1, line.size()));
    return name.substr(0, sectionnamelength(name));
}

namespace {

// Gives the line's type code; holdsequals(text) tells whether text, the
// line from its first byte that is not a space on, holds an "=" that no
// zero byte comes before. A zero byte ends the text for every test here,
// as the end of a C string would; cut: s has no byte below space, and the
// tests for them are left out.
template <bool cut, typename equalstest>
char typeofline(std::string_view s, equalstest holdsequals)
{
    const size_t n = s.size();
    if (n < 2 || (!cut && (s[0] == '\0' || s[1] == '\0')))
        return 'B';
    size_t start = skipspaces(s, 0);
    if (start == n || (!cut && belowspace(s[start])))
        return 'B';
    if (s[start] == '[')
        return 'S';
    std::string_view text = s.substr(start);
    if (mayopenkeyword(text[0]))
        for (const keyword &k : keywords)
            if (beginswith(text, k))
                return k.code;
    if (holdsequals(text))
        return 'A';
    if (text[0] == ';')
        return 'C';
    return '?';
}

}  // namespace

char getlinetype(std::string_view s)
{
    return typeofline<false>(s, [](std::string_view text) {
        const size_t stop = lengthbeforezero(text, '=');
        return stop < text.size() && text[stop] == '=';
    });
}

// Its "=" found by memchr: no zero byte to stop at.
char getcutlinetype(std::string_view line)
{
    return typeofline<true>(line, [](std::string_view text) {
        return memchr(text.data(), '=', text.size()) != nullptr;
    });
}
