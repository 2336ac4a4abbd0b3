// The usage screen and the example command file, shown when the command line
// does not name exactly one command file, and the texts of --help and
// --version.
#include "talvire.h"

#include <cstdio>

namespace {

// Prints fixed texts on standard output and ends the run by endrun, which throws instead of
// returning. The interactive path prints a screen, begins key reading, waits for a choice, may
// show the example, and ends with status 2. The other path reads no key: it prints the longer
// usage text with a status its caller picks, or the version with status 0. The example reads a key
// too, so key reading must have begun before it is shown.
constexpr int esc = 0x1B;

// Only prints and returns, unlike usagetext, so that instructions can add its key prompt below and
// choose how the run ends.
void printusage()
{
    printf("\n\n\n\n");
    printf("  TALVIRE:\n");
    printf("  ----------------------------------------------------------------------\n");
    printf("  Use this program to change INI files as part of AUTOEXEC Net/NoNet,etc.\n");
    printf("  It can be called in AUTOEXEC as part of a user choosable configuration.\n");
    printf("  This program requires one parameter: The name of the Command file.\n");
    printf("  Command File:\n");
    printf("  The Command File contains the specification for which INI files should\n");
    // printf takes a doubled percent sign as one literal "%"; a single one would start a
    // conversion with no argument behind it.
    printf("  be changed and how. Use the following syntax: (enclose env.variables in %%)\n");
    printf("\treset              reset all assignments in memory\n");
    printf("\texit               exit to DOS\n\n");
    printf("\tverbose            debug mode\n");
    printf("\tnonverbose         normal mode\n");
    // Backslashes are doubled to print as one; "c:\tmp" in the source would print a tab and then
    // "mp".
    printf("\ttmpfil c:\\tmp\\tmp.tlv\n");
    // Eight spaces stand for the leading tab here. With tab stops every 8 columns the descriptions
    // start at column 27: 8 + 12 for "envmaxlen 30" + 7 spaces, or three tabs + 3 spaces on the
    // continuation lines. The default shown repeats the starting value of G_maxenvtranslationlen
    // and must change with it.
    printf("        envmaxlen 30       truncate dos env variables (default=8)\n");
    printf("\t[SECTIONNAME]      the following assignment belong in this section\n");
    printf("\t\t\t   (the section must exist)\n");
    printf("\tleftside=xxx       assignments as in INI files\n");
    printf("\t\t\t   (existing assignments will be replaced\n");
    printf("\tTALVIRE:  win.ini win2.ini\n");
    printf("\t\t\t   apply changes and write result to win2.ini\n");
    printf("\t\t           dest=source is allowed\n");
}

}  // namespace

// Shows the usage screen, then the example on "E" or "e"; ends on ESC.
void instructions()
{
    printusage();
    printf("Press E=example command file\n");
    printf("ESC    =exit\n");
    // Comes before the first readkey, and covers the one inside example as well; finishrun calls
    // endkeys once the run is over.
    beginkeys();
    int key;
    // Other keys are dropped without a message: "x" matches none of the three, so the loop reads
    // again, while "e" leaves it.
    do
        key = readkey();
    while (key != esc && key != 'E' && key != 'e');
    if (key != esc)
        example();
    // Both choices end here, with the status that the usage text gives for a wrong command line,
    // so a calling script never takes this screen for a successful run.
    endrun(2);
}

