/* Holds a file open as an editor may, without leave to delete or rename it,
 * until standard input ends; says "held" once it has the file. */
#include <stdio.h>
#include <windows.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: holdopen FILE\n");
        return 2;
    }
    HANDLE h = CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "holdopen: cannot open %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    char c;
    DWORD k;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &k, NULL) && k == 1)
        ;
    CloseHandle(h);
    return 0;
}
