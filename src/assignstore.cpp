// The assignment store: "key=value" lines collected under their sections,
// in command-file order, with an index by section and key.
#include "talvire.h"

#include <cstdio>
#include <new>

std::vector<assignrec> G_assign;
std::unordered_map<std::string, sectionindex> G_assignindex;

// Splits "left=right": the left side is the first word, the right side runs
// from after the spaces and "="s that follow it to the first control character.
void splitassignment(const std::string &buf, std::string &leftbuf, std::string &rightbuf)
{
    size_t n = buf.size();
    size_t i = skipspaces(buf, 0);
    size_t from = i;
    while (i < n && abovespace(buf[i]) && buf[i] != '=')
        ++i;
    leftbuf.assign(buf, from, i - from);
    while (i < n && (buf[i] == ' ' || buf[i] == '='))
        ++i;
    from = i;
    while (i < n && !belowspace(buf[i]))
        ++i;
    rightbuf.assign(buf, from, i - from);
}

// Appends the assignment line buf to G_assign under the command file's
// current section, and indexes it.
void storeassignment(const std::string &buf, int32_t linu)
{
    std::string left, right;
    splitassignment(buf, left, right);
    const int index = int(G_assign.size());
    try {
        G_assign.push_back(assignrec{G_file[CMD].section, left, right, 0});
        sectionindex &section = G_assignindex[foldedcopy(G_file[CMD].section)];
        section.records.push_back(index);
        section.bykey[foldedcopy(left)].push_back(index);
    } catch (const std::bad_alloc &) {
        printf("Out of memory in assignment %d\n", index);
        endrundirectly();
    }
    if (G_debug)
        printf("Line %ld   Assignment %s=%s\n", long(linu), left.c_str(), right.c_str());
}

void resetassignments()
{
    G_assign.clear();
    G_assignindex.clear();
}

// The store's records for section, compared without regard to case, or null.
const sectionindex *findsection(const std::string &section)
{
    auto it = G_assignindex.find(foldedcopy(section));
    return it == G_assignindex.end() ? nullptr : &it->second;
}