// Shows the example command file in two parts, with a key between them.
void example()
{
    printf("\n\n\n;This is an example of a Command file:\n");
    printf(";---------------------------------------------------------------\n\n");
    printf("nonverbose\n");
    printf("tmpfil c:\\tmp\\test.tmp\n");
    printf("\n");
    printf(";***********************************************\n");
    printf(";  CHANGES NEEDED IN WIN2.INI    \n");
    printf(";***********************************************\n");
    printf("[windows]\n");
    printf("beep=Yes\n");
    printf("\n");
    printf("\n");
    printf("TALVIRE c:\\windows\\win2.ini c:\\windows\\win2.ini\n");
    // Without this line beep=Yes would still be collected when the second TALVIRE line runs, and
    // would be applied to winfax2.ini too.
    printf("RESET\n");
    printf(";--------------end-of-win2.ini-----------------\n");
    printf("\n");
    // The key's value is not looked at, so even ESC goes on to the second part.
    readkey();
    printf("\n");
    printf("\n");
    printf(";***********************************************\n");
    printf(";  CHANGES NEEDED IN WINFAX2.INI \n");
    printf(";***********************************************\n");
    printf("[General]\n");
    printf("Volume=High\n");
    printf("\n");
    printf("[USER OPTIONS]\n");
    printf("a=1\n");
    printf("b=2\n");
    printf("username=Quillonbar\n");
    printf("lastfile=c:\\tmp\\dum.fax\n");
    printf("\n");
    printf("TALVIRE c:\\windows\\winfax2.ini c:\\windows\\winfax2.ini\n");
    printf("; it is the line above which carries out the specified changes\n");
    printf(";--------------end-of-winfax2.ini-----------------\n");
    printf("\n");
    printf("\n");
}

// The usage text, for --help and after a wrong command line's message.
void usagetext(int status)
{
    printf("Usage: talvire [OPTION]... COMMANDFILE\n");
    printf("  or:  talvire --get FILE SECTION KEY\n");
    printf("Edit INI files as the lines of COMMANDFILE direct (\"-\": standard input).\n");
    printf("\n");
    printf("Command-file lines:\n");
    printf("  tmpfil NAME          the temporary file that each INI command writes first\n");
    printf("  [SECTION]            the section that the assignments below belong to\n");
    printf("  KEY=VALUE            an assignment, collected under the current section\n");
    printf("  -KEY                 delete KEY from the current section\n");
    printf("  -[SECTION]           delete the section: its header and its lines\n");
    printf("  +[SECTION]           a header that also creates SECTION where it is missing\n");
    printf("  TALVIRE SOURCE DEST  write SOURCE to DEST (may be SOURCE) with the collected\n");
    printf("                       assignments: keys changed, those a section lacks added\n");
    printf("  reset                forget the collected assignments\n");
    printf("  verbose, nonverbose  trace the run, or not\n");
    // The range and the starting value are written out by hand: setenvmaxlen enforces 1 to 99, and
    // G_maxenvtranslationlen starts at 8.
    printf("  envmaxlen N          cut each %%NAME%% to N characters (1-99; 8 at the start)\n");
    printf("  exit                 stop here\n");
    printf("  ;TEXT                a comment\n");
    printf("%%NAME%% in any line is the value of the environment variable NAME.\n");
    printf("\n");
    printf("Options:\n");
    printf("  -n, --dry-run        carry out the command file but write no file: show what\n");
    printf("                       each INI command would change as a unified diff\n");
    printf("  -q, --quiet          print only failures and warnings\n");
    printf("      --crlf           write CR LF line ends whatever the source has\n");
    printf("      --strict         an INI command that cannot make every change writes\n");
    printf("                       nothing and fails\n");
    printf("      --get FILE SECTION KEY\n");
    printf("                       print the value of the first KEY in SECTION of FILE\n");
    printf("                       (matched as INI commands match them); change nothing\n");
    printf("  -h, --help           print this text\n");
    printf("      --version        print the version\n");
    printf("A long option may be shortened while it stays unambiguous (--dry).\n");
    printf("With no option and no command file, or more than one, a usage screen waits\n");
    printf("for a key.\n");
    printf("\n");
    // These numbers mirror the endrun calls: 1 from reporterrorandexit and endrundirectly, 2 from
    // instructions.
    printf("Exit status:\n");
    printf("  0  done (--get: the key was found)\n");
    printf("  1  stopped on an error, which its message names (--get: no such key)\n");
    printf("  2  a wrong command line (the usage screen's status too)\n");
    printf("\n");
    printf("See talvire(1).\n");
    // A status of 0 is not final: finishrun turns it into 1 when standard output could not be
    // written.
    endrun(status);
}

void versiontext()
{
    // TALVIRE_VERSION is printed through %s, so it must be a C string, not a bare number.
    printf("talvire %s\n", TALVIRE_VERSION);
    endrun(0);
}
