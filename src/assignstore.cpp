// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <new>

std::vector<assignrec> G_assign;
std::unordered_map<uint64_t, sectionindex> G_assignindex;

namespace {

// One bit per section hash (its low 20 bits): a header whose bit is clear has
// nothing stored, found without touching the index, which is far larger than
// the caches when many sections are stored.
constexpr size_t filterbits = size_t(1) << 20;
std::vector<uint64_t> sectionfilter;

void notesection(uint64_t h)
{
    if (sectionfilter.empty())
        sectionfilter.resize(filterbits / 64);
    h &= filterbits - 1;
    sectionfilter[h / 64] |= uint64_t(1) << (h % 64);
}

bool maybestored(uint64_t h)
{
    h &= filterbits - 1;
    return !sectionfilter.empty() && (sectionfilter[h / 64] >> (h % 64) & 1);
}

}  // namespace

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


// Appends the assignment line buf to G_assign under the command file's
// current section, and indexes it.
void storeassignment(const std::string &buf, int32_t linu)
{
    std::string_view left, right;
    splitassignment(buf, left, right);
    const int index = int(G_assign.size());
    try {
        G_assign.push_back(assignrec{G_file[CMD].section, std::string(left), std::string(right), 0});
        const uint64_t h = foldedhash(G_file[CMD].section);
        notesection(h);
        sectionindex &section = G_assignindex[h];
        section.records.push_back(index);
        section.bykey[foldedhash(left)].push_back(index);
        section.keyinitials.set(static_cast<unsigned char>(foldcase(left.empty() ? '=' : left[0])));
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
    sectionfilter.clear();
}

// The store's records for section (or for one that shares its hash), or null.
const sectionindex *findsection(std::string_view section)
{
    const uint64_t h = foldedhash(section);
    if (!maybestored(h))
        return nullptr;
    auto it = G_assignindex.find(h);
    return it == G_assignindex.end() ? nullptr : &it->second;
}

// The records of index whose key may be lside (same hash), or null.
const std::vector<int> *findkey(const sectionindex &index, std::string_view lside)
{
    auto it = index.bykey.find(foldedhash(lside));
    return it == index.bykey.end() ? nullptr : &it->second;
}
