// Looking up one value ("--get FILE SECTION KEY"): the first assignment
// line of FILE in SECTION whose key is KEY, read as the INI pass reads a
// source. Runs of lines that cannot be that line are passed over in the read
// buffer as the pass copies them, without a look at each: outside the
// section every line up to a header of it, inside it every line up to a
// header or a line that starts with the key.
#include "talvire.h"

namespace {

// What is looked for, whether the line being read is in that section, and
// the first bytes (after spaces) of the lines that need a look inside it.
struct wantedvalue {
    std::string_view section;
    bool namable = false;  // a header can name the section: it holds no "]" and no byte below space
    std::string_view key;
    bool inside = false;
    byteset insidestops;
} wanted;

const byteset headerstop = byteset().set('[');

// The stops inside the section: the "[" of a header and the key's first
// byte, a letter in either case (an "=" for an empty key).
byteset stopsfor(std::string_view key)
{
    byteset stops = headerstop;
    const char first = key.empty() ? '=' : key[0];
    const char upper = foldcase(first);
    if (upper >= 'A' && upper <= 'Z')
        stops.set(static_cast<unsigned char>(upper)).set(static_cast<unsigned char>(upper - 'A' + 'a'));
    else
        stops.set(static_cast<unsigned char>(first));
    return stops;
}

// Outside the section, the passing over stops at a header of it (the line
// and the rest of the run behind it): its name, after "[", spelt as the
// section is (a to z in either case), then a "]" or a byte below space that
// ends it. Told without looking for the name's end: most headers differ in
// their first bytes.
bool wantedheader(std::string_view line)
{
    const size_t from = skipspaces(line, 0) + 1;
    const size_t end = from + wanted.section.size();
    return wanted.namable && end < line.size() && (line[end] == ']' || belowspace(line[end])) &&
           sameignoringcase(line.substr(from, wanted.section.size()), wanted.section);
}

// Inside the section, at any header and at a line whose left side is the key.
bool headerorkey(std::string_view line)
{
    size_t end;
    return line[skipspaces(line, 0)] == '[' || sameignoringcase(leftside(line, end), wanted.key);
}

// Whether the start of a line read in part tells all the look-up needs: a
// header's whole name, or a left side that ends there and is not the key
// looked for.
bool headtells(std::string_view head)
{
    if (getlinetype(head) == 'S') {
        const std::string_view name = sectionname(head);
        return name.data() + name.size() < head.data() + head.size();
    }
    size_t end;
    const std::string_view left = leftside(head, end);
    return end < head.size() && !(wanted.inside && sameignoringcase(left, wanted.key));
}

// Looks at one line: a header makes the section it opens the current one;
// true for the assignment looked for, its value then in value.
bool iswanted(std::string_view line, std::string_view &value)
{
    const char type = getlinetype(line);
    if (type == 'S')
        wanted.inside = sameignoringcase(sectionname(line), wanted.section);
    if (type != 'A' || !wanted.inside)
        return false;
    std::string_view left;
    splitassignment(line, left, value);
    return sameignoringcase(left, wanted.key);
}

// Reads slot 0's file up to the assignment looked for; false if there is none.
bool findvalue(std::string_view &value)
{
    filerec &src = G_file[SRC];
    wanted.inside = wanted.section.empty();  // the lines before the first header
    for (;; ++src.linu) {
        if (src.linu > 0)
            textskipverbatim(*src.fp, src.linu, wanted.inside ? wanted.insidestops : headerstop,
                             wanted.inside ? headerorkey : wantedheader);
        std::string_view line;
        bool raw, whole;
        if (!nextsourceline(line, raw, whole))
            return false;
        if (raw)
            textskipline(*src.fp, line);  // still in the read buffer until the next read
        // an editor's byte-order mark is not part of the first line
        const size_t bom = src.linu == 0 && startswithbom(line) ? 3 : 0;
        line.remove_prefix(bom);
        if (!whole && !headtells(line)) {
            if (!textreadon(*src.fp, src.buf, std::string::npos, whole))
                failedread(SRC);
            line = std::string_view(src.buf).substr(bom);
        }
        if (iswanted(line, value))
            return true;
        if (!whole && textfinishline(*src.fp, nullptr) == passresult::readfailed)
            failedread(SRC);
    }
}

}  // namespace

int lookupvalue(const std::string &file, std::string_view section, std::string_view key)
{
    wanted.section = section;
    wanted.namable = sectionnamelength(section) == section.size();
    wanted.key = key;
    wanted.insidestops = stopsfor(key);
    nameandopenafile(SRC, file, "r");
    std::string_view value;
    const bool found = findvalue(value);
    if (found)
        printtexts("%s\n", {value});
    closeslot(SRC);
    return found ? 0 : 1;
}
