// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <new>

std::vector<assignrec> G_assign;
std::unordered_map<std::string, sectionindex> G_assignindex;

// The left side of "left=right": the first word, up to a space, "=" or a
// control character. Leaves i where it ends.
std::string_view leftside(std::string_view buf, size_t &i)
{
    i = skipspaces(buf, 0);
    size_t from = i;
    while (i < buf.size() && abovespace(buf[i]) && buf[i] != '=')
        ++i;
    return buf.substr(from, i - from);
}

// The right side, from i on: after the spaces and "="s that follow the left
// side, up to the first control character; spaces inside and after it count.
std::string_view rightside(std::string_view buf, size_t i)
{
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '='))
        ++i;
    size_t from = i;
    while (i < buf.size() && !belowspace(buf[i]))
        ++i;
    return buf.substr(from, i - from);
}

void splitassignment(std::string_view buf, std::string_view &leftbuf, std::string_view &rightbuf)
{
    size_t i;
    leftbuf = leftside(buf, i);
    rightbuf = rightside(buf, i);
}

namespace {

// FNV-1a over the key with a to z folded.
uint64_t foldedhash(std::string_view key)
{
    uint64_t h = 14695981039346656037ull;
    for (char c : key)
        h = (h ^ static_cast<unsigned char>(foldcase(c))) * 1099511628211ull;
    return h;
}

}  // namespace

// Appends the assignment line buf to G_assign under the command file's
// current section, and indexes it.
void storeassignment(const std::string &buf, int32_t linu)
{
    std::string_view left, right;
    splitassignment(buf, left, right);
    const int index = int(G_assign.size());
    try {
        std::string folded;
        G_assign.push_back(assignrec{G_file[CMD].section, std::string(left), std::string(right), 0});
        foldinto(G_file[CMD].section, folded);
        sectionindex &section = G_assignindex[folded];
        section.records.push_back(index);
        section.bykey[foldedhash(left)].push_back(index);
    } catch (const std::bad_alloc &) {
        printf("Out of memory in assignment %d\n", index);
        endrundirectly();
    }
    if (G_debug)
        printf("Line %ld   Assignment %s=%s\n", long(linu), G_assign.back().lside.c_str(),
               G_assign.back().rside.c_str());
}

void resetassignments()
{
    G_assign.clear();
    G_assignindex.clear();
}

// The store's records for section, compared without regard to case, or null.
const sectionindex *findsection(const std::string &section)
{
    static std::string folded;
    foldinto(section, folded);
    auto it = G_assignindex.find(folded);
    return it == G_assignindex.end() ? nullptr : &it->second;
}

// The records of index whose key may be lside (same hash), or null.
const std::vector<int> *findkey(const sectionindex &index, std::string_view lside)
{
    auto it = index.bykey.find(foldedhash(lside));
    return it == index.bykey.end() ? nullptr : &it->second;
}
